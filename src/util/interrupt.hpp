// Operator interrupts and hang-ups (SIGINT, SIGTERM, SIGHUP, SIGQUIT), handled on a thread of their own. Outside a
// CleanupScope one ends the program at once (status 128 + its number); inside, the first reaches the child as SIGINT,
// ends waits early and unwinds through the clean-up to that exit; a second ends it at once, naming what it leaves.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <sys/types.h>

namespace ostrell::interrupt {

// Blocks the four signals in every thread and starts the thread that handles them; call before any other thread starts.
void install();

// True once a signal arrived inside a CleanupScope.
bool requested();

// The number of the first signal that arrived inside a CleanupScope (0 before any).
int signal_number();

// How many signals have been recorded so far; a wait that began at one count ends early once it grows.
unsigned generation();

// Throws Interrupted when a signal was requested.
void check();

// check(), then throws Fenced when the fence (set_fence) names a cause; called before each piece of work starts.
void check_before_work();

// Sets what tells whether the run may still start work: a cause when it may not; empty for no fence.
void set_fence(std::function<std::optional<std::string>()> fence);

// Sleeps for `duration` or until a signal; returns false when interrupted.
bool sleep_for(std::chrono::milliseconds duration);

// What ending on a signal prints after "ostrell: error: ": "interrupted", "terminated", "hung up" or "quit".
std::string describe(int signal_number);

// While alive, a first signal unwinds instead of ending the program.
class CleanupScope {
public:
  CleanupScope();
  ~CleanupScope();
  CleanupScope(const CleanupScope&) = delete;
  CleanupScope& operator=(const CleanupScope&) = delete;
};

// Sets what a second signal would leave behind, named in its message ("" for nothing).
void set_left_behind(const std::string& description);

// Sets the child process that a first signal is passed on to (0 for none).
void set_child(pid_t pid);

// Sets what an immediate exit on a first signal gives back first (the run's claim on the swarm); empty for nothing. A
// second signal exits without it.
void set_release(std::function<void()> release);

// Sets the function that puts the terminal back before an immediate exit.
void set_terminal_restorer(void (*restore)());

} // namespace ostrell::interrupt
