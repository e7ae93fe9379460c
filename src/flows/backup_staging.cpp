#include "flows/backup_staging.hpp"

#include "archive/runner.hpp"
#include "host/scripts.hpp"
#include "engine/volumes.hpp"
#include "flows/helper_run.hpp"
#include "terminal/tty.hpp"
#include "util/errors.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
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

// Makes and measures the run's staging folder on each other node that holds some of
// `volumes`, before the stop; a node where that fails has its volumes compressed directly.
void open_remote_staging(const Run& run, const std::vector<std::string>& volumes, Staging& staging)
{
  std::map<std::string, std::pair<engine::SwarmMember, std::vector<std::string>>> by_node;
  for (const auto& volume : volumes) {
    if (const auto node = run.site(volume).node) {
      auto& entry = by_node.try_emplace(node->id, *node, std::vector<std::string>{}).first->second;
      entry.second.push_back(volume);
    }
  }
  for (const auto& [id, entry] : by_node) {
    try {
      staging.remote.emplace(id, RemoteStaging::open(run, entry.first, run.settings.staging_dir, entry.second));
    } catch (const Interrupted&) {
      throw;
    } catch (const Error& e) {
      for (const auto& volume : entry.second) {
        staging.direct[volume] = e.what();
      }
    }
  }
}

// Runs one staging copy of `chosen` (all on this host, or all on `node`) into `folder` and
// records the whole copies; a volume whose copy is not whole is left to the direct backup.
void stage_group(const Run& run, const std::vector<std::string>& chosen, const std::string& folder,
                 const std::optional<engine::SwarmMember>& node, const std::map<std::string, archive::NewArchive>& archives,
                 Staging& staging)
{
  std::string names;
  std::uintmax_t bytes = 0;
  for (const auto& volume : chosen) {
    names += (names.empty() ? "" : ", ") + volume;
    bytes += staging.chosen[volume];
  }
  std::string out;
  try {
    run_helper(run, run.helper.stage(chosen, folder), "Volume Copy", names,
               {.folder = node ? "" : folder, .total = bytes, .output = &out, .on_node = node});
  } catch (const Interrupted&) {
    throw;
  } catch (const Error& e) {
    say(fmt::format("Error during the copy of the stack's volumes: {}", e.what()));
  }
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (const auto reason = reason_line(line, "copied whole ")) {
      say(fmt::format("The copy of volume '{}' made ahead of the stop is not used; it is copied whole while the "
                      "services are stopped: {}.",
                      reason->first, reason->second));
    }
  }
  const auto whole = staged_names(out);
  for (const auto& volume : chosen) {
    const std::string tar = volume + ".tar";
    if (std::find(whole.begin(), whole.end(), volume) != whole.end()) {
      std::uintmax_t size = staging.chosen[volume];
      if (!node) {
        std::error_code error;
        const auto real = std::filesystem::file_size(folder + "/" + tar, error);
        size = error ? size : real;
      }
      staging.copies.emplace(volume, Staged{archives.at(volume), folder, tar, size, !node});
    } else {
      if (!node) {
        staging.folder->remove(tar);
      }
      staging.direct[volume] = "its copy to the staging folder failed";
    }
  }
}

// Makes this host's staging folder of the run for `group` when it has none yet; false (the
// group's volumes then compressed directly) when it cannot be made.
bool open_local_folder(const Run& run, const std::vector<std::string>& group, Staging& staging)
{
  if (staging.folder) {
    return true;
  }
  try {
    staging.folder.emplace(archive::StagingFolder::create(run.settings.staging_dir, run.id));
    return true;
  } catch (const Error& e) {
    for (const auto& volume : group) {
      staging.direct[volume] = e.what();
    }
    return false;
  }
}

// The chosen volumes of `volumes` that are there, by node id ("" for this host).
std::map<std::string, std::vector<std::string>> staging_groups(const Run& run, const std::vector<std::string>& volumes,
                                                               const Staging& staging)
{
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& volume : volumes) {
    // A missing volume is not mounted: the helper would create it empty.
    if (staging.chosen.count(volume) && !staging.direct.count(volume) && volume_known(run, volume)) {
      const auto node = staging.node_of.find(volume);
      groups[node == staging.node_of.end() ? "" : node->second].push_back(volume);
    }
  }
  return groups;
}

} // namespace

bool volume_known(const Run& run, const std::string& volume)
{
  return run.site(volume).elsewhere() || engine::volume_exists(run.docker_client, archive::volume_of(volume));
}

