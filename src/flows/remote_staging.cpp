/*
 * Gives a run a working folder on another swarm node and sees to its removal there. Opening it
 * writes a marker file under the backup root, then runs one job on the node that makes the folder
 * and prints measurements, which are parsed into the probe. The destructor runs the job that
 * removes the folder and drops the marker once that job succeeds. At a later start, the leftovers
 * pass reads the markers of ended runs and sends the same kind of removal job to each node named.
 * The marker must therefore be written before its folder exists and outlive it.
 */
#include "flows/remote_staging.hpp"

#include "archive/runner.hpp"
#include "flows/helper_run.hpp"
#include "host/calls.hpp"
#include "host/job_host.hpp"
#include "host/exchange.hpp"
#include "util/errors.hpp"
#include "util/interrupt.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrell::flows {

namespace {

namespace fs = std::filesystem;

// The markers' folder inside the exchange folder (the jobs' own files lie beside it).
constexpr const char* MARKERS = "staging";

// "ostrell-staging-{pid}-{start}-XXXXXX": the form of this host's staging folders, so that a
// node that is itself a manager judges the folder as its own folders when it runs.
std::string folder_name(const RunId& run)
{
  std::random_device device;
  // Both ends count: 0 to 61 covers the 62 characters below, from 'A' to '9'.
  std::uniform_int_distribution<int> pick(0, 61);
  const char* const chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = fmt::format("ostrell-staging-{}-{}-", run.pid, run.start);
  for (int i = 0; i < 6; ++i) {
    name += chars[pick(device)];
  }
  return name;
}

fs::path markers_folder(const std::string& backup_root)
{
  // The exchange folder is made first because this one lies in it; an Error from either ends
  // open() before any job has started.
  return host::private_folder(host::exchange_folder(backup_root) / MARKERS);
}

// Whether a root read back from a marker can go into a helper's command: an absolute path with no
// ',' or ':' (which separate fields in Docker's mount options), newline, backslash or ".." step.
// "/srv/../etc" and "/srv/.." fail, while "/srv/..data" passes.
bool plain_root(const std::string& root)
{
  return root.starts_with('/') && root.find_first_of(",:\n\\") == std::string::npos &&
         root.find("/../") == std::string::npos && !root.ends_with("/..");
}

} // namespace

StagingProbe parse_staging_probe(const std::string& out)
{
  StagingProbe probe;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "space") {
      archive::DiskSpace space;
      // Read into a local first, so a line with a missing or malformed number leaves the probe's
      // space unset.
      if (words >> space.free >> space.capacity) {
        probe.space = space;
      }
    } else if (kind == "usage") {
      std::string volume;
      VolumeUsage usage;
      // "usage data 4096 12" stores 4096 bytes and 12 entries for "data"; "usage data 4096" stores
      // nothing. A volume printed twice keeps its last figures.
      if (words >> volume >> usage.bytes >> usage.entries) {
        probe.usage[volume] = usage;
      }
    }
  }
  return probe;
}

std::vector<std::string> staged_names(const std::string& out)
{
  std::vector<std::string> names;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // The prefix is 7 characters long, so a line with no name after it is left out.
    if (line.starts_with("staged ") && line.size() > 7) {
      names.push_back(line.substr(7));
    }
  }
  return names;
}

RemoteStaging RemoteStaging::open(const Run& run, const engine::SwarmMember& node, const std::string& root,
                                  const std::vector<std::string>& items)
{
  const std::string name = folder_name(run.id);
  const fs::path marker = markers_folder(run.store().root()) / name;
  // Named before it exists: a run killed from here on leaves what the next start needs.
  host::write_marker(marker, {node.id, root}, run.id); // the node, the staging root there, the run
  // From here the destructor answers for the folder: an exception out of the helper run below also
  // sends the removal job.
  RemoteStaging staging(run, node, root, name, marker.string());
  std::string out;
  if (!run_helper(run, run.helper.staging_probe(items, root, name), "Staging Check", node.hostname,
                  {.output = &out, .on_node = node})) {
    // Once the job has printed "made", the name stays set and the throw below has the destructor
    // remove the folder.
    if (out.find("made") == std::string::npos) {
      // No folder was made (no such staging root there): nothing to remove.
      staging.name_.clear();
      std::error_code ignored;
      fs::remove(marker, ignored);
    }
    throw Error(fmt::format("the staging folder {} could not be made or measured", staging.where()));
  }
  staging.probe_ = parse_staging_probe(out);
  return staging;
}

