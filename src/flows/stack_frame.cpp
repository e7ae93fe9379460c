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

using Clock = std::chrono::steady_clock;

std::chrono::seconds since(Clock::time_point start)
{
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
}

// One stack on its way through the frame: what its checks found, and its attempt in the journal.
struct StackPass {
  const Run& run;
  const StackSteps& steps;
  const std::string& stack;
  std::vector<Outcome>& outcomes; // of every stack so far
  size_t attempt = 0;             // the stack's attempt: failed unless it ends with every item done
  bool checks_ok = true;          // no item failed its checks
  bool backup = false;
  bool undeployed = false;        // no service carries the stack's name: its volumes are the flow's
  std::vector<std::string> services;
  std::vector<ServiceOptions> options;
  std::vector<std::string> ready; // the items that passed their checks
  std::vector<ServiceScale> scales;
  std::vector<std::string> to_stop;

  void end_attempt(bool ok, std::optional<double> downtime = std::nullopt) const
  {
    run.journal.end(attempt, ok, std::nullopt, downtime);
  }
  // An item that never got to its work: one attempt that failed (or was skipped: done).
  void record(const Outcome& outcome)
  {
    run.journal.end(run.journal.begin(steps.action, stack, outcome.item), outcome.ok);
    checks_ok = checks_ok && outcome.ok;
  }
  // Every ready item left undone for `detail`, the stack's attempt failed.
  void refuse_ready(const std::string& detail)
  {
    for (const auto& item : ready) {
      outcomes.push_back({item, false, detail});
      record(outcomes.back());
    }
    end_attempt(false);
  }
  // Every ready item left as it is (no failure), and the stack's attempt dropped: nothing was tried.
  void leave_ready(const std::string& detail)
  {
    for (const auto& item : ready) {
      outcomes.push_back({item, true, detail});
    }
    run.journal.drop(attempt);
  }
};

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

// The volumes of a deployed stack that its services' labels leave in, or nothing when the stack
// is dealt with already (a label in error, left out).
std::optional<std::vector<std::string>> deployed_volumes(StackPass& pass)
{
  const Run& run = pass.run;
  const std::string& stack = pass.stack;
  // What the services' own labels ask, checked before anything stops.
  try {
    pass.options = service_options(run.docker_client, pass.services);
  } catch (const Interrupted&) {
    throw;
  } catch (const Error& e) {
    spdlog::error("Stack '{}' was left as it is: {}.", stack, e.what());
    pass.outcomes.push_back({stack, false, "a label of its services is in error"});
    pass.end_attempt(false);
    return std::nullopt;
  }
  // Left out of backups, and so of restores: a restore has no archive of them.
  if (std::all_of(pass.options.begin(), pass.options.end(), [](const ServiceOptions& o) { return o.exclude; })) {
    say(fmt::format("Stack '{}' is left out: every service of it carries {}=true.", stack, EXCLUDE_LABEL));
    run.journal.drop(pass.attempt);
    return std::nullopt;
  }
  std::vector<std::string> volumes;
  for (const auto& volume : engine::get_stack_volumes(run.docker_client, stack)) {
    if (left_out(run, volume, pass.options)) {
      say(fmt::format("Volume '{}' is left out: its services carry {}=true.", volume, EXCLUDE_LABEL));
    } else {
      volumes.push_back(volume);
    }
  }
  return volumes;
}

// The volumes of a stack no service carries, as the flow's `undeployed` step gives them, or
// nothing when the stack is refused.
std::optional<std::vector<std::string>> undeployed_volumes(StackPass& pass)
{
  const std::string& stack = pass.stack;
  if (!pass.steps.undeployed) {
    spdlog::error("Stack '{}' is not deployed in this swarm (no service carries its name); nothing was done.",
                  stack);
    pass.outcomes.push_back({stack, false, "no such stack"});
    pass.end_attempt(false);
    return std::nullopt;
  }
  auto found = pass.steps.undeployed(stack);
  if (found.refusal) {
    pass.outcomes.push_back({stack, false, *found.refusal});
    pass.end_attempt(false);
    return std::nullopt;
  }
  pass.undeployed = true;
  return std::move(found.volumes);
}

