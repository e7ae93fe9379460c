#include "recover.hpp"

#include "engine/claim.hpp"
#include "engine/connection.hpp"
#include "engine/recovery.hpp"
#include "monitoring.hpp"
#include "startup.hpp"
#include "terminal/tty.hpp"
#include "util/errors.hpp"
#include "util/fd.hpp"
#include "util/guardian.hpp"
#include "util/identity.hpp"
#include "util/lock.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include <unistd.h>

namespace ostrell {

namespace {

using terminal::say;

// Whether a service still carries the stop label of run `label`; true when the engine cannot say.
bool still_holds(const Settings& settings, const std::string& label)
{
  try {
    const auto held = engine::held_services(engine::open_connection(settings.engine));
    return std::any_of(held.begin(), held.end(),
                       [&label](const engine::HeldService& service) { return service.stopped_by == label; });
  } catch (const Error&) {
    return true;
  }
}

// The guardian's work once its run has died: recover_command() under the host's lock, as soon as it may.
int put_right(const Settings& settings, const std::string& label)
{
  bool said_waiting = false;
  int failures = 0;
  for (;;) {
    try {
      std::optional<RunLock> lock;
      try {
        lock.emplace(RunLock::acquire(settings.lock_file));
      } catch (const Error& e) {
        const LockProbe probe = probe_lock(settings.lock_file);
        if (probe.state != LockProbe::State::held) {
          throw;
        }
        // Another process of ostrell: a run's start-up puts right what this run left; other commands end soon.
        if (!still_holds(settings, label)) {
          say("A later run of ostrell has brought back what the run held; nothing is left to do.");
          return 0;
        }
        if (!std::exchange(said_waiting, true)) {
          say(fmt::format("Waiting for {} to let go of the lock {}.", probe.detail, settings.lock_file));
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        continue;
      }
      return recover_command(settings);
    } catch (const engine::ClaimHeld& e) {
      // A run on another manager holds the swarm: its start-up has cleared what runs that have ended left.
      if (!still_holds(settings, label)) {
        say("A later run of ostrell has brought back what the run held; nothing is left to do.");
        return 0;
      }
      if (!std::exchange(said_waiting, true)) {
        say(fmt::format("Waiting for the swarm's run claim: {}", printable_lines(e.what())));
      }
      std::this_thread::sleep_for(std::chrono::seconds(5));
    } catch (const std::exception& e) {
      // The engine away for a while: tried again for about a minute.
      terminal::say_error("ostrell: error: " + printable_lines(e.what()));
      if (++failures >= 12) {
        terminal::say_error("ostrell: error: the guardian gives up; ostrell recover brings back what the run held");
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::seconds(5));
    }
  }
}

} // namespace

int recover_command(const Settings& settings)
{
  const auto left = recover_ended_runs(settings);
  refresh_metrics(settings, left.size());
  if (!left.empty()) {
    terminal::say_error(fmt::format("ostrell: error: still held at 0 by runs that have ended: {}; see the lines above",
                                    printable(engine::held_names(left))));
    return 1;
  }
  say("No service is held at 0 by a run that has ended.");
  return 0;
}

int guardian_program(const std::vector<std::string>& args)
{
  ignore_terminal_signals();
  terminal::stamp_lines();
  const Fd pipe(GUARDIAN_PIPE_FD);
  const auto run = args.size() == 2 ? parse_run_label(args[1]) : std::nullopt;
  if (!run || !pipe) {
    terminal::say_error(fmt::format("ostrell: error: {} is the program's own: ostrell {} LABEL, with a pipe on "
                                    "descriptor {}",
                                    GUARDIAN_ARGUMENT, GUARDIAN_ARGUMENT, GUARDIAN_PIPE_FD));
    return 2;
  }
  try {
    // Read now: what the run read, and a mistake is found while the run still goes.
    const Settings settings = settings_from_environment();
    if (wait_for_run(run->pid, run->start, pipe.get()) == RunEnd::said_so) {
      return 0;
    }
    say(fmt::format("The run ({}) ended without bringing back what it stopped; its guardian (process {}) puts right "
                    "what it left.",
                    describe_run(*run), ::getpid()));
    const int status = put_right(settings, args[1]);
    say(fmt::format("The guardian of the run ({}) has ended with status {}.", describe_run(*run), status));
    return status;
  } catch (const std::exception& e) {
    terminal::say_error("ostrell: error: the guardian of " + describe_run(*run) + ": " + printable_lines(e.what()));
    return 1;
  }
}

} // namespace ostrell