// A moved-from string need not be empty, so the name is exchanged for an empty one; otherwise both
// objects could remove the same folder.
RemoteStaging::RemoteStaging(RemoteStaging&& other) noexcept
    : run_(other.run_), node_(std::move(other.node_)), root_(std::move(other.root_)),
      name_(std::exchange(other.name_, {})), marker_(std::move(other.marker_)), probe_(std::move(other.probe_))
{
}

std::string RemoteStaging::where() const
{
  return root_ + " on node " + engine::display_name(node_);
}

RemoteStaging::~RemoteStaging()
{
  // Empty after a move, or when open() found that no folder was made.
  if (name_.empty()) {
    return;
  }
  // An exception leaving a destructor would end the program, so a failure becomes a warning and
  // the marker stays.
  try {
    const interrupt::CleanupScope scope;
    archive::Execution how;
    // Without this, an interrupt that ended the run would cancel the removal job too.
    how.after_interrupt = true;
    // The run is held by pointer and used here, so it must outlive this object.
    if (run_->swarm->job_host(node_).run(run_->helper.unstage(root_, name_), "Staging Clean-up", {}, how)) {
      std::error_code ignored;
      fs::remove(marker_, ignored);
      fs::remove(fs::path(marker_).parent_path(), ignored); // once it holds no other marker
    }
  } catch (const std::exception& e) {
    spdlog::warn("The staging folder {} was not removed: {}; the next start removes it.", path(), e.what());
  }
}

void remove_remote_staging_leftovers(host::CleanupHost& cleanups, const engine::Connection& connection,
                                     const std::string& image, const std::string& backup_root, const RunId& self,
                                     const std::function<void(const std::string&)>& say)
{
  const fs::path folder = fs::path(backup_root) / host::JOB_FOLDER / MARKERS;
  std::vector<engine::SwarmMember> members;
  for (const auto& marker : host::ended_markers(folder, "ostrell-staging-", 2, self)) {
    std::error_code ignored;
    const std::string& name = marker.name;
    // The two lines in the order open() wrote them: node id, then staging root.
    const std::string& node = marker.lines[0];
    const std::string& root = marker.lines[1];
    if (name.find("..") != std::string::npos) {
      continue;
    }
    // No later start could use such a marker either, so it goes without a job.
    if (node.empty() || !plain_root(root)) {
      fs::remove(marker.path, ignored);
      continue;
    }
    // The engine is asked for the nodes only when a usable marker turns up, and the answer serves
    // the markers after it.
    if (members.empty()) {
      members = engine::swarm_members(connection);
    }
    const auto member = std::find_if(members.begin(), members.end(),
                                     [&node](const engine::SwarmMember& m) { return m.id == node; });
    if (member == members.end()) {
      say(fmt::format("The staging folder {}/{} of an earlier run was on node {}, which has left the swarm.", root, name,
                      node.substr(0, 12)));
      fs::remove(marker.path, ignored);
      continue;
    }
    const auto state = cleanups.run_there(host::unstage_command(image, root, name), node, "unstage").there;
    if (state.error.find("bind source path does not exist") != std::string::npos) {
      // A job that reports no exit status counts as failed, which keeps the marker.
      fs::remove(marker.path, ignored); // its staging root is gone, and the folder with it
    } else if (state.state == "complete" && state.exit_code.value_or(1) == 0) {
      say(fmt::format("Removed the staging folder {}/{} of an earlier run that has ended, on node {}.", root, name,
                      engine::display_name(*member)));
      fs::remove(marker.path, ignored);
    }
    // The branches above delete the marker when the folder is gone, so one still here means
    // another try at the next start.
    if (fs::exists(marker.path, ignored)) {
      say(fmt::format("The staging folder {}/{} of an earlier run on node {} could not be removed (the job there "
                      "ended {}{}); the next start tries again.",
                      root, name, engine::display_name(*member), state.state.empty() ? "without a task" : state.state,
                      state.error.empty() ? "" : ": " + printable(state.error)));
    }
  }
  std::error_code error;
  fs::remove(folder, error); // once it holds no marker
}

} // namespace ostrell::flows
