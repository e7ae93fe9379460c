// Runs programs from an argument list (never through a shell) and captures their output.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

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
  int release();
  void reset();
  explicit operator bool() const { return fd_ >= 0; }

private:
  int fd_ = -1;
};

// Both ends of a pipe, owned from the moment it is made (close-on-exec).
struct Pipe {
  Fd read;
  Fd write;
  static Pipe make();
};

// Owns a started child; kills and reaps it if it is dropped before wait().
class Child {
public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();
  pid_t pid() const { return pid_; }
  // Waits for the child; exit status, or 128 + signal number when a signal ended it.
  int wait();

private:
  pid_t pid_;
};

// What happens to one output stream of a child.
enum class Output { capture, inherit, discard };

struct ProcessOptions {
  Output out = Output::capture;
  Output err = Output::capture;
  std::optional<std::string> input;                  // fed to standard input, else /dev/null
  std::function<void()> on_tick;                     // called about every `tick` while it runs
  std::chrono::milliseconds tick{1000};
  bool forward_interrupt = false;                    // an operator interrupt is passed to it
};

struct ProcessResult {
  int status = 0;   // exit status, or 128 + signal number
  std::string out;  // captured standard output, as it came
  std::string err;  // captured standard error, as it came
};

// Full path of `program` found on PATH (or the name itself when it holds "/"); "" when absent.
std::string find_program(const std::string& program);

// Runs argv to its end, draining both captured streams at once; throws CommandNotFound
// when argv[0] is not on PATH and Error when it cannot be started.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

} // namespace ostrell
