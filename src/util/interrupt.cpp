/*
 * Takes signals synchronously on one detached thread, so handle() is ordinary code that may lock
 * and allocate. It either ends the process or records the signal and wakes sleepers; working code
 * notices through check(), sleep_for() or a changed generation(). install() has to run before
 * other threads exist, since they inherit its signal mask.
 */
#include "util/interrupt.hpp"

#include "util/errors.hpp"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <unistd.h>

namespace ostrell::interrupt {

namespace {

// Guards the non-atomic state below; the atomics can be read without it.
std::mutex g_mutex;
std::condition_variable g_wake;
std::atomic<bool> g_requested{false};
std::atomic<int> g_signal{0};
std::atomic<unsigned> g_generation{0};
int g_scopes = 0;
int g_count = 0;
pid_t g_child = 0;
std::string g_left_behind;
void (*g_restore_terminal)() = nullptr;
std::function<void()> g_release;
std::function<std::optional<std::string>()> g_fence;

// _exit runs no destructors, so the terminal is restored by hand first. SIGINT (2) gives status
// 130, SIGTERM (15) gives 143.
[[noreturn]] void exit_now(const std::string& message, int signal_number)
{
  if (g_restore_terminal) {
    g_restore_terminal();
  }
  // A terminal that has gone away makes this write fail; the exit does not depend on it.
  std::string line = "\nostrell: error: " + message + "\n";
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
  _exit(128 + signal_number);
}

void handle(int signal_number)
{
  std::unique_lock lock(g_mutex);
  ++g_count;
  ++g_generation;
  // g_count is never reset, so only the first signal of the process can unwind, and only with a
  // scope open.
  const bool unwind = g_scopes > 0 && g_count == 1;
  if (!unwind) {
    std::string message = describe(signal_number);
    if (g_count > 1 && !g_left_behind.empty()) {
      message += "; left stopped: " + g_left_behind;
    }
    if (g_count == 1 && g_release) {
      try {
        // Runs with g_mutex held: a release function that calls sleep_for(), check_before_work()
        // or one of the setters here would deadlock.
        g_release();
      } catch (...) {
        // Left to its lease.
      }
    }
    // The status comes from the recorded signal, the message from the latest: SIGTERM, then
    // Ctrl+C, prints "interrupted" and exits with 143.
    exit_now(message, g_signal ? g_signal.load() : signal_number);
  }
  // Stored before the flag, so whoever sees g_requested set also finds the number.
  g_signal = signal_number;
  g_requested = true;
  if (g_child > 0) {
    ::kill(g_child, SIGINT);
  }
  lock.unlock();
  g_wake.notify_all();
}

} // namespace

void install()
{
  std::signal(SIGPIPE, SIG_IGN); // a closed pipe is an error result, not a death
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    sigaddset(&set, signal_number);
  }
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    for (;;) {
      int signal_number = 0;
      if (sigwait(&set, &signal_number) == 0) {
        handle(signal_number);
      }
    }
  }).detach();
}

bool requested()
{
  return g_requested;
}

int signal_number()
{
  return g_signal;
}

unsigned generation()
{
  return g_generation;
}

void check()
{
  if (g_requested) {
    throw Interrupted(g_signal);
  }
}

void check_before_work()
{
  check();
  std::function<std::optional<std::string>()> fence;
  {
    const std::lock_guard lock(g_mutex);
    // Copied under the lock and called outside it, so a slow fence does not hold up handle() and
    // may itself use this module.
    fence = g_fence;
  }
  if (fence) {
    if (const auto cause = fence()) {
      throw Fenced(*cause);
    }
  }
}

void set_fence(std::function<std::optional<std::string>()> fence)
{
  const std::lock_guard lock(g_mutex);
  g_fence = std::move(fence);
}

std::string describe(int signal_number)
{
  switch (signal_number) {
  case SIGTERM: return "terminated";
  case SIGHUP: return "hung up";
  case SIGQUIT: return "quit";
  default: return "interrupted";
  }
}

bool sleep_for(std::chrono::milliseconds duration)
{
  std::unique_lock lock(g_mutex);
  // The predicate is tested first, so a signal recorded earlier ends the sleep at once.
  return !g_wake.wait_for(lock, duration, [] { return g_requested.load(); });
}

CleanupScope::CleanupScope()
{
  std::lock_guard lock(g_mutex);
  // A count rather than a flag, so scopes can nest.
  ++g_scopes;
}

CleanupScope::~CleanupScope()
{
  std::lock_guard lock(g_mutex);
  --g_scopes;
}

void set_left_behind(const std::string& description)
{
  std::lock_guard lock(g_mutex);
  g_left_behind = description;
}

void set_child(pid_t pid)
{
  std::lock_guard lock(g_mutex);
  g_child = pid;
  // Covers a signal that came after the child started but before its pid was known here, when
  // handle() had nobody to pass it to.
  if (pid > 0 && g_requested) {
    ::kill(pid, SIGINT);
  }
}

void set_release(std::function<void()> release)
{
  const std::lock_guard lock(g_mutex);
  g_release = std::move(release);
}

void set_terminal_restorer(void (*restore)())
{
  std::lock_guard lock(g_mutex);
  g_restore_terminal = restore;
}

} // namespace ostrell::interrupt