// The stack's services, their labels and its items, each item checked: false when the stack is
// dealt with already (not deployed and not the flow's, a label in error, left out).
bool check_items(StackPass& pass)
{
  const Run& run = pass.run;
  const std::string& stack = pass.stack;
  pass.services = engine::get_stack_services(run.docker_client, stack);
  const auto found = pass.services.empty() ? undeployed_volumes(pass) : deployed_volumes(pass);
  if (!found) {
    return false;
  }
  const std::vector<std::string>& volumes = *found;
  for (const auto& volume : volumes) {
    interrupt::check();
    // Names from the engine pass the same check as names from the store.
    if (!archive::valid_name(volume)) {
      spdlog::error("'{}' is not a valid volume name; it was skipped.", printable(volume));
      pass.outcomes.push_back({printable(volume), false, "not a valid volume name"});
      continue;
    }
    const auto& steps = pass.steps;
    for (const auto& item : steps.items ? steps.items(stack, volume) : std::vector<std::string>{volume}) {
      if (auto skip = steps.check ? steps.check(stack, item) : std::nullopt) {
        pass.record(*skip);
        pass.outcomes.push_back(std::move(*skip));
      } else {
        pass.ready.push_back(item);
      }
    }
  }
  if (pass.steps.refused && pass.steps.refused(stack)) {
    say(fmt::format("Stack '{}' was not restored: not every volume can be restored from the chosen backup (see "
                    "above); nothing was stopped or changed.",
                    stack));
    pass.refuse_ready("not restored: another volume of the stack was refused");
    return false;
  }
  if (!volumes.empty() && pass.ready.empty()) {
    say("No volume of the stack can be worked on; its services were left running.");
    pass.end_attempt(false);
    return false;
  }
  return true;
}

// What must hold before the stack stops: no service held by another run, the gate's yes, no
// dry run, the hooks before a backup; false when the stack is left as it is.
bool ready_to_stop(StackPass& pass)
{
  const Run& run = pass.run;
  const std::string& stack = pass.stack;
  try {
    refuse_held_services(run, pass.services);
  } catch (const Error& e) {
    say(fmt::format("Stack '{}' was left as it is: {}.", stack, e.what()));
    pass.refuse_ready("not done: a service of the stack is held by another run");
    return false;
  }
  // One rule for backups and restores: a service left out is never stopped.
  pass.to_stop = stopped_services(pass.options, pass.backup ? Work::backup : Work::restore);
  for (const auto& service : pass.to_stop) {
    pass.scales.emplace_back(service, engine::get_service_scale(run.docker_client, service));
  }
  if (pass.backup) {
    say_backup_options(pass.options);
  }
  if (pass.steps.gate && !pass.steps.gate(stack, pass.scales, pass.ready)) {
    say("The stack was left as it is.");
    pass.leave_ready("skipped: not confirmed");
    return false;
  }
  if (pass.steps.dry_run) {
    say(fmt::format("Dry run: stack '{}' was left as it is; nothing was stopped or written.", stack));
    pass.leave_ready("dry run: planned only");
    return false;
  }
  interrupt::check_before_work();
  if (pass.backup && !run_hooks(run, pass.options, BACKUP_PRE_LABEL, true).empty()) {
    say(fmt::format("Stack '{}' was left as it is: a hook before its backup failed (see above); nothing was "
                    "stopped.",
                    stack));
    pass.refuse_ready("not backed up: a hook before the backup failed");
    return false;
  }
  return true;
}

// How long the stack's services were down, and its stop phase within that.
struct Downtime {
  std::chrono::seconds down{0};
  std::chrono::seconds stopping{0};
  std::chrono::seconds starting{0};
};

