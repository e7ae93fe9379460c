// A run's guardian: a process of its own session that outlives the run, started once the run first stops a service.
// It watches the run through a pidfd and a pipe the run keeps open; when the run ends without saying it ended, the
// guardian puts right what it left (the same clean-up as `ostrell recover`) and exits.
#pragma once

#include "util/fd.hpp"

#include <string>
#include <vector>

#include <sys/types.h>

namespace ostrell {

// The hidden first argument that makes the program a guardian: `ostrell --guardian LABEL`, the run's pipe on fd 3.
inline constexpr const char* GUARDIAN_ARGUMENT = "--guardian";

// The descriptor a guardian finds the run's pipe on.
inline constexpr int GUARDIAN_PIPE_FD = 3;

// The guardian of this process, started by start() and told at the end of its owner's life that the run ended.
class Guardian {
public:
  // `program`: what to run ("/proc/self/exe"); `run_label`: this run's label (to_label); `log_files`: where the
  // guardian writes its lines (appended, made 0600), the first that opens.
  Guardian(std::string program, std::string run_label, std::vector<std::string> log_files);
  // Tells a started guardian that the run has ended on its own feet, and reaps it (it exits at once; waited for five
  // seconds at most).
  ~Guardian();
  Guardian(const Guardian&) = delete;
  Guardian& operator=(const Guardian&) = delete;

  // Starts the guardian on the first call (later calls do nothing): its own session, the terminal's signals ignored,
  // standard input /dev/null, both outputs the log file, no other descriptor but the pipe, VAULT_TOKEN out of its
  // environment. The log file it writes to, "" when none of them opened (its lines are then lost, its work is not).
  // Throws Error when it cannot be started (then a later call tries again).
  std::string start();
  // The guardian's process, 0 before start().
  pid_t pid() const { return pid_; }

private:
  std::string program_;
  std::string run_label_;
  std::vector<std::string> log_files_;
  pid_t pid_ = 0;
  Fd pipe_; // the run's end: a byte on it says the run ended on its own feet; its end without one, that it died
};

// How a watched run ended.
enum class RunEnd { said_so, died };

// Waits until the run with process `pid`, started at `start` (clock ticks since boot, as RunId keeps it), ends, also
// when it ended before the call: said_so when a byte came on `pipe` first, else died. Throws Error when it cannot watch.
RunEnd wait_for_run(pid_t pid, unsigned long long start, int pipe);

// Ignores SIGHUP, SIGINT, SIGTERM, SIGQUIT and SIGPIPE in this process: a guardian survives the terminal.
void ignore_terminal_signals();

} // namespace ostrell
