// Owned file descriptors and pipes.
#pragma once

namespace ostrell {

// Owns one file descriptor.
class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Gives up ownership and returns the descriptor.
  int release();
  // Closes the descriptor now.
  void reset();
  explicit operator bool() const { return fd_ >= 0; }

private:
  int fd_ = -1;
};

// Both ends of a pipe, owned from the moment it is made (close-on-exec).
struct Pipe {
  Fd read;
  Fd write;
  // Makes a pipe; throws Error when the system refuses.
  static Pipe make();
};

// Opens /dev/null for reading and writing (close-on-exec); throws Error when it cannot.
Fd open_null();

} // namespace ostrell
