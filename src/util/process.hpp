// Runs programs from an argument list (never through a shell) and captures their output: spawn() starts the child,
// pump() feeds and drains its pipes, Child::wait() reaps it; run_process() does all three. Every child gets this
// program's environment (without the secrets of WITHHELD once the program has said so) and the variables its options
// add.
#pragma once

#include "util/fd.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace ostrell {

// The variables of this program's environment that no child inherits: the Vault token is the run's alone (the
// programs it runs, the operator's notify command among them, never need it, and may print their environment).
inline constexpr const char* WITHHELD[] = {"VAULT_TOKEN"};

// From now on no child started here gets the variables of WITHHELD: run_program() says so first. (A program that
// starts ostrell itself, such as a test, passes its environment on whole.)
void withhold_secrets_from_children();

// Owns a started child; kills and reaps it if it is dropped before wait().
class Child {
public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  Child& operator=(Child&&) = delete;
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

// How a child runs.
struct ProcessOptions {
  Output out = Output::capture;
  Output err = Output::capture;
  std::optional<std::string> input;                  // fed to standard input, else /dev/null
  std::function<void()> on_tick;                     // called about every `tick` while it runs
  std::chrono::milliseconds tick{1000};
  bool forward_interrupt = false;                    // an operator interrupt is passed to it
  std::vector<std::string> environment;              // "NAME=value", set in its environment over what it inherits
};

// How a child ended and what it printed.
struct ProcessResult {
  int status = 0;   // exit status, or 128 + signal number
  std::string out;  // captured standard output, as it came
  std::string err;  // captured standard error, as it came
};

// A started child and the parent's ends of its pipes (empty where nothing is captured or fed).
struct Spawned {
  Child child;
  Fd in;
  Fd out;
  Fd err;
};

// Full path of `program` found on PATH (or the name itself when it holds "/"); "" when absent.
std::string find_program(const std::string& program);

// Starts argv in its own process group with its streams routed and its environment made as `options` says; throws
// CommandNotFound when argv[0] is not on PATH and Error when it cannot be started.
Spawned spawn(const std::vector<std::string>& argv, const ProcessOptions& options);

// Feeds the input and drains both captured streams into `result` until they end, calling the tick on the way; throws
// Error when the streams cannot be watched.
void pump(Spawned& spawned, const ProcessOptions& options, ProcessResult& result);

// The operator's interrupt passed to the child `pid` while it lives (when `active`), cleared however its run ends.
class ChildRegistration {
public:
  ChildRegistration(pid_t pid, bool active);
  ~ChildRegistration();
  ChildRegistration(const ChildRegistration&) = delete;
  ChildRegistration& operator=(const ChildRegistration&) = delete;

private:
  bool active_;
};

// Runs argv to its end: spawn, pump, wait.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

} // namespace ostrell
