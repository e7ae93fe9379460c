/*
 * Drives the interactive mode: main asks for an action, opens the dialog that action needs and
 * hands the chosen names to a backup or restore flow, whose result becomes the exit status. The
 * dialogs build their entries from the engine's listings and, for stack restores, from the backup
 * store or a remote. Entries pair a value, which the flows get, with a label, which the user sees.
 * The volume helpers share one name filter, so the dialogs and "[Select ALL]" leave out the same
 * volumes.
 */
#include "menu.hpp"

#include "archive/catalog.hpp"
#include "engine/placement.hpp"
#include "engine/stacks.hpp"
#include "engine/volumes.hpp"
#include "flows/backup.hpp"
#include "flows/restore.hpp"
#include "flows/restore_stack.hpp"
#include "remote_copies.hpp"
#include "terminal/dialog.hpp"
#include "terminal/tty.hpp"
#include "util/interrupt.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <regex>

namespace ostrell {

namespace {

using terminal::Selection;

// The stacks the application dialog names: the listing's names for "[Select ALL]".
std::vector<std::string> application_dialog(const Run& run)
{
  // This listing fills the dialog; resolve_selection is given a callback that lists the stacks
  // afresh, rather than this copy.
  const auto stacks = engine::get_stack_names(run.docker_client);
  const Selection chosen = terminal::choose_many("Select Applications", "Choose one or more applications:",
                                                 terminal::make_selection_list(stacks));
  return terminal::resolve_selection(chosen, [&] { return engine::get_stack_names(run.docker_client); });
}

// The stacks the stack restore's dialog names: deployed ones, and the store's that are not, whose
// volumes the restore makes; "[Select ALL]" takes the deployed ones alone (a stack that is not
// deployed is made again only when it is ticked).
std::vector<std::string> restore_application_dialog(const Run& run)
{
  const auto stacks = engine::get_stack_names(run.docker_client);
  std::vector<std::string> backed_up;
  for (const auto& folder : run.store().applications()) {
    // The name is checked before the store is asked for its runs, so a folder that cannot be a
    // stack's is passed over. A folder without a backup run is not offered either.
    if (archive::valid_name(folder) && !archive::backup_runs(run.store(), folder, true).empty()) {
      backed_up.push_back(folder);
    }
  }
  const Selection chosen = terminal::choose_many("Select Applications", "Choose one or more applications:",
                                                 restore_stack_entries(stacks, backed_up));
  // The callback returns the engine's stacks and leaves out backed_up, which is what keeps
  // undeployed stacks out of "[Select ALL]".
  return terminal::resolve_selection(chosen, [&] { return engine::get_stack_names(run.docker_client); });
}

// Every visible volume of the engine's listing, for "[Select ALL]" in the volume dialog.
std::vector<std::string> all_volumes(const Run& run)
{
  const auto listing = engine::list_volumes_cli(run.docker_client);
  for (const auto& volume : listing) {
    spdlog::debug("Found volume: {}", volume);
  }
  return visible_volumes(listing);
}

// Asks for volumes in one of two ways: plain sorted names when the swarm has at most one member,
// or names labelled with their node's host when there are several. In both cases the flow gets
// bare volume names.
std::vector<std::string> volume_dialog(const Run& run)
{
  const auto members = engine::swarm_members(run.docker_client);
  // An empty member list takes this branch as well, since there are no other nodes to look at.
  if (members.size() <= 1) {
    const auto volumes = volume_dialog_items(engine::list_volume_names(run.docker_client));
    const Selection chosen = terminal::choose_many("Select Volumes", "Choose one or more volumes:",
                                                   terminal::make_selection_list(volumes));
    return terminal::resolve_selection(chosen, [&] { return all_volumes(run); });
  }
  // The engine lists this node's volumes alone: the others' are known by the tasks that mount them.
  std::string self_host = run.id.node.substr(0, 12);
  for (const auto& member : members) {
    if (member.id == run.id.node && !member.hostname.empty()) {
      self_host = member.hostname;
    }
  }
  // Until a member with this node's id and a hostname is found, self_host is the first 12
  // characters of the id, so the labels have something to show.
  const auto entries = node_volume_entries(engine::list_volume_names(run.docker_client), run.id.node, self_host,
                                           engine::list_node_volumes(run.docker_client));
  const Selection chosen = terminal::choose_many("Select Volumes", "Choose one or more volumes:", entries);
  return terminal::resolve_selection(chosen, [&] {
    auto all = all_volumes(run);
    // The fresh listing covers this node alone, so the other nodes' volumes are added from the
    // entries. The entry for "[Select ALL]" is no volume and is skipped; a name found on two nodes
    // is added once.
    for (const auto& entry : entries) {
      if (entry.value != terminal::ALL_VALUE && std::find(all.begin(), all.end(), entry.value) == all.end()) {
        all.push_back(entry.value);
      }
    }
    return all;
  });
}

// With remotes set, where a stack restore takes its archives from: the store (nothing) or a remote.
std::optional<remote::Remote> source_dialog(const Run& run)
{
  if (run.settings.remotes.empty()) {
    return std::nullopt;
  }
  // The empty value stands for the backup root. It comes back as nothing, which main takes as a
  // restore from the store.
  terminal::SelectionList entries{{"", "the backup root " + run.store().root()}};
  for (const auto& remote : run.settings.remotes) {
    entries.push_back({remote.text(), "remote " + remote::shown(remote)});
  }
  const auto chosen = terminal::choose_one("Restore From", "Restore the archives of:", entries, true);
  if (!chosen || chosen->empty()) {
    return std::nullopt;
  }
  return remote::resolve_remote(*chosen, run.settings.remotes, run.settings.rclone_environment);
}

// A stack restore from `remote`: the stacks it holds to choose from, the newest run of each copied below the backup
// root for the restore, and removed after it.
bool restore_from_remote(Run& run, const remote::Remote& remote)
{
  const auto stacks = remote_stacks(remote);
  const Selection chosen = terminal::choose_many("Select Applications", "Choose one or more applications of " +
                                                     remote::shown(remote) + ":",
                                                 terminal::make_selection_list(stacks));
  const auto names = terminal::resolve_selection(chosen, [&] { return stacks; });
  // With nothing chosen there is nothing to fetch; this counts as done and comes before any copy
  // is made.
  if (names.empty()) {
    return true;
  }
  // The copies belong to this function, while the run outlives it. The run may therefore use them
  // only until the function ends.
  const FetchedCopies copies(run.store(), to_label(run.id));
  terminal::say("Copying the archives to restore from remote " + remote::shown(remote) + "...");
  for (const auto& stack : names) {
    fetch_stack_run(remote, stack, std::nullopt, copies);
  }
  // From here the flow finds its archives in the fetched copies. Both ways out, the return and the
  // rethrow, reset this first, so that the run does not keep pointing at copies that have gone.
  run.fetched = copies.store();
  try {
    const bool done = flows::restore_stacks(run, names);
    run.fetched.reset();
    return done;
  } catch (...) {
    run.fetched.reset();
    throw;
  }
}

} // namespace

const terminal::SelectionList& actions()
{
  // The values must stay the same as the strings main compares with; the list is static because
  // callers get a reference to it.
  static const terminal::SelectionList list{
    {"backup_vol", "Backup a Docker volume"},
    {"backup_app", "Backup a Docker application"},
    {"restore_vol", "Restore a Docker volume"},
    {"restore_app", "Restore a Docker application"},
  };
  return list;
}

bool hash_pattern_matches(const std::string& name)
{
  // The first form must fill the whole name: 64 lowercase hex digits match, 63 or 65 do not. The
  // second needs only the beginning, so "runner-cache" matches and "my-runner-cache" does not;
  // that is why this searches instead of matching the whole name, with match_continuous holding
  // the search to the start.
  static const std::regex hash_pattern("^[0-9a-f]{64}$|^runner-");
  return std::regex_search(name, hash_pattern, std::regex_constants::match_continuous);
}

std::vector<std::string> visible_volumes(const std::vector<std::string>& names)
{
  std::vector<std::string> visible;
  std::copy_if(names.begin(), names.end(), std::back_inserter(visible),
               [](const std::string& name) { return !hash_pattern_matches(name); });
  return visible;
}

std::vector<std::string> volume_dialog_items(std::vector<std::string> names)
{
  // The names are taken by value, so the caller's list keeps its order. Uppercase sorts before
  // lowercase: "Web" comes before "app".
  std::sort(names.begin(), names.end());
  return visible_volumes(names);
}

terminal::SelectionList node_volume_entries(const std::vector<std::string>& listing, const std::string& self,
                                            const std::string& self_host,
                                            const std::vector<engine::NodeVolume>& elsewhere)
{
  std::vector<std::pair<std::string, std::string>> items; // name, host
  for (const auto& name : visible_volumes(listing)) {
    items.emplace_back(name, self_host);
  }
  for (const auto& found : elsewhere) {
    // This node's volumes are already in from the listing, so what its own tasks mount is skipped
    // here.
    if (found.node != self && !hash_pattern_matches(found.volume)) {
      items.emplace_back(found.volume, found.hostname);
    }
  }
  // unique drops only neighbours, so the sort has to come first. It compares name and host
  // together: "data" on two hosts keeps two entries, both valued "data", while the same pair found
  // twice becomes one.
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  terminal::SelectionList entries{{terminal::ALL_VALUE, terminal::ALL_LABEL}};
  for (const auto& [name, host] : items) {
    entries.push_back({name, name + " (" + host + ")"});
  }
  return entries;
}

terminal::SelectionList restore_stack_entries(const std::vector<std::string>& deployed,
                                              const std::vector<std::string>& backed_up)
{
  terminal::SelectionList entries = terminal::make_selection_list(deployed);
  for (const auto& stack : backed_up) {
    // A stack both deployed and backed up is already among the entries and is not listed twice.
    if (std::find(deployed.begin(), deployed.end(), stack) == deployed.end()) {
      entries.push_back({stack, stack + " (not deployed)"});
    }
  }
  return entries;
}

int main(Run& run)
{
  const auto selected_action = terminal::choose_one(std::string("Select one service - version: ") + VERSION,
                                                    "Choose a service:", actions());
  // Stays true when none of the four actions was chosen: no flow runs and the exit status is 0.
  bool done = true;
  if (selected_action == "backup_vol") {
    done = flows::backup_volumes(run, volume_dialog(run));
  } else if (selected_action == "backup_app") {
    done = flows::backup_stacks(run, application_dialog(run));
  } else if (selected_action == "restore_vol") {
    done = flows::restore_volumes(run);
  } else if (selected_action == "restore_app") {
    const auto source = source_dialog(run);
    // The store's application dialog opens only without a remote; restore_from_remote asks with
    // the remote's own stacks.
    done = source ? restore_from_remote(run, *source) : flows::restore_stacks(run, restore_application_dialog(run));
  }
  interrupt::check(); // an interrupt that came while services were being brought back
  spdlog::info("Operation complete.");
  return done ? 0 : 1;
}

} // namespace ostrell
