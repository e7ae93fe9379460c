#include "flows/restore_stack.hpp"

#include "archive/catalog.hpp"
#include "host/scripts.hpp"
#include "archive/store.hpp"
#include "engine/inventory.hpp"
#include "flows/helper_run.hpp"
#include "flows/reach.hpp"
#include "flows/restore_ahead.hpp"
#include "flows/restore_check.hpp"
#include "flows/restore_into.hpp"
#include "flows/restore_records.hpp"
#include "flows/restore_undeployed.hpp"
#include "flows/service_guard.hpp"
#include "flows/service_options.hpp"
#include "flows/stack_frame.hpp"
#include "terminal/dialog.hpp"
#include "terminal/tty.hpp"
#include "util/errors.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>
#include <set>
#include <variant>

namespace ostrell::flows {

using terminal::say;

namespace {

// Where a stack restore takes its archives from: one backup run, or (a stack without runs:
// archives from before the manifests) each volume's newest archive at or before the time asked.
struct StackSource {
  std::optional<archive::BackupRun> run;
  std::string refusal; // why no archive of the stack is taken, when so
  std::map<std::string, std::vector<archive::StoredArchive>> newest; // without a run: per volume
  std::vector<std::string> services; // the stack's services that the restore stops (stops())
};

// A run asked for whose archives are not all there is refused, naming what is gone.
void refuse_incomplete(StackSource& source)
{
  if (source.run && !source.run->unusable.empty()) {
    source.refusal = fmt::format("the backup run of {} cannot be used: {}", time_text(source.run->time),
                                 source.run->unusable);
  } else if (source.run && !source.run->missing.empty()) {
    source.refusal = fmt::format("the backup run of {} is not whole: {} is gone", time_text(source.run->time),
                                 source.run->missing.front());
  }
}

StackSource choose_source(const Run& run, const std::string& stack, const Answers& answers)
{
  StackSource source;
  // A service left out keeps running: a volume it mounts is refused as one that others use.
  try {
    source.services =
        stopped_services(service_options(run.docker_client, engine::get_stack_services(run.docker_client, stack)),
                         Work::restore);
  } catch (const Interrupted&) {
    throw;
  } catch (const Error&) {
    source.services.clear(); // a label in error since the frame read them: no container counts as stopped
  }
  const auto runs = archive::backup_runs(run.archives(), stack, true);
  if (!answers.from_menu) {
    if (runs.empty()) {
      return source;
    }
    source.run = archive::run_at(runs, answers.at);
    if (!source.run) {
      source.refusal = "no backup run of the stack at or before " + time_text(*answers.at);
    }
    refuse_incomplete(source);
    return source;
  }
  // The question is asked for every stack, so that a plain-line answer always has its line.
  terminal::SelectionList entries;
  for (const auto& r : runs) {
    const size_t count = r.volumes.size();
    entries.push_back({r.time, fmt::format("{} ({} volume{}{})", time_text(r.time), count, count == 1 ? "" : "s",
                                           r.missing.empty() ? "" : "; not whole: an archive is gone")});
  }
  if (runs.empty()) {
    entries.push_back({"newest", "each volume's newest archive (no backup run recorded)"});
  }
  const auto time = terminal::choose_one("Backup runs of " + stack,
                                         "Choose the point in time to restore (the newest first):", entries, true);
  if (!time) {
    source.refusal = "no point in time chosen";
    return source;
  }
  if (!runs.empty()) {
    source.run = archive::run_at(runs, *time);
    refuse_incomplete(source);
  }
  return source;
}

// What the stack's backup holds of `volume`: its copies ("{volume}@{node}") when it was kept
// copy by copy, else the volume itself.
std::vector<std::string> source_items(const Run& run, const std::string& stack, const std::string& volume,
                                      const StackSource& source)
{
  std::vector<std::string> items;
  const auto is_copy = [&volume](const std::string& name) {
    const auto item = archive::split_item(name);
    return item.node && item.volume == volume;
  };
  if (source.run) {
    for (const auto& [name, path] : source.run->volumes) {
      if (is_copy(name)) {
        items.push_back(name);
      }
    }
  } else if (source.refusal.empty()) {
    for (const auto& name : run.archives().volume_folders(stack)) {
      if (is_copy(name)) {
        items.push_back(name);
      }
    }
  }
  std::sort(items.begin(), items.end());
  return items.empty() ? std::vector<std::string>{volume} : items;
}

// A volume's archive, read to its end, with what its check found.
struct CheckedArchive {
  std::string path;
  ArchiveFacts facts;
  bool exists = true; // the volume is there to unpack beside
  std::vector<std::string> exclude; // the paths its backup left out, which the restore leaves as they are
};

// The archive a volume of the stack is restored from, read to its end, with room for it on
// the volume and nothing but the stack's services using the volume; or the outcome that skips
// the volume (no archive for it), with `refuses` set when it refuses the whole stack (the
// chosen backup cannot be used).
std::variant<CheckedArchive, Outcome> stack_archive(const Run& run, const std::string& stack, const std::string& volume,
                                                    StackSource& source, const Answers& answers, bool& refuses,
                                                    const UndeployedStack* undeployed)
{
  refuses = true;
  if (!source.refusal.empty()) {
    spdlog::error("Volume '{}' of stack '{}' was not restored: {}.", volume, stack, source.refusal);
    return skipped(volume, source.refusal);
  }
  std::string archive;
  std::optional<std::string> listed; // what the run's manifest says of the archive
  if (source.run) {
    const auto found = source.run->volumes.find(volume);
    if (found == source.run->volumes.end()) {
      refuses = false; // a volume added after that backup: the others are still one point in time
      spdlog::error("Volume '{}' is not in the backup run of {}; it was not restored.", volume,
                    time_text(source.run->time));
      return skipped(volume, "not in the backup run of " + time_text(source.run->time));
    }
    archive = found->second;
    listed = source.run->sums.at(volume);
  } else {
    std::vector<archive::StoredArchive> candidates;
    for (auto& a : archive::archives_in(run.archives(), stack, volume)) {
      if (!a.zip && (!answers.at || a.time <= *answers.at)) {
        candidates.push_back(std::move(a));
      }
    }
    if (candidates.empty()) {
      refuses = false;
      const std::string directory = run.archives().volume_folder(stack, volume);
      spdlog::error("No backup archive found for volume '{}' in {}", volume, directory);
      return skipped(volume, "no archive in " + directory);
    }
    archive = candidates.front().path;
    source.newest[volume] = std::move(candidates);
  }
  // A volume of another node may have gone there since its tasks ran: the restore makes it. One
  // of a stack that is not deployed is there only when it was before (the others are made).
  const bool exists = undeployed ? undeployed->existing.count(volume) > 0
                                 : !run.site(volume).elsewhere() || run.swarm->present(volume);
  const auto facts = check_archive(run, volume, archive, exists, listed);
  if (!facts) {
    return skipped(volume, "archive refused: " + archive);
  }
  if (const auto refusal = restore_refusal(run, volume, *facts, source.services)) {
    spdlog::error("Volume '{}' was not restored: {}.", volume, *refusal);
    return skipped(volume, *refusal);
  }
  std::vector<std::string> exclude;
  if (source.run) {
    if (const auto paths = source.run->excluded.find(volume); paths != source.run->excluded.end()) {
      exclude = paths->second;
    }
  }
  return CheckedArchive{archive, *facts, exists, exclude};
}

// The services that mount the engine volume of the item `volume`.
std::vector<std::string> services_of(const Run& run, const std::string& volume)
{
  const auto mounts = engine::get_volume_services(run.docker_client);
  const auto found = mounts.find(archive::volume_of(volume));
  return found == mounts.end() ? std::vector<std::string>{} : found->second;
}

Outcome restore_stack_volume(const Run& run, ServiceGuard& guard, const std::string& volume, const std::string& archive,
                             bool merge, const RestoreState& state)
{
  try {
    // The stack's services that mount the volume stay at 0 should it not be put back.
    const auto [ok, detail] = restore_into(run, guard, volume, archive, merge, services_of(run, volume), state);
    return {volume, ok, detail};
  } catch (const Interrupted&) {
    throw;
  } catch (const Error& e) {
    spdlog::error("Restore of volume '{}' failed: {}", volume, e.what());
    return {volume, false, "restore failed: " + std::string(e.what())};
  }
}

// One stack's restore while its services are stopped: each volume's state folder is kept once
// swapped (with what the volume held before) until every volume of the stack is swapped.
struct StackSwaps {
  std::string marker;     // the record that the stack's restore is not whole yet
  std::string unrecorded; // why the restore could not be recorded, when so
  std::map<std::string, RestoreState> states; // each item's state folder
  std::vector<std::string> swapped;           // the items swapped, in order
  std::string failed;                         // the first item whose restore failed
  size_t items = 0;
};

// Puts back every volume of `swaps` that was swapped, the last first, once the restore of the
// stack's volume `swaps.failed` failed or the restore was interrupted, before the services come
// back: the stack is left as it was. The outcome of each says so; a volume that cannot be put
// back holds its services at 0 (and keeps its record for the next start).
void put_back_swapped(const Run& run, const std::string& stack, StackSwaps& swaps, std::vector<Outcome>& outcomes,
                      ServiceGuard& guard, AheadRestores& ahead)
{
  const std::string why = swaps.failed.empty() ? "the stack's restore was interrupted"
                                               : "the restore of volume '" + swaps.failed + "' failed";
  bool whole = true;
  for (auto it = swaps.swapped.rbegin(); it != swaps.swapped.rend(); ++it) {
    const std::string& volume = *it;
    // Never settled now: what is not put back here is the next start's to put back.
    ahead.drop(volume);
    Outcome outcome{volume, false, ""};
    const std::string& state = *swaps.states.at(volume).name;
    switch (undo_restore(run, volume, {state}, state)) {
    case Undo::put_back:
      outcome.detail = "put back as it was: " + why + "; the stack was left as it was";
      break;
    case Undo::finished:
      whole = false;
      outcome.detail = "restored, though " + why + ": its clean-up had begun, so it could not be put back";
      break;
    case Undo::nothing:
      whole = false;
      outcome.detail = "not put back after " + why + ": its undo found nothing of the restore";
      break;
    default:
      whole = false;
      guard.hold(services_of(run, volume), volume);
      outcome.detail = "could not be put back after " + why + "; the services that use it stay at 0";
    }
    const auto found = std::find_if(outcomes.begin(), outcomes.end(), [&](const Outcome& o) { return o.item == volume; });
    if (found != outcomes.end()) {
      outcome.took = found->took;
      *found = std::move(outcome);
    }
  }
  if (whole) {
    forget_stack_restore(run.store().root(), swaps.marker);
    say(fmt::format("Stack '{}' was left as it was: {}{}.", stack, why,
                    swaps.swapped.empty() ? "" : "; the volumes restored before it were put back"));
  } else {
    spdlog::error("Stack '{}' could not be left as it was after {}: a volume restored before could not be put back "
                  "(see above).",
                  stack, why);
  }
}

} // namespace

bool restore_stacks(const Run& run, const std::vector<std::string>& stacks, const Answers& answers)
{
  std::string current;                         // the stack whose source is chosen
  StackSource source;
  std::map<std::string, CheckedArchive> archives; // volume to its checked archive, per stack
  std::optional<UndeployedStack> undeployed;      // the volumes of the last stack that was not deployed
  bool merge = answers.merge;
  StackSteps steps;
  steps.action = "restore";
  steps.heading = "Restoring up stack: ";
  // The point in time is chosen once per stack, before its first volume is looked at.
  const auto begin = [&](const std::string& stack) {
    if (stack != current) {
      current = stack;
      archives.clear();
      run.helper.check_image(); // a helper that cannot run would read as a damaged archive
      source = choose_source(run, stack, answers);
    }
  };
  // The plan of `stack` when it is not deployed (its volumes made here), else nothing.
  const auto made_here = [&](const std::string& stack) -> UndeployedStack* {
    return undeployed && undeployed->stack == stack ? &*undeployed : nullptr;
  };
  // A stack no service carries is made from its backup run: each volume as the run holds it.
  steps.undeployed = [&](const std::string& stack) -> Undeployed {
    undeployed.reset();
    begin(stack);
    if (!source.run && source.refusal.empty()) {
      spdlog::error("Stack '{}' is not deployed in this swarm (no service carries its name), and no backup run of it "
                    "is there to make its volumes from; nothing was done.",
                    stack);
      return {{}, "no such stack, and no backup run of it"};
    }
    if (!source.run || !source.refusal.empty()) {
      spdlog::error("Stack '{}' is not deployed and was not restored: {}; nothing was made or changed.", stack,
                    source.refusal);
      return {{}, source.refusal};
    }
    undeployed = plan_undeployed(run, stack, *source.run, answers);
    if (undeployed->refusal) {
      return {{}, undeployed->refusal};
    }
    say(fmt::format("Stack '{}' is not deployed: its volumes are made from the backup run of {} and restored; no "
                    "service is stopped.",
                    stack, time_text(source.run->time)));
    return {undeployed->volumes, std::nullopt};
  };
  // An archive of the chosen backup that cannot be used refuses the stack: volumes from
  // different points in time would make a state that never was.
  std::set<std::string> refused;
  steps.refused = [&](const std::string& stack) { return refused.count(stack) > 0; };
  // A volume kept copy by copy (one per node) is restored copy by copy, each on its node.
  steps.items = [&](const std::string& stack, const std::string& volume) {
    begin(stack);
    return source_items(run, stack, volume, source);
  };
  steps.check = [&](const std::string& stack, const std::string& volume) -> std::optional<Outcome> {
    // Where a volume of a stack that is not deployed goes was settled with its plan.
    if (const auto why = made_here(stack) ? std::nullopt : unreachable(run, volume)) {
      // Restoring the stack's other volumes alone would make a state that never was.
      spdlog::error("Volume '{}' cannot be restored: {}.", volume, *why);
      refused.insert(stack);
      return skipped(volume, "out of reach: " + *why);
    }
    bool refuses = false;
    auto found = stack_archive(run, stack, volume, source, answers, refuses, made_here(stack));
    if (auto* skip = std::get_if<Outcome>(&found)) {
      if (refuses) {
        refused.insert(stack);
      }
      return std::move(*skip);
    }
    archives[volume] = std::get<CheckedArchive>(std::move(found));
    return std::nullopt;
  };
  steps.gate = [&](const std::string& stack, const std::vector<ServiceScale>& services,
                   const std::vector<std::string>& volumes) {
    if (!source.run && archive::mixes_runs(source.newest)) {
      spdlog::warn("The newest archives of stack '{}' come from different backup runs (there is no run manifest to "
                   "take them from one); its volumes will not match each other in time.",
                   stack);
    }
    const std::optional<bool> mode = answers.yes || !answers.from_menu ? std::optional(answers.merge) : std::nullopt;
    const UndeployedStack* remade = made_here(stack);
    std::vector<VolumeStep> plan;
    for (const auto& volume : volumes) {
      const CheckedArchive& checked = archives.at(volume);
      if (remade) {
        const std::string step =
            making_step(run, *remade, volume) + "; " + restore_step(checked.path, checked.facts, mode);
        const bool made = !remade->existing.count(volume);
        plan.push_back({volume, step, made ? std::optional<std::string>("new") : std::nullopt});
        continue;
      }
      plan.push_back({volume, restore_step(checked.path, checked.facts, mode) + "; " +
                                  restore_way(checked.facts, mode, checked.exists, run.settings.restore_ahead) +
                                  kept_words(checked.exclude)});
    }
    const std::string subject = "stack '" + stack + "'" + (remade ? " (not deployed)" : "") +
                                (source.run ? " from the backup run of " + time_text(source.run->time) : "");
    const std::string text = print_plan(run, subject, services, plan, run.store().root() + stack);
    if (remade && remade->existing.empty()) {
      merge = false; // nothing is there to replace: nothing to ask
      return true;
    }
    const std::string question =
        remade ? "Restore the volumes of stack '" + stack + "', over those there already?"
               : "Stop the services of stack '" + stack + "' and restore its volumes from these archives?";
    const auto go = restore_go_ahead(answers, "Restore " + stack, text, question);
    merge = go.value_or(false);
    return go.has_value();
  };
  // Each volume's archive unpacked beside its data while the stack still runs, where there is
  // room; what is not swapped in by the end is removed. A stack that is not deployed has its
  // volumes made instead: nothing runs.
  AheadRestores ahead(run);
  bool unmade = false; // the volumes of a stack that is not deployed could not all be made
  steps.before_stop = [&](const std::string& stack, const std::vector<std::string>& volumes) {
    unmade = false;
    if (UndeployedStack* remade = made_here(stack)) {
      unmade = !make_volumes(run, *remade);
      return;
    }
    for (const auto& volume : volumes) {
      const CheckedArchive& checked = archives.at(volume);
      if (const auto why = unpacked_while_stopped(checked.facts, checked.exists, run.settings.restore_ahead)) {
        say(fmt::format("Volume '{}' is unpacked while the services of stack '{}' are stopped: {}.", volume, stack,
                        *why));
      } else {
        ahead.unpack(volume, checked.path);
      }
    }
  };
  // All or nothing while stopped: every state folder is recorded, and the stack's restore
  // recorded as not whole, before the first swap; the swapped volumes keep what they held until
  // every volume is swapped, and are put back before the services come back when one fails.
  StackSwaps swaps;
  steps.prepare = [&](const std::string& stack, const std::vector<std::string>& volumes) {
    swaps = StackSwaps{};
    swaps.items = volumes.size();
    if (unmade) {
      swaps.unrecorded = "its volumes could not be made";
      return;
    }
    try {
      std::vector<std::string> names;
      for (const auto& volume : volumes) {
        RestoreState state{ahead.take(volume), false, true, archives.at(volume).exclude};
        state.prepared = state.name.has_value();
        if (!state.name) {
          state.name = record_restore_state(run, volume);
          ahead.take_over(volume, *state.name);
        }
        names.push_back(*state.name);
        swaps.states[volume] = std::move(state);
      }
      swaps.marker = record_stack_restore(run, stack, names);
    } catch (const Interrupted&) {
      throw;
    } catch (const Error& e) {
      spdlog::error("The restore of stack '{}' could not be recorded: {}", stack, e.what());
      swaps.unrecorded = e.what();
    }
  };
  steps.work = [&](const std::string&, const std::string& volume, ServiceGuard& guard) -> Outcome {
    if (unmade) {
      return {volume, false, "not restored: the stack's volumes could not be made; those made were removed"};
    }
    if (!swaps.unrecorded.empty()) {
      return {volume, false, "not restored: the stack's restore could not be recorded under the backup root"};
    }
    if (!swaps.failed.empty()) {
      return {volume, false, "not restored: the restore of volume '" + swaps.failed + "' failed; the stack was left as it was"};
    }
    Outcome outcome = restore_stack_volume(run, guard, volume, archives.at(volume).path, merge, swaps.states.at(volume));
    if (outcome.ok) {
      swaps.swapped.push_back(volume);
    } else {
      swaps.failed = volume;
    }
    return outcome;
  };
  steps.worked = [&](const std::string& stack, std::vector<Outcome>& outcomes, ServiceGuard& guard) {
    const bool whole = swaps.unrecorded.empty() && swaps.swapped.size() == swaps.items;
    if (whole) {
      forget_stack_restore(run.store().root(), swaps.marker); // whole: settled once the services run
    } else if (swaps.unrecorded.empty()) {
      put_back_swapped(run, stack, swaps, outcomes, guard, ahead);
    }
    UndeployedStack* remade = made_here(stack);
    if (whole || !remade) {
      return;
    }
    // Nothing half-restored is left of a stack that is not deployed: what this run made goes.
    for (const auto& item : remade->made) {
      ahead.drop(item); // its state goes with it
    }
    for (const auto& item : remove_made(run, *remade)) {
      for (auto& outcome : outcomes) {
        if (outcome.item == item) {
          outcome.detail += "; made by this restore, the volume was removed";
        }
      }
    }
  };
  steps.end = [&](const std::string& stack, const std::vector<Outcome>& outcomes) -> std::optional<Outcome> {
    ahead.settle_all();
    const bool whole = std::all_of(outcomes.begin(), outcomes.end(), [](const Outcome& o) { return o.ok; });
    const UndeployedStack* remade = made_here(stack);
    if (remade && whole) {
      const bool none_there = remade->existing.empty();
      const bool all_there = remade->existing.size() == remade->items.size();
      say(fmt::format("Stack {} is not deployed: its volumes{} restored; `docker stack deploy` of {} now finds its "
                      "data.",
                      stack,
                      none_there  ? " were made and"
                      : all_there ? ", there already, were"
                                  : " were made (those not there already) and",
                      stack));
    }
    return std::nullopt;
  };
  return for_each_stopped_stack(run, stacks, steps);
}

} // namespace ostrell::flows
