#include "flows/backup_staging.hpp"

#include "archive/runner.hpp"
#include "host/scripts.hpp"
#include "host/xattrs.hpp"
#include "engine/inventory.hpp"
#include "engine/volumes.hpp"
#include "flows/helper_run.hpp"
#include "terminal/tty.hpp"
#include "util/errors.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <set>
#include <sstream>

namespace ostrell::flows {

using terminal::say;

namespace {

// The volume and the reason of a helper's line "{prefix}{volume}: {reason}".
std::optional<std::pair<std::string, std::string>> reason_line(const std::string& line, std::string_view prefix)
{
  if (!line.starts_with(prefix)) {
    return std::nullopt;
  }
  const auto colon = line.find(": ", prefix.size());
  if (colon == std::string::npos) {
    return std::nullopt;
  }
  return std::pair{line.substr(prefix.size(), colon - prefix.size()), line.substr(colon + 2)};
}

// The key of the staging folder of `volume`'s node in Staging::folders.
std::string node_key(const Run& run, const std::string& volume)
{
  const auto node = run.site(volume).node;
  return node ? node->id : "";
}

// The folder whose growth a live line shows: this node's (another node's is out of sight).
std::string watched(const host::StagingFolder& folder)
{
  return folder.host().node() ? "" : folder.path();
}

// Makes and measures the run's staging folder on each node that holds some of `volumes`,
// before the stop; a node where that fails has its volumes compressed directly.
void open_folders(const Run& run, const std::vector<std::string>& volumes, Staging& staging)
{
  std::map<std::string, std::vector<std::string>> by_node;
  for (const auto& volume : volumes) {
    by_node[node_key(run, volume)].push_back(volume);
  }
  for (const auto& [key, group] : by_node) {
    const host::Site& site = run.site(group.front());
    try {
      // This node's volumes are measured as this host sees them (volume_usage()).
      staging.folders.emplace(key, host::StagingFolder::open(site.host(), run.helper, run.id, run.settings.staging_dir,
                                                             site.elsewhere() ? group : std::vector<std::string>{}));
    } catch (const Interrupted&) {
      throw;
    } catch (const Error& e) {
      for (const auto& volume : group) {
        staging.direct[volume] = e.what();
      }
    }
  }
}

// Runs one staging copy of `chosen` (all on the node of the folder `key`) into that folder and
// records the whole copies; a volume whose copy is not whole is left to the direct backup.
void stage_group(const Run& run, const std::vector<std::string>& chosen, const std::string& key,
                 const std::map<std::string, archive::NewArchive>& archives, Staging& staging)
{
  const host::StagingFolder& folder = staging.folders.at(key);
  std::string names;
  std::uintmax_t bytes = 0;
  for (const auto& volume : chosen) {
    names += (names.empty() ? "" : ", ") + volume;
    bytes += staging.chosen[volume];
  }
  std::string out;
  try {
    run_helper(run, run.helper.stage(chosen, folder.path(), staging.running, staging.excluded), "Volume Copy", names,
               {.folder = watched(folder), .total = bytes, .output = &out, .on_node = folder.host().node()});
  } catch (const Interrupted&) {
    throw;
  } catch (const Error& e) {
    say(fmt::format("Error during the copy of the stack's volumes: {}", e.what()));
  }
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (const auto reason = reason_line(line, "copied whole ")) {
      say(fmt::format("The copy of volume '{}' made ahead of the stop is not used; it is copied whole {}: {}.",
                      reason->first, while_stopped(staging, reason->first), reason->second));
    }
  }
  const auto whole = host::staged_names(out);
  for (const auto& volume : chosen) {
    const std::string tar = volume + ".tar";
    if (std::find(whole.begin(), whole.end(), volume) != whole.end()) {
      staging.copies.emplace(volume, Staged{archives.at(volume), key, tar, staging.chosen[volume]});
    } else {
      folder.remove(tar);
      staging.direct[volume] = "its copy to the staging folder failed";
    }
  }
}

// The chosen volumes of `volumes` that are there, by the key of their node's folder.
std::map<std::string, std::vector<std::string>> staging_groups(const Run& run, const std::vector<std::string>& volumes,
                                                               const Staging& staging)
{
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& volume : volumes) {
    // A missing volume is not mounted: the helper would create it empty.
    if (staging.chosen.count(volume) && !staging.direct.count(volume) && volume_known(run, volume)) {
      groups[node_key(run, volume)].push_back(volume);
    }
  }
  return groups;
}

