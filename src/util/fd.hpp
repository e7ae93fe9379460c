// Owned file descriptors and pipes.
#pragma once

#include <cstddef>
#include <limits>
#include <string>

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

// All that is left to read from `fd` (a read a signal cut short is tried again); throws Error "{what} could not be
// read: ..." on a failed read, and "{what} is larger than {limit} bytes; is it the right file?" past `limit`.
std::string read_to_end(int fd, const std::string& what, std::size_t limit = std::numeric_limits<std::size_t>::max());

} // namespace ostrell
