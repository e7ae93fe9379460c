#include "flows/restore.hpp"

#include "archive/catalog.hpp"
#include "host/scripts.hpp"
#include "archive/store.hpp"
#include "engine/inventory.hpp"
#include "engine/placement.hpp"
#include "engine/volumes.hpp"
#include "flows/helper_run.hpp"
#include "flows/reach.hpp"
#include "flows/restore_ahead.hpp"
#include "flows/restore_check.hpp"
#include "flows/restore_into.hpp"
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

namespace ostrell::flows {

using terminal::say;

namespace {

// The archive a volume restore takes: the command line's file, the operator's choice among the
// folder's archives (newest first; an empty plain line takes the newest), or the newest.
std::optional<std::string> chosen_archive(const Run& run, const std::string& application, const std::string& folder,
                                          const Answers& answers)
{
  const std::string directory = run.archives().volume_folder(application, folder);
  // Both kinds: the stack backup's .tar.gz and the volume backup's password .zip, either also encrypted (.age).
  std::vector<archive::StoredArchive> archives = archive::archives_in(run.archives(), application, folder);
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
    run.swarm->place(volume, *node);
    placed = true;
    elsewhere = *node != run.id.node;
  }
  return std::nullopt;
}

// One volume on its way through a volume restore: its archive, where the volume is, and what
// the checks before anything stops found.
struct VolumeRestore {
  const Run& run;
  const std::string& application;
  const std::string& folder;
  const Answers& answers;
  std::string archive;                 // the archive's full host path
  std::string volume;                  // the volume it restores
  bool placed = false;                 // on no node: made where the command line or the operator said
  bool exists = false;                 // the volume is there (on its node) before the restore
  ArchiveFacts facts;                  // what the check helper found in the archive
  std::vector<std::string> related;    // the services that use it, which the restore stops
  std::vector<ServiceOptions> options; // their labels, checked before anything stops
  bool merge = false;                  // unpacked over what the volume holds
  std::vector<std::string> exclude;    // the paths its backup left out, left in the volume as they are
};

// The archive the restore takes and the volume it names, which must still be there; the
// outcome that ends the restore, or nothing when it goes on.
std::optional<Outcome> find_archive(VolumeRestore& pass)
{
  const Run& run = pass.run;
  const std::string& folder = pass.folder;
  if (!archive::valid_item_name(folder)) {
    spdlog::error("'{}' is not a valid volume name; it was skipped.", printable(folder));
    return skipped(printable(folder), "not a valid volume name");
  }
  const auto full_host_path = chosen_archive(run, pass.application, folder, pass.answers);
  if (!full_host_path) {
    const std::string directory = run.archives().volume_folder(pass.application, folder);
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
  pass.archive = *full_host_path;
  pass.volume = *volume;
  return std::nullopt;
}

// The node the volume is restored on (see settle_node()), and that it can be reached there;
// the outcome that ends the restore, or nothing when it goes on.
std::optional<Outcome> settle_place(VolumeRestore& pass)
{
  const Run& run = pass.run;
  const std::string& volume = pass.volume;
  bool elsewhere = false; // placed on another node
  if (auto ended = settle_node(run, volume, pass.answers, pass.placed, elsewhere)) {
    return std::move(*ended);
  }
  if (!pass.placed) {
    if (const auto why = unreachable(run, volume)) {
      spdlog::error("Volume '{}' was not restored: {}.", volume, *why);
      return skipped(volume, "out of reach: " + *why);
    }
  } else if (elsewhere) {
    if (const auto why = run.swarm->job_host(*run.site(volume).node).refusal()) {
      spdlog::error("Volume '{}' was not restored: {}.", volume, *why);
      return skipped(volume, "node refused: " + *why);
    }
  }
  return std::nullopt;
}

// The checks before anything stops: the archive, the restore's refusals, and the labels of the
// volume's services. The outcome that ends the restore, or nothing when it goes on.
std::optional<Outcome> check_before_stop(VolumeRestore& pass)
{
  const Run& run = pass.run;
  const std::string& volume = pass.volume;
  run.helper.check_image(); // a helper that cannot run would read as a damaged archive
  // A volume on another node is looked for there: this engine cannot see it. One placed by
  // choice is on no node.
  pass.exists = !pass.placed && run.swarm->present(volume);
  // An archive of a stack backup's run is checked against what its manifest says of it too.
  const auto facts = check_archive(run, volume, pass.archive, pass.exists,
                                   archive::listed_checksum(run.archives(), pass.application, pass.archive));
  if (!facts) {
    return skipped(volume, "archive refused: " + pass.archive);
  }
  pass.facts = *facts;
  pass.exclude = archive::listed_exclusions(run.archives(), pass.application, pass.archive);
  const auto mounts = engine::get_volume_services(run.docker_client);
  const auto found = mounts.find(archive::volume_of(volume));
  pass.related = found == mounts.end() ? std::vector<std::string>{} : found->second;
  try {
    pass.options = service_options(run.docker_client, pass.related);
  } catch (const Interrupted&) {
    throw;
  } catch (const Error& e) {
    spdlog::error("Volume '{}' was not restored: {}.", volume, e.what());
    return skipped(volume, "a label of its services is in error");
  }
  for (auto& option : pass.options) {
    option.exclude = false; // a volume named here is restored: that label chooses for stack runs
  }
  pass.related = stopped_services(pass.options, Work::restore); // every one of them, by the one rule
  if (const auto refusal = restore_refusal(run, volume, pass.facts, pass.related)) {
    spdlog::error("Volume '{}' was not restored: {}.", volume, *refusal);
    return skipped(volume, *refusal);
  }
  return std::nullopt;
}

// The plan and the go-ahead, which on a full-screen dialog also chooses between merge and
// replace; the outcome of a volume left as it is, or nothing when the restore goes on.
std::optional<Outcome> plan_and_go_ahead(VolumeRestore& pass)
{
  const Run& run = pass.run;
  const Answers& answers = pass.answers;
  const std::string& volume = pass.volume;
  std::vector<ServiceScale> scales;
  for (const auto& service : pass.related) {
    scales.emplace_back(service, engine::get_service_scale(run.docker_client, service));
  }
  const bool dialog = terminal::full_screen_dialogs();
  const std::optional<bool> mode = answers.yes || !answers.from_menu || !dialog ? std::optional(answers.merge)
                                                                                 : std::nullopt;
  const std::string plan =
      print_plan(run, "volume '" + volume + "'", scales,
                 {{volume, restore_step(pass.archive, pass.facts, mode) +
                               (pass.related.empty()
                                    ? ""
                                    : "; " + restore_way(pass.facts, mode, pass.exists, run.settings.restore_ahead)) +
                               kept_words(pass.exclude)}},
                 run.archives().volume_folder(pass.application, pass.folder));
  pass.merge = answers.merge;
  if (!answers.yes && dialog) {
    const auto go = restore_go_ahead(answers, "Restore " + volume, plan,
                                     "Stop the services that use volume '" + volume +
                                         "' and restore it from this archive?");
    if (!go) {
      say(fmt::format("Volume '{}' was left as it is.", volume));
      return Outcome{volume, true, "skipped: not confirmed"};
    }
    pass.merge = *go;
  } else if (!answers.yes) {
    const auto answer = terminal::read_line(fmt::format(
        "Are you sure you want to restore volume '{}' from backup file '{}'?This will overwrite existing data in the "
        "volume. Press Enter to continue or Ctrl+C to abort.",
        volume, pass.archive));
    if (!answer) {
      throw Error(fmt::format("the restore of volume '{}' was not confirmed: the input ended", volume));
    }
    const auto first = answer->find_first_not_of(" \t");
    if (first != std::string::npos && (answer->at(first) == 'n' || answer->at(first) == 'N')) {
      say(fmt::format("Volume '{}' was left as it is.", volume));
      return Outcome{volume, true, "skipped: not confirmed"};
    }
  }
  return std::nullopt;
}

// The restore itself: the volume made when it is not there, the archive unpacked ahead when it
// can be, the services stopped, the data put in place, the services started again and the
// hooks after the restore run.
Outcome stop_and_restore(const VolumeRestore& pass)
{
  const Run& run = pass.run;
  const std::string& volume = pass.volume;
  if (!pass.exists && run.site(volume).elsewhere()) {
    // The restore's job mounts it there, which makes it.
    spdlog::warn("Volume '{}' does not exist. Creating it now on node {}.", volume, run.site(volume).where);
  } else if (!pass.exists) {
    spdlog::warn("Volume '{}' does not exist. Creating it now.", volume);
    engine::create_volume(run.docker_client, archive::volume_of(volume));
  }
  // Unpacked beside the data while the services run, when the volume has the room; put in
  // place once they are stopped.
  AheadRestores ahead(run);
  if (!pass.related.empty()) {
    if (const auto why = unpacked_while_stopped(pass.facts, pass.exists, run.settings.restore_ahead)) {
      say(fmt::format("Volume '{}' is unpacked while its services are stopped: {}.", volume, *why));
    } else {
      ahead.unpack(volume, pass.archive);
    }
  }
  // Extracting under a running service would corrupt what it has open: stop it first.
  ServiceGuard guard(run);
  if (!pass.related.empty()) {
    say("Stopping related services...");
    guard.locate({volume});
    stop_services_together(run, guard, pass.related);
  }
  spdlog::info("Starting restore for volume '{}' from file '{}'", volume, pass.archive);
  const auto taken = ahead.take(volume);
  const auto [ok, detail] =
      restore_into(run, guard, volume, pass.archive, pass.merge, pass.related, {taken, taken.has_value(), false, pass.exclude});
  if (!pass.related.empty()) {
    say("Starting related services...");
  }
  guard.restart();
  ahead.settle_all();
  // The hooks once the services run again, as after a stack restore.
  const bool hooks_ok = run_hooks(run, pass.options, RESTORE_POST_LABEL, false).empty();
  return {volume, ok && hooks_ok, hooks_ok ? detail : detail + " (a hook after the restore failed)"};
}

Outcome restore_one_volume(const Run& run, const std::string& application, const std::string& folder,
                           const Answers& answers)
{
  VolumeRestore pass{run, application, folder, answers, {}, {}, false, false, {}, {}, {}, false, {}};
  if (auto ended = find_archive(pass)) {
    return std::move(*ended);
  }
  if (auto ended = settle_place(pass)) {
    return std::move(*ended);
  }
  if (auto ended = check_before_stop(pass)) {
    return std::move(*ended);
  }
  if (auto ended = plan_and_go_ahead(pass)) {
    return std::move(*ended);
  }
  return stop_and_restore(pass);
}

} // namespace

bool restore_volumes(const Run& run)
{
  const auto applications = run.archives().applications();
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
  const auto folders = run.archives().volume_folders(application);
  const terminal::Selection value_in = terminal::choose_many("Select volumes", "Choose one or more volumes:",
                                                             terminal::make_selection_list(folders));
  std::vector<Outcome> outcomes;
  for (const auto& folder : terminal::resolve_selection(value_in, [&] { return folders; })) {
    interrupt::check_before_work(); // nothing new is stopped after an interrupt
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

} // namespace ostrell::flows