// A WARNING naming `volume` when this host sees trusted.* extended attributes in it: no helper
// reads them (that needs CAP_SYS_ADMIN, which a helper is not given), so its archive lacks them.
// Another node's volume is out of this host's sight.
void warn_of_unreadable_attributes(const Run& run, const std::string& volume)
{
  if (run.site(volume).elsewhere()) {
    return;
  }
  const auto folder = engine::local_volume_folder(run.docker_client, archive::volume_of(volume));
  if (const auto first = folder ? host::first_trusted_xattr(*folder) : std::nullopt) {
    spdlog::warn("Volume '{}' holds trusted.* extended attributes (the first on {}), which the helpers cannot read "
                 "(they run without CAP_SYS_ADMIN): its archive is without them.",
                 volume, *first);
  }
}

} // namespace

bool volume_known(const Run& run, const std::string& volume)
{
  // The engine, not the host's volume folder: a volume with driver options keeps its data elsewhere.
  return run.site(volume).elsewhere() || engine::volume_exists(run.docker_client, archive::volume_of(volume));
}

// Chooses, before the stop, which of the stack's volumes are staged: those whose copy the
// staging folder of their node holds with room to spare, in order. Returns each volume's plan step.
// A dry run makes no folder: it measures this node's staging root here, and no other node.
std::vector<VolumeStep> choose_staged(const Run& run, const std::string& stack, const std::vector<std::string>& volumes,
                                      Staging& staging, bool dry_run)
{
  const std::string& root = run.settings.staging_dir;
  if (!root.empty() && !dry_run) {
    open_folders(run, volumes, staging);
  }
  std::map<std::string, std::uintmax_t> reserved; // per node id ("" for this node)
  std::vector<VolumeStep> plan;
  for (const auto& volume : volumes) {
    warn_of_unreadable_attributes(run, volume);
    VolumeStep step{volume, "a new " + run.helper.ending(archive::TAR_GZ) + " in " +
                                run.store().volume_folder(stack, volume)};
    const auto node = run.site(volume).node;
    const std::string direct = node ? " and compressed there while the services are stopped"
                                    : ", compressed while the services are stopped";
    if (node) {
      step.action += ", read on node " + engine::display_name(*node);
    }
    if (root.empty()) {
      step.action += node ? direct : std::string();
      // The room its files take (a hole none), as the sparse-aware tar holds them.
      const auto usage = volume_usage(run, volume);
      step.size = size_text(usage ? std::optional(usage->disk) : std::nullopt);
      plan.push_back(std::move(step));
      continue;
    }
    const std::string key = node ? node->id : "";
    const auto found = staging.folders.find(key);
    const host::StagingFolder* folder = found == staging.folders.end() ? nullptr : &found->second;
    auto usage = folder ? folder->usage(volume) : std::nullopt;
    usage = usage ? usage : volume_usage(run, volume); // measured once, for the plan and the choice
    step.size = size_text(usage ? std::optional(usage->disk) : std::nullopt);
    if (node && dry_run) {
      step.action += ", copied to " + root + " there when it has room (measured then), else compressed there while "
                     "the services are stopped";
      plan.push_back(std::move(step));
      continue;
    }
    if (!folder && !dry_run) {
      step.action += direct; // its reason is in `direct`
      plan.push_back(std::move(step));
      continue;
    }
    const auto needed = usage ? std::optional(host::tar_bytes(usage->disk, usage->entries)) : std::nullopt;
    const auto choice = host::choose_staging(needed, folder ? folder->space() : host::disk_space(root), reserved[key],
                                             folder ? folder->where() : root);
    if (choice.stage) {
      staging.chosen[volume] = *needed;
      reserved[key] += host::staging_reserve(*needed);
      step.action += ", copied to " + (node ? folder->path() + " there" : root) +
                     " while the services run, its change while they are stopped, and compressed " +
                     (node ? "there " : "") + "once they are back";
    } else {
      staging.direct[volume] = choice.reason;
      step.action += direct;
    }
    plan.push_back(std::move(step));
  }
  return plan;
}