// Chooses, before the stop, which of the stack's volumes are staged: those whose copy the
// staging folder of their node holds with room to spare, in order. Returns each volume's plan step.
// A dry run measures no other node (that makes a folder there).
std::vector<VolumeStep> choose_staged(const Run& run, const std::string& stack, const std::vector<std::string>& volumes,
                                      Staging& staging, bool dry_run)
{
  const std::string& root = run.settings.staging_dir;
  const auto space = root.empty() ? std::nullopt : archive::disk_space(root);
  if (!root.empty() && !dry_run) {
    open_remote_staging(run, volumes, staging);
  }
  std::map<std::string, std::uintmax_t> reserved; // per node id ("" for this host)
  std::vector<VolumeStep> plan;
  for (const auto& volume : volumes) {
    VolumeStep step{volume, "a new .tar.gz in " + run.store().volume_folder(stack, volume)};
    const auto node = run.site(volume).node;
    if (node) {
      step.action += ", read on node " + engine::display_name(*node);
    }
    if (root.empty()) {
      if (node) {
        step.action += " and compressed there while the services are stopped";
      }
      plan.push_back(std::move(step));
      continue;
    }
    std::optional<VolumeUsage> usage;
    std::optional<archive::DiskSpace> room = space;
    std::string where = root;
    const std::string key = node ? node->id : "";
    const auto remote = node ? staging.remote.find(node->id) : staging.remote.end();
    if (!node) {
      usage = volume_usage(run, volume); // measured once, for the plan and the choice
    } else if (remote != staging.remote.end()) {
      const auto measured = remote->second.probe().usage.find(volume);
      usage = measured == remote->second.probe().usage.end() ? std::nullopt : std::optional(measured->second);
      room = remote->second.probe().space;
      where = remote->second.where();
    }
    step.size = size_text(usage ? std::optional(usage->bytes) : std::nullopt);
    if (node && dry_run) {
      step.action += ", copied to " + root + " there when it has room (measured then), else compressed there while "
                     "the services are stopped";
      plan.push_back(std::move(step));
      continue;
    }
    if (node && remote == staging.remote.end()) {
      step.action += " and compressed there while the services are stopped"; // its reason is in `direct`
      plan.push_back(std::move(step));
      continue;
    }
    const auto needed = usage ? std::optional(archive::tar_bytes(usage->bytes, usage->entries)) : std::nullopt;
    const auto choice = archive::choose_staging(needed, room, reserved[key], where);
    if (choice.stage) {
      staging.chosen[volume] = *needed;
      reserved[key] += archive::staging_reserve(*needed);
      if (node) {
        staging.node_of[volume] = node->id;
        step.action += ", copied to " + remote->second.path() +
                       " there while the services run, its change while they are stopped, and compressed there once "
                       "they are back";
      } else {
        step.action += ", copied to " + root + " while the services run, its change while they are stopped, and "
                       "compressed once they are back";
      }
    } else {
      staging.direct[volume] = choice.reason;
      step.action += node ? " and compressed there while the services are stopped"
                          : ", compressed while the services are stopped";
    }
    plan.push_back(std::move(step));
  }
  return plan;
}

// Copies the chosen volumes of a stopped stack to their staging folders, one helper per node
// (one container start, not one per volume); the archives are written once the services are
// back (compress_staged).
void copy_ahead(const Run& run, const std::vector<std::string>& volumes, Staging& staging)
{
  auto groups = staging_groups(run, volumes, staging);
  if (groups.count("") && !open_local_folder(run, groups[""], staging)) {
    groups.erase("");
  }
  for (const auto& [node, chosen] : groups) {
    std::string names;
    std::uintmax_t bytes = 0;
    for (const auto& volume : chosen) {
      names += (names.empty() ? "" : ", ") + volume;
      bytes += staging.chosen[volume];
    }
    const std::string folder = node.empty() ? staging.folder->path() : staging.remote.at(node).path();
    const auto on_node = node.empty() ? std::nullopt : std::optional(staging.remote.at(node).node());
    say(fmt::format("Copying {} while the services still run...", names));
    std::string out;
    try {
      run_helper(run, run.helper.precopy(chosen, folder), "Volume Copy Ahead", names,
                 {.folder = node.empty() ? folder : "", .total = bytes, .output = &out, .on_node = on_node});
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
        say(fmt::format("Volume '{}' could not be copied ahead of the stop; it is copied whole while the services are "
                        "stopped: {}.",
                        reason->first, reason->second));
        said.insert(reason->first);
      }
    }
    for (const auto& volume : chosen) {
      if (!staging.ahead.count(volume) && !said.count(volume)) {
        say(fmt::format("Volume '{}' could not be copied ahead of the stop; it is copied whole while the services are "
                        "stopped.",
                        volume));
      }
    }
  }
}

void stage_volumes(const Run& run, const std::string& stack, const std::vector<std::string>& volumes,
                   Staging& staging)
{
  auto groups = staging_groups(run, volumes, staging);
  if (groups.count("") && !open_local_folder(run, groups[""], staging)) {
    groups.erase("");
  }
  for (const auto& [node, chosen] : groups) {
    std::map<std::string, archive::NewArchive> archives;
    for (const auto& volume : chosen) {
      archives.emplace(volume, run.store().create(stack, volume, archive::TAR_GZ));
    }
    if (node.empty()) {
      stage_group(run, chosen, staging.folder->path(), std::nullopt, archives, staging);
    } else {
      const auto& remote = staging.remote.at(node);
      stage_group(run, chosen, remote.path(), remote.node(), archives, staging);
    }
  }
}

// Compresses a staged copy into its archive and reads it back (one helper, on the copy's
// node), then names it; a copy on this host is removed whatever the outcome (one on another
// node goes with its folder).
Outcome compress_staged(const Run& run, const std::string& volume, const Staged& staged, const Staging& staging,
                        std::map<std::string, std::string>& written)
{
  const bool pigz = run.helper.has_pigz();
  const auto drop_copy = [&] {
    if (staged.here && staging.folder) {
      staging.folder->remove(staged.tar);
      for (const char* suffix : host::COPY_FILES) {
        staging.folder->remove(staged.tar + suffix);
      }
    }
  };
  bool ok = false;
  try {
    run.store().claim(staged.archive);
    ok = run_helper(run, run.helper.compress(staged.folder, staged.tar, staged.archive, pigz), "Volume Backup", volume,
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

} // namespace ostrell::flows
