#include "flows/restore.hpp"

#include "archive/catalog.hpp"
#include "archive/scripts.hpp"
#include "archive/store.hpp"
#include "engine/inventory.hpp"
#include "engine/operations.hpp"
#include "engine/placement.hpp"
#include "flows/helper_run.hpp"
#include "flows/reach.hpp"
#include "flows/remote_helper.hpp"
#include "flows/restore_ahead.hpp"
#include "flows/restore_check.hpp"
#include "flows/service_guard.hpp"
#include "flows/service_options.hpp"
#include "flows/stack_frame.hpp"
#include "terminal/dialog.hpp"
#include "terminal/prompt.hpp"
#include "terminal/tty.hpp"
#include "util/errors.hpp"
#include "util/interrupt.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <variant>

namespace ostrell::flows {

using terminal::say;

namespace {

Outcome skipped(const std::string& item, const std::string& why)
{
  return {item, false, why};
}

// What the undo of a restore did.
enum class Undo { put_back, finished, failed };

// Puts back a volume whose restore failed or was interrupted, in a helper of its own (the
// restore's helper has been stopped by then); a restore cut after its swap is finished instead.
Undo undo_restore(const Run& run, const std::string& volume)
{
  std::string out;
  if (run_cleanup_helper(run, run.helper.restore_undo(volume), "Restore Undo", volume, &out)) {
    if (out.find("finished:") != std::string::npos && out.find("undone:") == std::string::npos) {
      spdlog::warn("Volume '{}' was restored; the clean-up its restore left was finished.", volume);
      return Undo::finished;
    }
    spdlog::warn("Volume '{}' was put back as it was before the restore.", volume);
    return Undo::put_back;
  }
  spdlog::error("Volume '{}' could not be put back: its content from before the restore is kept in a folder {}-... "
                "inside it; the next restore of the volume, or the next start after an interrupted run, puts it back "
                "first.",
                volume, archive::RESTORE_STATE);
  return Undo::failed;
}

// Makes the volume equal to the archive (with `merge`, lays the archive over its content), all
// or nothing: a restore that fails or is interrupted is undone; the services that use the
// volume stay at 0 when it cannot be undone. The detail says which. With `ahead`, the state
// folder where the archive was unpacked before the stop, that tree is put in place.
std::pair<bool, std::string> restore_into(const Run& run, ServiceGuard& guard, const std::string& volume,
                                          const std::string& archive, bool merge,
                                          const std::vector<std::string>& services,
                                          const std::optional<std::string>& ahead = std::nullopt)
{
  bool ok = false;
  try {
    ok = ahead ? run_helper(run, run.helper.restore_step(volume, "swap", *ahead, merge), "Volume Swap", volume, "")
               : run_helper(run, run.helper.tar_restore(volume, archive, merge), "Volume Restore", volume, "",
                            archive_input(run, archive));
  } catch (...) {
    if (undo_restore(run, volume) == Undo::failed) {
      guard.hold(services, volume);
    }
    throw;
  }
  const std::string done = (merge ? "merged from " : "restored from ") + archive;
  // Its services come back where the restored data is.
  const auto pin = [&] {
    if (const auto home = volume_home(run, volume)) {
      guard.pin(services, *home);
    }
  };
  if (ok) {
    pin();
    return {true, done};
  }
  switch (undo_restore(run, volume)) {
  case Undo::finished:
    pin();
    return {true, done};
  case Undo::put_back:
    return {false, "extraction of " + archive + " failed; the volume was put back as it was"};
  default:
    guard.hold(services, volume);
    return {false, "extraction of " + archive + " failed; the volume could not be put back"};
  }
}

// The archive a volume restore takes: the command line's file, the operator's choice among the
// folder's archives (newest first; an empty plain line takes the newest), or the newest.
std::optional<std::string> chosen_archive(const Run& run, const std::string& application, const std::string& folder,
                                          const Answers& answers)
{
  const std::string directory = run.store().volume_folder(application, folder);
  // Both kinds: the stack backup's .tar.gz and the volume backup's password .zip.
  std::vector<archive::StoredArchive> archives = archive::archives_in(run.store(), application, folder);
  if (answers.archive) {
    for (const auto& a : archives) {
      if (a.name == *answers.archive) {
        return a.path;
      }
    }
    throw Error(fmt::format("no archive '{}' of volume '{}' in {}", printable(*answers.archive), folder, directory));
  }
  if (archives.empty()) {
    return std::nullopt;
  }
  if (!answers.from_menu) {
    return archives.front().path;
  }
  terminal::SelectionList entries;
  for (const auto& a : archives) {
    entries.push_back({a.path, fmt::format("{}  {:>10}  {}", time_text(a.time), human_size(a.size), a.name)});
  }
  const auto path = terminal::choose_one("Archives of " + folder, "Choose the archive to restore (the newest first):",
                                         entries, true);
  if (!path) {
    throw Error(fmt::format("no archive of volume '{}' was chosen", folder));
  }
  return *path;
}

// The node a volume on no node is made on, as the operator chooses it among the ready nodes (by
// host name); nothing when the dialog is cancelled.
std::optional<std::string> choose_node(const std::vector<engine::SwarmMember>& members, const std::string& volume)
{
  terminal::SelectionList entries;
  for (const auto& member : members) {
    if (member.ready) {
      entries.push_back({member.id, engine::display_name(member)});
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const terminal::SelectionEntry& a, const terminal::SelectionEntry& b) { return a.label < b.label; });
  return terminal::choose_one("Node for " + volume,
                              "Volume '" + volume + "' is on no node of this swarm. Choose the node to restore it on:",
                              entries);
}

// On a swarm of several nodes, places a volume that is on no node on the node the command line
// names or the operator chooses (`elsewhere` then says whether that is another node), and
// refuses a named node where the volume is not. The outcome that ends the volume's restore, or
// nothing when it goes on.
std::optional<Outcome> settle_node(const Run& run, const std::string& volume, const Answers& answers, bool& placed,
                                   bool& elsewhere)
{
  const auto members = engine::swarm_members(run.docker_client);
  if (members.size() <= 1) {
    return std::nullopt; // made here when it is not, as ever
  }
  if (const auto item = archive::split_item(volume); item.node) {
    // A copy's node is in its name.
    const auto member = engine::member_of_label(members, *item.node);
    if (answers.node && member && member->id != *answers.node) {
      const auto named = std::find_if(members.begin(), members.end(),
                                      [&answers](const engine::SwarmMember& m) { return m.id == *answers.node; });
      spdlog::error("Volume '{}' was not restored: the copy is of node {}, not of node {} (--node must name where it "
                    "is).",
                    volume, *item.node, named == members.end() ? *answers.node : engine::node_label(members, *named));
      return skipped(volume, "not on the node named");
    }
    return std::nullopt;
  }
  const auto place = engine::locate_volume(run.docker_client, volume);
  const bool here = !place.anywhere && place.nodes.empty() && engine::volume_exists(run.docker_client, volume);
  const auto decision = engine::restore_node(volume, place, run.id.node, members, here, answers.node);
  if (decision.refusal) {
    spdlog::error("Volume '{}' was not restored: {}.", volume, *decision.refusal);
    return skipped(volume, "not on the node named");
  }
  auto node = decision.place;
  if (decision.ask && !answers.from_menu) {
    spdlog::error("Volume '{}' was not restored: it is on no node of this swarm (no task mounts it and this node has "
                  "none); --node NODE names the node to make it on.",
                  volume);
    return skipped(volume, "on no node: --node names one");
  }
  if (decision.ask) {
    node = choose_node(members, volume);
    if (!node) {
      say(fmt::format("Volume '{}' was left as it is.", volume));
      return Outcome{volume, true, "skipped: no node chosen"};
    }
  }
  if (node) {
    place_volume(run, volume, *node);
    placed = true;
    elsewhere = *node != run.id.node;
  }
  return std::nullopt;
}

Outcome restore_one_volume(const Run& run, const std::string& application, const std::string& folder,
                           const Answers& answers)
{
  if (!archive::valid_item_name(folder)) {
    spdlog::error("'{}' is not a valid volume name; it was skipped.", printable(folder));
    return skipped(printable(folder), "not a valid volume name");
  }
  const auto full_host_path = chosen_archive(run, application, folder, answers);
  if (!full_host_path) {
    const std::string directory = run.store().volume_folder(application, folder);
    spdlog::error("No backup archive found for volume '{}' in {}", folder, directory);
    return skipped(folder, "no archive in " + directory);
  }
  // A zip's volume is its folder's; a .tar.gz names its own.
  const auto volume = archive::is_zip(*full_host_path) ? std::optional<std::string>(folder)
                                              : archive::restore_volume_name(file_name_of(*full_host_path));
  if (!volume) {
    spdlog::error("Could not extract volume name from backup file: {}", *full_host_path);
    return skipped(folder, "no volume name in " + *full_host_path);
  }
  if (!std::filesystem::exists(*full_host_path)) {
    spdlog::error("Backup file not found at: {}", *full_host_path);
    return skipped(*volume, "archive gone: " + *full_host_path);
  }
  bool placed = false;    // on no node: made where the command line or the operator said
  bool elsewhere = false; // and that is another node
  if (auto ended = settle_node(run, *volume, answers, placed, elsewhere)) {
    return std::move(*ended);
  }
  if (!placed) {
    if (const auto why = unreachable(run, *volume)) {
      spdlog::error("Volume '{}' was not restored: {}.", *volume, *why);
      return skipped(*volume, "out of reach: " + *why);
    }
  } else if (elsewhere) {
    if (const auto why = job_refusal(run, *helper_node(run, *volume))) {
      spdlog::error("Volume '{}' was not restored: {}.", *volume, *why);
      return skipped(*volume, "node refused: " + *why);
    }
  }
  run.helper.check_image(); // a helper that cannot run would read as a damaged archive
  // A volume on another node is looked for there: this engine cannot see it. One placed by
  // choice is on no node.
  const bool exists = !placed && volume_present(run, *volume);
  const auto facts = check_archive(run, *volume, *full_host_path, exists);
  if (!facts) {
    return skipped(*volume, "archive refused: " + *full_host_path);
  }
  const auto mounts = engine::get_volume_services(run.docker_client);
  const auto found = mounts.find(archive::volume_of(*volume));
  const std::vector<std::string> related = found == mounts.end() ? std::vector<std::string>{} : found->second;
  if (const auto refusal = restore_refusal(run, *volume, *facts, related)) {
    spdlog::error("Volume '{}' was not restored: {}.", *volume, *refusal);
    return skipped(*volume, *refusal);
  }
  std::vector<ServiceOptions> options; // their labels, checked before anything stops
  try {
    options = service_options(run.docker_client, related);
  } catch (const Interrupted&) {
    throw;
  } catch (const Error& e) {
    spdlog::error("Volume '{}' was not restored: {}.", *volume, e.what());
    return skipped(*volume, "a label of its services is in error");
  }
  for (auto& option : options) {
    option.exclude = false; // a volume named here is restored: that label chooses for stack runs
  }
  std::vector<ServiceScale> scales;
  for (const auto& service : related) {
    scales.emplace_back(service, engine::get_service_scale(run.docker_client, service));
  }
  const bool dialog = terminal::full_screen_dialogs();
  const std::optional<bool> mode = answers.yes || !answers.from_menu || !dialog ? std::optional(answers.merge)
                                                                                 : std::nullopt;
  const std::string plan =
      print_plan(run, "volume '" + *volume + "'", scales,
                 {{*volume, restore_step(*full_host_path, *facts, mode) +
                                (related.empty() ? "" : "; " + restore_way(*facts, mode, exists, run.settings.restore_ahead))}},
                 run.store().volume_folder(application, folder));
  bool merge = answers.merge;
  if (!answers.yes && dialog) {
    const auto go = restore_go_ahead(answers, "Restore " + *volume, plan,
                                     "Stop the services that use volume '" + *volume +
                                         "' and restore it from this archive?");
    if (!go) {
      say(fmt::format("Volume '{}' was left as it is.", *volume));
      return {*volume, true, "skipped: not confirmed"};
    }
    merge = *go;
  } else if (!answers.yes) {
    const auto answer = terminal::read_line(fmt::format(
        "Are you sure you want to restore volume '{}' from backup file '{}'?This will overwrite existing data in the "
        "volume. Press Enter to continue or Ctrl+C to abort.",
        *volume, *full_host_path));
    if (!answer) {
      throw Error(fmt::format("the restore of volume '{}' was not confirmed: the input ended", *volume));
    }
    const auto first = answer->find_first_not_of(" \t");
    if (first != std::string::npos && (answer->at(first) == 'n' || answer->at(first) == 'N')) {
      say(fmt::format("Volume '{}' was left as it is.", *volume));
      return {*volume, true, "skipped: not confirmed"};
    }
  }
  if (!exists && helper_node(run, *volume)) {
    // The restore's job mounts it there, which makes it.
    spdlog::warn("Volume '{}' does not exist. Creating it now on node {}.", *volume, volume_node(run, *volume));
  } else if (!exists) {
    spdlog::warn("Volume '{}' does not exist. Creating it now.", *volume);
    engine::create_volume(run.docker_client, archive::volume_of(*volume));
  }
  // Unpacked beside the data while the services run, when the volume has the room; put in
  // place once they are stopped.
  AheadRestores ahead(run);
  if (!related.empty()) {
    if (const auto why = unpacked_while_stopped(*facts, exists, run.settings.restore_ahead)) {
      say(fmt::format("Volume '{}' is unpacked while its services are stopped: {}.", *volume, *why));
    } else {
      ahead.unpack(*volume, *full_host_path);
    }
  }
  // Extracting under a running service would corrupt what it has open: stop it first.
  ServiceGuard guard(run);
  if (!related.empty()) {
    say("Stopping related services...");
    guard.locate({*volume});
    stop_services_together(run, guard, related);
  }
  spdlog::info("Starting restore for volume '{}' from file '{}'", *volume, *full_host_path);
  const auto [ok, detail] = restore_into(run, guard, *volume, *full_host_path, merge, related, ahead.take(*volume));
  if (!related.empty()) {
    say("Starting related services...");
  }
  guard.restart();
  ahead.settle_all();
  // The hooks once the services run again, as after a stack restore.
  const bool hooks_ok = run_hooks(run, options, RESTORE_POST_LABEL, false).empty();
  return {*volume, ok && hooks_ok, hooks_ok ? detail : detail + " (a hook after the restore failed)"};
}

// Where a stack restore takes its archives from: one backup run, or (a stack without runs:
// archives from before the manifests) each volume's newest archive at or before the time asked.
struct StackSource {
  std::optional<archive::BackupRun> run;
  std::string refusal; // why no archive of the stack is taken, when so
  std::map<std::string, std::vector<archive::StoredArchive>> newest; // without a run: per volume
  std::vector<std::string> services; // the stack's services, which the restore stops
};

// A run asked for whose archives are not all there is refused, naming what is gone.
void refuse_incomplete(StackSource& source)
{
  if (source.run && !source.run->missing.empty()) {
    source.refusal = fmt::format("the backup run of {} is not whole: {} is gone", time_text(source.run->time),
                                 source.run->missing.front());
  }
}

StackSource choose_source(const Run& run, const std::string& stack, const Answers& answers)
{
  StackSource source;
  source.services = engine::get_stack_services(run.docker_client, stack);
  const auto runs = archive::backup_runs(run.store(), stack, true);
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
    for (const auto& name : run.store().volume_folders(stack)) {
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
};

// The archive a volume of the stack is restored from, read to its end, with room for it on
// the volume and nothing but the stack's services using the volume; or the outcome that skips
// the volume (no archive for it), with `refuses` set when it refuses the whole stack (the
// chosen backup cannot be used).
std::variant<CheckedArchive, Outcome> stack_archive(const Run& run, const std::string& stack, const std::string& volume,
                                                    StackSource& source, const Answers& answers, bool& refuses)
{
  refuses = true;
  if (!source.refusal.empty()) {
    spdlog::error("Volume '{}' of stack '{}' was not restored: {}.", volume, stack, source.refusal);
    return skipped(volume, source.refusal);
  }
  std::string archive;
  if (source.run) {
    const auto found = source.run->volumes.find(volume);
    if (found == source.run->volumes.end()) {
      refuses = false; // a volume added after that backup: the others are still one point in time
      spdlog::error("Volume '{}' is not in the backup run of {}; it was not restored.", volume,
                    time_text(source.run->time));
      return skipped(volume, "not in the backup run of " + time_text(source.run->time));
    }
    archive = found->second;
  } else {
    std::vector<archive::StoredArchive> candidates;
    for (auto& a : archive::archives_in(run.store(), stack, volume)) {
      if (!a.zip && (!answers.at || a.time <= *answers.at)) {
        candidates.push_back(std::move(a));
      }
    }
    if (candidates.empty()) {
      refuses = false;
      const std::string directory = run.store().volume_folder(stack, volume);
      spdlog::error("No backup archive found for volume '{}' in {}", volume, directory);
      return skipped(volume, "no archive in " + directory);
    }
    archive = candidates.front().path;
    source.newest[volume] = std::move(candidates);
  }
  // A volume of another node may have gone there since its tasks ran: the restore makes it.
  const bool exists = !helper_node(run, volume) || volume_present(run, volume);
  const auto facts = check_archive(run, volume, archive, exists);
  if (!facts) {
    return skipped(volume, "archive refused: " + archive);
  }
  if (const auto refusal = restore_refusal(run, volume, *facts, source.services)) {
    spdlog::error("Volume '{}' was not restored: {}.", volume, *refusal);
    return skipped(volume, *refusal);
  }
  return CheckedArchive{archive, *facts, exists};
}

Outcome restore_stack_volume(const Run& run, ServiceGuard& guard, const std::string& volume, const std::string& archive,
                             bool merge, const std::optional<std::string>& ahead)
{
  try {
    // The stack's services that mount the volume stay at 0 should it not be put back.
    const auto mounts = engine::get_volume_services(run.docker_client);
    const auto found = mounts.find(archive::volume_of(volume));
    const auto [ok, detail] = restore_into(run, guard, volume, archive, merge,
                                           found == mounts.end() ? std::vector<std::string>{} : found->second, ahead);
    return {volume, ok, detail};
  } catch (const Interrupted&) {
    throw;
  } catch (const Error& e) {
    spdlog::error("Restore of volume '{}' failed: {}", volume, e.what());
    return {volume, false, "restore failed: " + std::string(e.what())};
  }
}

} // namespace

bool settle_unfinished_restore(const Run& run, const std::string& volume)
{
  if (helper_node(run, volume)) {
    // This host cannot look into another node's volume: the undo there finds what a run left
    // (and says nothing when there is nothing).
    std::string out;
    if (!run_cleanup_helper(run, run.helper.restore_undo(volume), "Restore Check", volume, &out)) {
      spdlog::error("Volume '{}' could not be checked for a restore an earlier run left unfinished.", volume);
      return false;
    }
    if (out.find("finished:") != std::string::npos) {
      spdlog::warn("Volume '{}' held a restore that an earlier run left unfinished; its clean-up was finished.",
                   volume);
    } else if (out.find("undone:") != std::string::npos) {
      spdlog::warn("Volume '{}' held a restore that an earlier run left unfinished; it was put back as it was "
                   "before that restore.",
                   volume);
    }
    return true;
  }
  const auto folder = engine::local_volume_folder(run.docker_client, archive::volume_of(volume));
  if (!folder) {
    return true;
  }
  bool unfinished = false;
  std::error_code error;
  for (std::filesystem::directory_iterator it(*folder, error), end; !error && it != end; it.increment(error)) {
    unfinished = unfinished || it->path().filename().string().starts_with(archive::RESTORE_STATE);
  }
  if (!unfinished) {
    return true;
  }
  spdlog::warn("Volume '{}' holds a restore that an earlier run left unfinished; it is put right first.", volume);
  return undo_restore(run, volume) != Undo::failed;
}

bool restore_volumes(const Run& run)
{
  const auto applications = run.store().applications();
  const terminal::Selection value_in_app = terminal::choose_many(
      "Select Applications", "Choose one or more applications:", terminal::make_selection_list(applications));
  if (value_in_app.empty()) {
    return true;
  }
  // "[Select ALL]" names no folder: the first chosen application folder is the one.
  const auto chosen = std::find_if(value_in_app.begin(), value_in_app.end(),
                                   [](const auto& v) { return v != terminal::ALL_VALUE; });
  if (chosen == value_in_app.end()) {
    spdlog::error("Choose one application folder; [Select ALL] names none.");
    return false;
  }
  const std::string application = *chosen;
  if (!archive::valid_name(application)) {
    spdlog::error("'{}' is not a valid application name; nothing was restored.", application);
    return false;
  }
  const auto folders = run.store().volume_folders(application);
  const terminal::Selection value_in = terminal::choose_many("Select volumes", "Choose one or more volumes:",
                                                             terminal::make_selection_list(folders));
  std::vector<Outcome> outcomes;
  for (const auto& folder : terminal::resolve_selection(value_in, [&] { return folders; })) {
    interrupt::check(); // nothing new is stopped after an interrupt
    outcomes.push_back(journaled(run, "restore", application, folder,
                                 [&] { return restore_one_volume(run, application, folder, Answers{}); }));
  }
  return print_summary(outcomes);
}

bool restore_volume(const Run& run, const std::string& volume, const Answers& answers)
{
  const std::string application = answers.from ? *answers.from : archive::volume_stack_folder(volume);
  if (!archive::valid_name(application)) {
    spdlog::error("'{}' is not a valid application name; nothing was restored.", printable(application));
    return false;
  }
  return print_summary(
      {journaled(run, "restore", application, volume, [&] { return restore_one_volume(run, application, volume, answers); })});
}

bool restore_stacks(const Run& run, const std::vector<std::string>& stacks, const Answers& answers)
{
  std::string current;                         // the stack whose source is chosen
  StackSource source;
  std::map<std::string, CheckedArchive> archives; // volume to its checked archive, per stack
  bool merge = answers.merge;
  StackSteps steps;
  steps.action = "restore";
  steps.heading = "Restoring up stack: ";
  // An archive of the chosen backup that cannot be used refuses the stack: volumes from
  // different points in time would make a state that never was.
  std::set<std::string> refused;
  steps.refused = [&](const std::string& stack) { return refused.count(stack) > 0; };
  // The point in time is chosen once per stack, before its first volume is looked at; a
  // volume kept copy by copy (one per node) is restored copy by copy, each on its node.
  steps.items = [&](const std::string& stack, const std::string& volume) {
    if (stack != current) {
      current = stack;
      archives.clear();
      run.helper.check_image(); // a helper that cannot run would read as a damaged archive
      source = choose_source(run, stack, answers);
    }
    return source_items(run, stack, volume, source);
  };
  steps.check = [&](const std::string& stack, const std::string& volume) -> std::optional<Outcome> {
    if (const auto why = unreachable(run, volume)) {
      // Restoring the stack's other volumes alone would make a state that never was.
      spdlog::error("Volume '{}' cannot be restored: {}.", volume, *why);
      refused.insert(stack);
      return skipped(volume, "out of reach: " + *why);
    }
    bool refuses = false;
    auto found = stack_archive(run, stack, volume, source, answers, refuses);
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
    std::vector<VolumeStep> plan;
    for (const auto& volume : volumes) {
      const CheckedArchive& checked = archives.at(volume);
      plan.push_back({volume, restore_step(checked.path, checked.facts, mode) + "; " +
                                  restore_way(checked.facts, mode, checked.exists, run.settings.restore_ahead)});
    }
    const std::string subject =
        "stack '" + stack + "'" + (source.run ? " from the backup run of " + time_text(source.run->time) : "");
    const std::string text = print_plan(run, subject, services, plan, run.store().root() + stack);
    const auto go = restore_go_ahead(answers, "Restore " + stack, text,
                                     "Stop the services of stack '" + stack + "' and restore its volumes from these "
                                     "archives?");
    merge = go.value_or(false);
    return go.has_value();
  };
  // Each volume's archive unpacked beside its data while the stack still runs, where there is
  // room; what is not swapped in by the end is removed.
  AheadRestores ahead(run);
  steps.before_stop = [&](const std::string& stack, const std::vector<std::string>& volumes) {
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
  steps.work = [&](const std::string&, const std::string& volume, ServiceGuard& guard) {
    return restore_stack_volume(run, guard, volume, archives.at(volume).path, merge, ahead.take(volume));
  };
  steps.end = [&](const std::string&, const std::vector<Outcome>&) { ahead.settle_all(); };
  return for_each_stopped_stack(run, stacks, steps);
}

} // namespace ostrell::flows