std::string while_stopped(const Staging& staging, const std::string& volume)
{
  return staging.live.count(archive::volume_of(volume))
             ? "after the stop, while a service that mounts it keeps running"
             : "while the services are stopped";
}

void note_volumes(const Run& run, const std::vector<ServiceOptions>& options, const std::vector<ServiceScale>& stopped,
                  Staging& staging, std::vector<VolumeStep>& plan)
{
  std::set<std::string> down;
  for (const auto& [service, scale] : stopped) {
    down.insert(service);
  }
  engine::VolumeServices mounts;
  try {
    mounts = engine::get_volume_services(run.docker_client);
  } catch (const Interrupted&) {
    throw;
  } catch (const Error& e) {
    spdlog::warn("The services that mount the stack's volumes are not known ({}); no path of them is left out.",
                 e.what());
  }
  for (auto& step : plan) {
    const std::string volume = archive::volume_of(step.volume);
    const auto found = mounts.find(volume);
    const std::vector<std::string> none;
    const auto& services = found == mounts.end() ? none : found->second;
    if (std::any_of(services.begin(), services.end(), [&](const std::string& s) { return !down.count(s); })) {
      staging.live.insert(volume);
    }
    std::vector<std::string> paths;
    for (const auto& option : options) {
      if (std::find(services.begin(), services.end(), option.service) == services.end()) {
        continue;
      }
      for (const auto& path : option.backup_exclude) {
        if (std::find(paths.begin(), paths.end(), path) == paths.end()) {
          paths.push_back(path);
        }
      }
    }
    if (!paths.empty()) {
      staging.excluded[volume] = paths;
    }
    if (staging.live.count(volume)) {
      for (const std::string stopped_words : {"its change while they are stopped", "while the services are stopped"}) {
        for (auto at = step.action.find(stopped_words); at != std::string::npos;
             at = step.action.find(stopped_words, at + 1)) {
          step.action.replace(at, stopped_words.size(),
                              stopped_words.starts_with("its") ? "its change after the stop"
                                                               : "after the stop");
        }
      }
      step.action += " (a service that mounts it keeps running)";
    }
    if (!paths.empty()) {
      std::string list;
      for (const auto& path : paths) {
        list += (list.empty() ? "" : ", ") + printable(path);
      }
      step.action += fmt::format("; left out ({}): {}", BACKUP_EXCLUDE_LABEL, list);
    }
  }
}

void note_running(const Run& run, const std::vector<ServiceScale>& stopped, Staging& staging)
{
  if (staging.chosen.empty()) {
    return;
  }
  std::set<std::string> down;
  for (const auto& [service, scale] : stopped) {
    down.insert(service);
  }
  std::optional<engine::VolumeServices> mounts;
  try {
    mounts = engine::get_volume_services(run.docker_client);
  } catch (const Interrupted&) {
    throw;
  } catch (const Error& e) {
    spdlog::debug("The services that mount the staged volumes are not known ({}); each is copied as one that a "
                  "running service writes to.",
                  e.what());
  }
  for (const auto& [volume, bytes] : staging.chosen) {
    if (!mounts) {
      staging.running.insert(volume);
      continue;
    }
    const auto found = mounts->find(archive::volume_of(volume));
    if (found != mounts->end() && std::any_of(found->second.begin(), found->second.end(),
                                              [&down](const std::string& service) { return !down.count(service); })) {
      staging.running.insert(volume);
    }
  }
}

