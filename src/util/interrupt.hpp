// Operator interrupts (Ctrl+C, SIGTERM), handled on a thread of their own.
//
// Outside a CleanupScope an interrupt ends the program at once with status 130.
// Inside one, the first interrupt is recorded: the running child process gets
// SIGINT, waits end early, and the code unwinds through its clean-up (scaling
// services back) to exit 130. A second interrupt ends the program at once and
// names what it leaves behind.
#pragma once

#include <chrono>
#include <string>

#include <sys/types.h>

namespace ostrell::interrupt {

// Blocks SIGINT and SIGTERM in every thread and starts the thread that handles them;
// call before any other thread starts.
void install();

// True once an interrupt arrived inside a CleanupScope.
bool requested();

// Throws Interrupted when an interrupt was requested.
void check();

// Sleeps for `duration` or until an interrupt; returns false when interrupted.
bool sleep_for(std::chrono::milliseconds duration);

// While alive, a first interrupt unwinds instead of ending the program.
class CleanupScope {
public:
  CleanupScope();
  ~CleanupScope();
  CleanupScope(const CleanupScope&) = delete;
  CleanupScope& operator=(const CleanupScope&) = delete;
};

// Sets what a second interrupt would leave behind, named in its message ("" for nothing).
void set_left_behind(const std::string& description);

// Sets the child process that a first interrupt is passed on to (0 for none).
void set_child(pid_t pid);

// Sets the function that puts the terminal back before an immediate exit.
void set_terminal_restorer(void (*restore)());

} // namespace ostrell::interrupt
