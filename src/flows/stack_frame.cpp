/*
 * Takes each named stack through one fixed sequence: open its journal attempt, read its services'
 * labels, sift its volumes, ask the gate, stop services, work, start them again, finish and run
 * the last hooks. What happens at each stage comes from the callbacks in `steps`, so backup and
 * restore share the order and the error paths. A stack given up before the stop has its open
 * attempt ended as failed or dropped, and the loop moves on to the next one. Outcomes and notes
 * gather across all stacks and become the closing summary, whose verdict is the return value.
 */
#include "flows/stack_frame.hpp"

#include "archive/store.hpp"
#include "engine/inventory.hpp"
#include "engine/stop.hpp"
#include "flows/service_guard.hpp"
#include "flows/service_options.hpp"
#include "terminal/progress.hpp"
#include "terminal/tty.hpp"
#include "util/interrupt.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>

namespace ostrell::flows {

using terminal::say;

namespace {

// Whether every service of the stack that mounts `volume` carries ostrell.exclude=true.
bool left_out(const Run& run, const std::string& volume, const std::vector<ServiceOptions>& options)
{
  // Of two services that mount the volume, one excluded and one not, the second makes the answer
  // false: a single service that still wants the volume keeps it in.
  const auto mounts = engine::get_volume_services(run.docker_client);
  const auto found = mounts.find(volume);
  bool any = false;
  for (const auto& option : options) {
    const bool mounts_it =
        found != mounts.end() && std::find(found->second.begin(), found->second.end(), option.service) != found->second.end();
    if (mounts_it && !option.exclude) {
      return false;
    }
    any = any || mounts_it;
  }
  // False when no service in `options` mounts the volume, so a volume that nothing uses at present
  // is still worked on.
  return any;
}

} // namespace

bool for_each_stopped_stack(const Run& run, const std::vector<std::string>& stacks, const StackSteps& steps)
{
  using Clock = std::chrono::steady_clock;
  // Whole seconds, rounded down: 59.9 s counts as 59. The steady clock keeps the figures right
  // when the system time is changed during a run.
  const auto since = [](Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
  };
  std::vector<Outcome> outcomes;
  std::vector<std::string> notes; // each stack's downtime beside its whole time
  for (const auto& stack : stacks) {
    const auto stack_start = Clock::now();
    interrupt::check_before_work(); // nothing new is stopped after an interrupt
    // Tested before the journal attempt is opened, so a bad name reaches the summary but never the
    // journal.
    if (!archive::valid_name(stack)) {
      spdlog::error("'{}' is not a valid stack name; it was skipped.", printable(stack));
      outcomes.push_back({printable(stack), false, "not a valid stack name"});
      continue;
    }
    // The stack's attempt: failed unless it ends below with every item done.
    const size_t attempt = run.journal.begin(steps.action, stack, "");
    const auto end_attempt = [&](bool ok, std::optional<double> downtime = std::nullopt) {
      run.journal.end(attempt, ok, std::nullopt, downtime);
    };
    // An item that never got to its work: one attempt that failed (or was skipped: done).
    bool checks_ok = true;
    // Begins and ends an item's attempt in one go. A failed outcome also turns `checks_ok` off for
    // good, so the stack's own attempt fails later even if every item that was worked on succeeds.
    const auto record = [&](const Outcome& outcome) {
      run.journal.end(run.journal.begin(steps.action, stack, outcome.item), outcome.ok);
      checks_ok = checks_ok && outcome.ok;
    };
    say(steps.heading + stack);
    const auto services_in_stack = engine::get_stack_services(run.docker_client, stack);
    if (services_in_stack.empty()) {
      spdlog::error("Stack '{}' is not deployed in this swarm (no service carries its name); nothing was done.",
                    stack);
      outcomes.push_back({stack, false, "no such stack"});
      end_attempt(false);
      continue;
    }
    // What the services' own labels ask, checked before anything stops.
    const bool backup = steps.action == "backup";
    std::vector<ServiceOptions> options;
    try {
      options = service_options(run.docker_client, services_in_stack);
    } catch (const Interrupted&) {
      // Caught ahead of Error so that an interrupt ends the whole run instead of being reported as
      // a label error of this one stack.
      throw;
    } catch (const Error& e) {
      spdlog::error("Stack '{}' was left as it is: {}.", stack, e.what());
      outcomes.push_back({stack, false, "a label of its services is in error"});
      end_attempt(false);
      continue;
    }
    // Left out of backups, and so of restores: a restore has no archive of them.
    if (std::all_of(options.begin(), options.end(), [](const ServiceOptions& o) { return o.exclude; })) {
      say(fmt::format("Stack '{}' is left out: every service of it carries {}=true.", stack, EXCLUDE_LABEL));
      // Dropped, and no outcome is added: an excluded stack counts neither as done nor as failed
      // and cannot turn the run's result to false.
      run.journal.drop(attempt);
      continue;
    }
    std::vector<std::string> volumes;
    for (const auto& volume : engine::get_stack_volumes(run.docker_client, stack)) {
      if (left_out(run, volume, options)) {
        say(fmt::format("Volume '{}' is left out: its services carry {}=true.", volume, EXCLUDE_LABEL));
      } else {
        volumes.push_back(volume);
      }
    }
    std::vector<std::string> ready;
    for (const auto& volume : volumes) {
      interrupt::check();
      // Names from the engine pass the same check as names from the store.
      if (!archive::valid_name(volume)) {
        spdlog::error("'{}' is not a valid volume name; it was skipped.", printable(volume));
        outcomes.push_back({printable(volume), false, "not a valid volume name"});
        continue;
      }
      // One volume may give several items, each checked by itself: with copies on two nodes, one
      // can be skipped while the other goes into `ready`. From here on `ready` holds item names,
      // which equal volume names only when `items` is empty.
      for (const auto& item : steps.items ? steps.items(stack, volume) : std::vector<std::string>{volume}) {
        // The skip outcome may be ok or failed, and `record` keeps that difference. It has to read
        // the outcome before the move empties it.
        if (auto skip = steps.check ? steps.check(stack, item) : std::nullopt) {
          record(*skip);
          outcomes.push_back(std::move(*skip));
        } else {
          ready.push_back(item);
        }
      }
    }
    // Asked once all items have been through `check`, so the answer can rest on the whole stack.
    // The items that had passed are then journaled as failed too, since none of them will be
    // worked on.
    if (steps.refused && steps.refused(stack)) {
      say(fmt::format("Stack '{}' was not restored: not every volume can be restored from the chosen backup (see "
                      "above); nothing was stopped or changed.",
                      stack));
      for (const auto& volume : ready) {
        outcomes.push_back({volume, false, "not restored: another volume of the stack was refused"});
        record(outcomes.back());
      }
      end_attempt(false);
      continue;
    }
    // Only a stack whose volumes all dropped out in the checks ends here. One with no volumes, or
    // with all of them left out by label, goes on: its services are still stopped and started and
    // its hooks still run.
    if (!volumes.empty() && ready.empty()) {
      say("No volume of the stack can be worked on; its services were left running.");
      end_attempt(false);
      continue;
    }
    try {
      refuse_held_services(run, services_in_stack);
    } catch (const Error& e) {
      say(fmt::format("Stack '{}' was left as it is: {}.", stack, e.what()));
      for (const auto& volume : ready) {
        outcomes.push_back({volume, false, "not done: a service of the stack is held by another run"});
        record(outcomes.back());
      }
      end_attempt(false);
      continue;
    }
    std::vector<ServiceScale> scales;
    std::vector<std::string> to_stop;
    // A restore stops every service; a backup passes over those that opted out of stopping or are
    // excluded. With web (stop), db (no stop) and cache (excluded), a backup lists web alone and a
    // restore lists all three. `scales` and `to_stop` are filled together and name the same
    // services.
    for (const auto& option : options) {
      if (backup && (!option.stop || option.exclude)) {
        continue;
      }
      to_stop.push_back(option.service);
      scales.emplace_back(option.service, engine::get_service_scale(run.docker_client, option.service));
    }
    if (backup) {
      say_backup_options(options);
    }
    // The gate sees the scales of the services that would be stopped, which in a backup may be
    // fewer than the stack has. A refusal gives ok outcomes, so declining does not fail the run.
    if (steps.gate && !steps.gate(stack, scales, ready)) {
      say("The stack was left as it is.");
      for (const auto& volume : ready) {
        outcomes.push_back({volume, true, "skipped: not confirmed"});
      }
      run.journal.drop(attempt); // nothing was tried
      continue;
    }
    // Placed after the gate, which shows the plan, and before the hooks, so a dry run executes no
    // hook command.
    if (steps.dry_run) {
      say(fmt::format("Dry run: stack '{}' was left as it is; nothing was stopped or written.", stack));
      for (const auto& volume : ready) {
        outcomes.push_back({volume, true, "dry run: planned only"});
      }
      run.journal.drop(attempt);
      continue;
    }
    interrupt::check_before_work();
    // The result names the services whose hook failed, so anything in it gives the stack up while
    // its services still run. The short circuit keeps these hooks out of restores.
    if (backup && !run_hooks(run, options, BACKUP_PRE_LABEL, true).empty()) {
      say(fmt::format("Stack '{}' was left as it is: a hook before its backup failed (see above); nothing was "
                      "stopped.",
                      stack));
      for (const auto& volume : ready) {
        outcomes.push_back({volume, false, "not backed up: a hook before the backup failed"});
        record(outcomes.back());
      }
      end_attempt(false);
      continue;
    }
    if (steps.before_stop) {
      steps.before_stop(stack, ready);
    }
    // Started after the hooks and `before_stop`, so the time they take is not counted as downtime.
    const auto down_start = Clock::now();
    say("Stopping services in the stack...");
    // The guard gets every scale before the stop begins. `restart()` below is given no list, so a
    // service not added here would not be brought back by it.
    ServiceGuard service_scales(run);
    for (const auto& [service, scale] : scales) {
      service_scales.add(service, scale);
    }
    service_scales.locate(ready);
    // The inner scope ends the progress display before `prepare` and the later messages write to
    // the terminal.
    if (!to_stop.empty()) {
      terminal::ProgressDisplay progress(run.screen);
      engine::stop_stack_services_async(run.docker_client, to_stop, service_scales.mark(), progress);
    }
    const auto stopping = since(down_start);
    if (steps.prepare) {
      steps.prepare(stack, ready);
    }
    std::vector<Outcome> done;
    std::vector<size_t> item_attempts; // each item's attempt, ended once it is finished
    // `item_attempts` and `done` grow in step, but the attempt is opened before the work. If the
    // second of three items throws, two attempts are open and `done` holds one outcome: `worked`
    // sees that one, the exception goes on, and both attempts stay open because the loop that ends
    // them is not reached.
    try {
      for (const auto& volume : ready) {
        interrupt::check_before_work();
        const auto work_start = Clock::now();
        item_attempts.push_back(run.journal.begin(steps.action, stack, volume));
        done.push_back(steps.work(stack, volume, service_scales));
        done.back().took = since(work_start);
      }
    } catch (...) {
      if (steps.worked) {
        try {
          steps.worked(stack, done, service_scales);
        } catch (...) {
          // The interrupt that ended the work is the one that goes on.
        }
      }
      throw;
    }
    // Must come before `restart()`, as this is the last point where `worked` can change which
    // services the guard brings back.
    if (steps.worked) {
      steps.worked(stack, done, service_scales);
    }
    say("Starting services in the stack...");
    const auto up_start = Clock::now();
    service_scales.restart();
    const auto starting = since(up_start);
    say("Services started.");
    // Runs from the start of the stop to the end of the restart, work included: 20 s stopping, 90
    // s of work and 15 s starting give 125 s. It is zero when nothing was stopped.
    const auto downtime = to_stop.empty() ? std::chrono::seconds{0} : since(down_start);
    for (size_t i = 0; i < done.size(); ++i) {
      auto& outcome = done[i];
      interrupt::check();
      const auto finish_start = Clock::now();
      // Runs with the services back up, so slow finishing adds no downtime. The replacement
      // outcome gets the work's time plus its own: 40 s of work and 5 s here make 45 s.
      if (auto finished = steps.finish ? steps.finish(stack, outcome) : std::nullopt) {
        finished->took = outcome.took.value_or(std::chrono::seconds{0}) + since(finish_start);
        outcome = std::move(*finished);
      }
      run.journal.end(item_attempts[i], outcome.ok, outcome.bytes);
    }
    // The stop phase itself (stopping and starting the services) beside the whole downtime:
    // what the data's copy or swap adds is the difference.
    notes.push_back(fmt::format("stack {}: services down {} of {} in all{}", stack, clock_form(downtime),
                                clock_form(since(stack_start)),
                                to_stop.empty() ? ""
                                                : fmt::format(" (stopping them {}, starting them {})",
                                                              clock_form(stopping), clock_form(starting))));
    // Failures added from here on have no entry in `item_attempts`, which is why they are appended
    // only after the indexed loop above.
    if (auto failed = steps.end ? steps.end(stack, done) : std::nullopt) {
      done.push_back(std::move(*failed));
    }
    // The hooks after the work, also after a failure; one that fails is an item that failed
    // (the archives stay good).
    const char* label = backup ? BACKUP_POST_LABEL : RESTORE_POST_LABEL;
    for (const auto& service : run_hooks(run, options, label, false)) {
      done.push_back({service, false, fmt::format("its {} hook failed", label)});
    }
    // With no items `all_of` is true, so a stack without volumes succeeds unless a check, the last
    // step or a hook failed.
    const bool whole = checks_ok && std::all_of(done.begin(), done.end(), [](const Outcome& o) { return o.ok; });
    end_attempt(whole, std::chrono::duration<double>(downtime).count());
    outcomes.insert(outcomes.end(), done.begin(), done.end());
  }
  return print_summary(outcomes, notes);
}

Outcome journaled(const Run& run, const std::string& action, const std::string& stack, const std::string& volume,
                  const std::function<Outcome()>& work)
{
  const size_t attempt = run.journal.begin(action, stack, volume);
  Outcome outcome = work();
  // An item that failed without throwing is closed here as well, with its `ok` flag telling the
  // journal so.
  run.journal.end(attempt, outcome.ok, outcome.bytes);
  return outcome;
}

} // namespace ostrell::flows