// Copies the chosen volumes of a stopped stack to their staging folders, one helper per node
// (one container start, not one per volume); the archives are written once the services are
// back (compress_staged).
void copy_ahead(const Run& run, const std::vector<std::string>& volumes, Staging& staging)
{
  for (const auto& [key, chosen] : staging_groups(run, volumes, staging)) {
    const host::StagingFolder& folder = staging.folders.at(key);
    std::string names;
    std::uintmax_t bytes = 0;
    for (const auto& volume : chosen) {
      names += (names.empty() ? "" : ", ") + volume;
      bytes += staging.chosen[volume];
    }
    say(fmt::format("Copying {} while the services still run...", names));
    std::string out;
    try {
      run_helper(run, run.helper.precopy(chosen, folder.path(), staging.excluded), "Volume Copy Ahead", names,
                 {.folder = watched(folder), .total = bytes, .output = &out, .on_node = folder.host().node()});
    } catch (const Interrupted&) {
      throw;
    } catch (const Error& e) {
      say(fmt::format("Error during the copy of the stack's volumes ahead of the stop: {}", e.what()));
    }
    std::istringstream lines(out);
    std::set<std::string> said; // the volumes whose reason was given
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("copied ahead ")) {
        staging.ahead.insert(line.substr(13));
      } else if (const auto reason = reason_line(line, "not copied ahead ")) {
        say(fmt::format("Volume '{}' could not be copied ahead of the stop; it is copied whole {}: {}.", reason->first,
                        while_stopped(staging, reason->first), reason->second));
        said.insert(reason->first);
      }
    }
    for (const auto& volume : chosen) {
      if (!staging.ahead.count(volume) && !said.count(volume)) {
        say(fmt::format("Volume '{}' could not be copied ahead of the stop; it is copied whole {}.", volume,
                        while_stopped(staging, volume)));
      }
    }
  }
}

void stage_volumes(const Run& run, const std::string& stack, const std::vector<std::string>& volumes,
                   Staging& staging)
{
  for (const auto& [key, chosen] : staging_groups(run, volumes, staging)) {
    std::map<std::string, archive::NewArchive> archives;
    for (const auto& volume : chosen) {
      archives.emplace(volume, run.store().create(stack, volume, run.helper.ending(archive::TAR_GZ)));
    }
    stage_group(run, chosen, key, archives, staging);
  }
}

// Compresses a staged copy into its archive and reads it back (one helper, on the copy's
// node), then names it; a copy on this node is removed whatever the outcome (one on another
// node goes with its folder).
Outcome compress_staged(const Run& run, const std::string& volume, const Staged& staged, const Staging& staging,
                        std::map<std::string, std::string>& written)
{
  const bool pigz = run.helper.has_pigz();
  const host::StagingFolder& folder = staging.folders.at(staged.node);
  const auto drop_copy = [&] {
    folder.remove(staged.tar);
    for (const char* suffix : host::COPY_FILES) {
      folder.remove(staged.tar + suffix);
    }
  };
  bool ok = false;
  try {
    run.store().claim(staged.archive);
    ok = run_helper(run, run.helper.compress(folder.path(), staged.tar, staged.archive, pigz), "Volume Backup", volume,
                    {.folder = staged.archive.folder, .reader = pigz ? "pigz" : "gzip", .total = staged.bytes});
  } catch (const Interrupted&) {
    drop_copy();
    run.store().discard(staged.archive);
    throw;
  } catch (const Error& e) {
    say(fmt::format("Error during backup of volume '{}': {}", volume, e.what()));
  }
  drop_copy();
  const auto committed = run.store().commit(staged.archive, ok);
  if (committed.ok) {
    written[volume] = staged.archive.path;
  }
  return {volume, committed.ok, committed.detail, std::nullopt, committed.bytes};
}

std::optional<host::StagingFolder> zip_folder(const Run& run, const std::string& volume)
{
  const std::string& root = run.settings.staging_dir;
  if (root.empty()) {
    spdlog::info("Staging is off: zip's temporary file is written inside the helper container.");
    return std::nullopt;
  }
  try {
    const host::Site& site = run.site(volume);
    auto folder = host::StagingFolder::open(site.host(), run.helper, run.id, root,
                                            site.elsewhere() ? std::vector<std::string>{volume}
                                                             : std::vector<std::string>{});
    // The zip holds at most the bytes of the volume's files (holes written out).
    auto usage = folder.usage(volume);
    usage = usage ? usage : volume_usage(run, volume);
    const auto choice = host::choose_staging(usage ? std::optional(usage->bytes) : std::nullopt, folder.space(), 0,
                                             folder.where());
    if (!choice.stage) {
      spdlog::info("zip's temporary file is written inside the helper container, not in the staging folder, because "
                   "{}.",
                   choice.reason);
      return std::nullopt; // the folder goes
    }
    return folder;
  } catch (const Interrupted&) {
    throw;
  } catch (const Error& e) {
    spdlog::warn("{}; zip's temporary file is written inside the helper container.", e.what());
    return std::nullopt;
  }
}

} // namespace ostrell::flows