// The stack stopped, `prepare` and `work` on each ready item, `worked` (also on an interrupt),
// its services back; the outcomes in `done`, each item's attempt in `attempts`.
Downtime stop_and_work(StackPass& pass, std::vector<Outcome>& done, std::vector<size_t>& attempts)
{
  const Run& run = pass.run;
  const StackSteps& steps = pass.steps;
  const std::string& stack = pass.stack;
  if (steps.before_stop) {
    steps.before_stop(stack, pass.ready);
  }
  const auto down_start = Clock::now();
  if (!pass.undeployed) {
    say("Stopping services in the stack...");
  }
  ServiceGuard service_scales(run);
  for (const auto& [service, scale] : pass.scales) {
    service_scales.add(service, scale);
  }
  service_scales.locate(pass.ready);
  if (!pass.to_stop.empty()) {
    terminal::ProgressDisplay progress(run.screen);
    engine::stop_stack_services_async(run.docker_client, pass.to_stop, service_scales.mark(), progress);
  }
  Downtime downtime;
  downtime.stopping = since(down_start);
  if (steps.prepare) {
    steps.prepare(stack, pass.ready);
  }
  try {
    for (const auto& volume : pass.ready) {
      interrupt::check_before_work();
      const auto work_start = Clock::now();
      attempts.push_back(run.journal.begin(steps.action, stack, volume));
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
  if (steps.worked) {
    steps.worked(stack, done, service_scales);
  }
  const auto up_start = Clock::now();
  if (!pass.undeployed) {
    say("Starting services in the stack...");
    service_scales.restart();
    say("Services started.");
  }
  downtime.starting = since(up_start);
  downtime.down = pass.to_stop.empty() ? std::chrono::seconds{0} : since(down_start);
  return downtime;
}

// Once the services are back: `finish` for each outcome, each item's attempt ended.
void finish_items(StackPass& pass, std::vector<Outcome>& done, const std::vector<size_t>& attempts)
{
  for (size_t i = 0; i < done.size(); ++i) {
    auto& outcome = done[i];
    interrupt::check();
    const auto finish_start = Clock::now();
    if (auto finished = pass.steps.finish ? pass.steps.finish(pass.stack, outcome) : std::nullopt) {
      finished->took = outcome.took.value_or(std::chrono::seconds{0}) + since(finish_start);
      outcome = std::move(*finished);
    }
    pass.run.journal.end(attempts[i], outcome.ok, outcome.bytes);
  }
}

// The stack's last steps: `end`, then the hooks after the work, also after a failure; a hook
// that fails is an item that failed (the archives stay good).
void end_stack(StackPass& pass, std::vector<Outcome>& done)
{
  if (auto failed = pass.steps.end ? pass.steps.end(pass.stack, done) : std::nullopt) {
    done.push_back(std::move(*failed));
  }
  const char* label = pass.backup ? BACKUP_POST_LABEL : RESTORE_POST_LABEL;
  for (const auto& service : run_hooks(pass.run, pass.options, label, false)) {
    done.push_back({service, false, fmt::format("its {} hook failed", label)});
  }
}

} // namespace

bool for_each_stopped_stack(const Run& run, const std::vector<std::string>& stacks, const StackSteps& steps)
{
  std::vector<Outcome> outcomes;
  std::vector<std::string> notes; // each stack's downtime beside its whole time
  for (const auto& stack : stacks) {
    const auto stack_start = Clock::now();
    interrupt::check_before_work(); // nothing new is stopped after an interrupt
    if (!archive::valid_name(stack)) {
      spdlog::error("'{}' is not a valid stack name; it was skipped.", printable(stack));
      outcomes.push_back({printable(stack), false, "not a valid stack name"});
      continue;
    }
    StackPass pass{run, steps, stack, outcomes, run.journal.begin(steps.action, stack, ""), true,
                   steps.action == "backup", false, {}, {}, {}, {}, {}};
    say(steps.heading + stack);
    if (!check_items(pass) || !ready_to_stop(pass)) {
      continue;
    }
    std::vector<Outcome> done;
    std::vector<size_t> attempts; // each item's attempt, ended once it is finished
    const Downtime downtime = stop_and_work(pass, done, attempts);
    finish_items(pass, done, attempts);
    // The stop phase itself (stopping and starting the services) beside the whole downtime:
    // what the data's copy or swap adds is the difference.
    notes.push_back(pass.undeployed
                        ? fmt::format("stack {}: not deployed, nothing stopped; {} in all", stack,
                                      clock_form(since(stack_start)))
                        : fmt::format("stack {}: services down {} of {} in all{}", stack, clock_form(downtime.down),
                                      clock_form(since(stack_start)),
                                      pass.to_stop.empty() ? ""
                                                           : fmt::format(" (stopping them {}, starting them {})",
                                                                         clock_form(downtime.stopping),
                                                                         clock_form(downtime.starting))));
    end_stack(pass, done);
    const bool whole = pass.checks_ok && std::all_of(done.begin(), done.end(), [](const Outcome& o) { return o.ok; });
    pass.end_attempt(whole, std::chrono::duration<double>(downtime.down).count());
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
