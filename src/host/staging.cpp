/*
 * Makes, measures and removes the folders volumes are staged in, and decides whether a copy fits.
 * StagingFolder::open writes a marker with the node and root, then has a helper make the folder
 * and report space and usage, which parse_staging_probe reads into the kind of figures
 * choose_staging weighs. The destructor has another helper remove the folder and drops the marker
 * only if that succeeded. Folders of ended runs are found through their markers by
 * remove_staging_leftovers, which finishes with a pass over folder names. The marker must
 * therefore be written before the folder exists and outlive it.
 */
#include "host/staging.hpp"

#include "archive/runner.hpp"
#include "engine/placement.hpp"
#include "host/exchange.hpp"
#include "util/errors.hpp"
#include "util/interrupt.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <utility>

#include <sys/statvfs.h>

namespace ostrell::host {

namespace {

namespace fs = std::filesystem;

// The markers' folder inside the exchange folder (the jobs' own files lie beside it).
constexpr const char* MARKERS = "staging";

// "ostrell-staging-{pid}-{start}-XXXXXX": what older versions named their folders too, so
// that a node that is itself a manager judges the folders of runs of any node as its own.
std::string folder_name(const RunId& run)
{
  std::random_device device;
  std::uniform_int_distribution<int> pick(0, 61);
  const char* const chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // The prefix and the two numbers are what remove_staging_leftovers and remove_stale_staging look
  // for, so a change here has to be made there too.
  std::string name = fmt::format("ostrell-staging-{}-{}-", run.pid, run.start);
  for (int i = 0; i < 6; ++i) {
    name += chars[pick(device)];
  }
  return name;
}

// Checks a root read back from a marker before a removal command is built from it: it must be
// absolute, without separators such as a comma or colon, and without a ".." component.
// "/srv/../etc" and "/srv/.." are refused, while "/srv/..data" passes.
bool plain_root(const std::string& root)
{
  return root.starts_with('/') && root.find_first_of(",:\n\\") == std::string::npos &&
         root.find("/../") == std::string::npos && !root.ends_with("/..");
}

} // namespace

// Each entry is given 1024 bytes, enough for a 512-byte header and the padding of its contents to
// a full 512-byte block. Three entries with 5000 bytes in all give 5000 + 3072 + 10240 = 18312.
std::uintmax_t tar_bytes(std::uintmax_t file_bytes, std::uintmax_t entries)
{
  return file_bytes + entries * 1024 + 10240;
}

std::uintmax_t staging_reserve(std::uintmax_t needed)
{
  // The division rounds down: 1005 bytes reserve 1105, and fewer than 10 bytes get no margin.
  return needed + needed / 10;
}

StagingChoice choose_staging(std::optional<std::uintmax_t> needed, std::optional<DiskSpace> space,
                             std::uintmax_t reserved, const std::string& root)
{
  if (!needed) {
    return {false, "its size cannot be read on this host (a volume with driver options keeps its data elsewhere)"};
  }
  if (!space) {
    return {false, fmt::format("the free space of the staging folder {} cannot be read", root)};
  }
  // The 5% share overtakes the 1 GiB floor above a capacity of 20 GiB; a file system of 100 GiB
  // keeps 5 GiB free.
  const std::uintmax_t keep = std::max(STAGING_KEEP_FREE, space->capacity / 20);
  const std::uintmax_t want = staging_reserve(*needed);
  // The values are unsigned, so promises larger than the free space must give 0 here instead of
  // wrapping round to a huge number.
  const std::uintmax_t available = space->free > reserved ? space->free - reserved : 0;
  // The first test guards the subtraction in the second. With 30 GiB free of 100 and 10 reserved,
  // 20 are available; a tar of 10 wants 11 and leaves 9, more than the 5 to keep, so it is staged.
  if (available < want || available - want < keep) {
    return {false, fmt::format("its copy needs {} in {}, where {} are free{} and {} must stay free", human_size(want),
                               root, human_size(available), reserved ? " beside the other copies" : "",
                               human_size(keep))};
  }
  return {true, {}};
}

std::optional<DiskSpace> disk_space(const std::string& path)
{
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) {
    return std::nullopt;
  }
  // f_bavail leaves out the blocks set aside for privileged users, so the free figure can be lower
  // than what root could really fill. Both counts are in units of f_frsize, and are widened before
  // multiplying so that a large file system does not overflow.
  return DiskSpace{std::uintmax_t{info.f_bavail} * info.f_frsize, std::uintmax_t{info.f_blocks} * info.f_frsize};
}

StagingProbe parse_staging_probe(const std::string& out)
{
  StagingProbe probe;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "space") {
      DiskSpace space;
      // The space is stored only when both numbers were read; a damaged line leaves it unset,
      // which choose_staging takes as a reason not to stage.
      if (words >> space.free >> space.capacity) {
        probe.space = space;
      }
    } else if (kind == "usage") {
      std::string volume;
      VolumeUsage usage;
      if (words >> volume >> usage.bytes >> usage.entries) {
        // Without a fourth field the volume counts as having no holes: "usage data 5000 3" gives a
        // disk figure of 5000.
        if (!(words >> usage.disk)) {
          usage.disk = usage.bytes;
        }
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
  for (std::string line; std::getline(lines, line);) {
    // The prefix is seven characters long, so the size test drops a line that has no name after
    // it.
    if (line.starts_with("staged ") && line.size() > 7) {
      names.push_back(line.substr(7));
    }
  }
  return names;
}

StagingFolder StagingFolder::open(const Host& host, const host::Helper& helper, const RunId& run,
                                  const std::string& root, const std::vector<std::string>& items)
{
  interrupt::check_before_work(); // no helper starts after an interrupt
  const interrupt::CleanupScope scope; // an interrupt stops the helper rather than abandoning it
  const std::string name = folder_name(run);
  const fs::path marker = private_folder(exchange_folder(helper.store().root()) / MARKERS) / name;
  // Named before it exists: a run killed from here on leaves what the next start needs.
  write_marker(marker, {host.node() ? host.node()->id : run.node, root}, run); // the node, the root there, the run
  // From here on the destructor is responsible for the folder, so leaving by an exception still
  // runs the removal helper. The object has to exist before the probe that makes the folder.
  StagingFolder folder(host, helper, root, name, marker.string());
  std::string out;
  archive::Execution how;
  how.output = &out;
  // `docker run -v` would make a root that is missing on this node.
  const bool there = host.node() || fs::is_directory(root);
  if (!there || !host.run(helper.staging_probe(items, root, name), "Staging Check", {}, how)) {
    interrupt::check();
    // If the output does contain "made", the name is kept, and the throw below lets the destructor
    // remove the folder and its marker. Clearing the name is what turns the destructor off.
    if (out.find("made") == std::string::npos) {
      // No folder was made (no such staging root there): nothing to remove.
      folder.name_.clear();
      std::error_code ignored;
      fs::remove(marker, ignored);
    }
    throw Error(fmt::format("the staging folder {} could not be made or measured", folder.where()));
  }
  interrupt::check();
  folder.probe_ = parse_staging_probe(out);
  return folder;
}

// Emptying the source's name leaves exactly one object that removes the folder; otherwise the
// moved-from one would delete it while it is in use.
StagingFolder::StagingFolder(StagingFolder&& other) noexcept
    : host_(other.host_), helper_(other.helper_), root_(std::move(other.root_)), name_(std::exchange(other.name_, {})),
      marker_(std::move(other.marker_)), probe_(std::move(other.probe_))
{
}

std::string StagingFolder::where() const
{
  return host_->node() ? root_ + " on node " + engine::display_name(*host_->node()) : root_;
}

std::optional<VolumeUsage> StagingFolder::usage(const std::string& item) const
{
  const auto found = probe_.usage.find(item);
  return found == probe_.usage.end() ? std::nullopt : std::optional(found->second);
}

void StagingFolder::remove(const std::string& name) const
{
  if (!host_->node()) {
    std::error_code ignored;
    fs::remove_all(path() + "/" + name, ignored);
  }
}

StagingFolder::~StagingFolder()
{
  if (name_.empty()) {
    return;
  }
  // An exception leaving a destructor would end the program, so a failure is logged here and the
  // marker stays for the next start.
  try {
    const interrupt::CleanupScope scope;
    archive::Execution how;
    // Removal has to go ahead even when the run is ending because of an interrupt.
    how.after_interrupt = true;
    if (host_->run(helper_->unstage(root_, name_), "Staging Clean-up", {}, how)) {
      std::error_code ignored;
      fs::remove(marker_, ignored);
      fs::remove(fs::path(marker_).parent_path(), ignored); // once it holds no other marker
    }
  } catch (const std::exception& e) {
    spdlog::warn("The staging folder {} was not removed: {}; the next start removes it.", path(), e.what());
  }
}

void remove_staging_leftovers(CleanupHost& cleanups, const engine::Connection& connection, const std::string& image,
                              const std::string& backup_root, const std::string& staging_root, const RunId& self,
                              const Say& say)
{
  const fs::path folder = fs::path(backup_root) / JOB_FOLDER / MARKERS;
  std::vector<engine::SwarmMember> members;
  for (const auto& marker : ended_markers(folder, "ostrell-staging-", 2, self)) {
    std::error_code ignored;
    const std::string& name = marker.name;
    const std::string& node = marker.lines[0];
    const std::string& root = marker.lines[1];
    // The name becomes part of the path to be removed, so one containing ".." is passed over, and
    // its marker is left alone.
    if (name.find("..") != std::string::npos) {
      continue;
    }
    // A root missing on this node took the folder with it (`docker run -v` would make it).
    if (node.empty() || !plain_root(root) || (cleanups.here(node) && !fs::is_directory(root))) {
      fs::remove(marker.path, ignored);
      continue;
    }
    std::string on; // " on node {node}", for another node's
    if (!cleanups.here(node)) {
      // The swarm is asked only once a marker names another node, and the answer then serves the
      // later markers as well.
      if (members.empty()) {
        members = engine::swarm_members(connection);
      }
      const auto member = std::find_if(members.begin(), members.end(),
                                       [&node](const engine::SwarmMember& m) { return m.id == node; });
      // No helper can be run on a node that has left, so only the marker goes; the message tells
      // the operator where the folder was.
      if (member == members.end()) {
        say(fmt::format("The staging folder {}/{} of an earlier run was on node {}, which has left the swarm.", root,
                        name, node.substr(0, 12)));
        fs::remove(marker.path, ignored);
        continue;
      }
      on = " on node " + engine::display_name(*member);
    }
    const auto unstage = host::unstage_command(image, root, name);
    const auto ended = on.empty() ? cleanups.run_here(unstage) : cleanups.run_there(unstage, node, "unstage");
    if (ended.there.error.find("bind source path does not exist") != std::string::npos) {
      fs::remove(marker.path, ignored); // its staging root is gone, and the folder with it
    } else if (ended.ok) {
      say(fmt::format("Removed the staging folder {}/{} of an earlier run that has ended{}.", root, name,
                      on.empty() ? "" : "," + on));
      fs::remove(marker.path, ignored);
    }
    // Both branches above delete the marker, so one that still exists is reported as a failure and
    // kept for another try.
    if (fs::exists(marker.path, ignored)) {
      const auto& state = ended.there;
      say(fmt::format("The staging folder {}/{} of an earlier run{} could not be removed ({}); the next start tries "
                      "again.",
                      root, name, on,
                      on.empty() ? printable_lines(archive::output_tail(ended.here.err))
                                 : fmt::format("the job there ended {}{}",
                                               state.state.empty() ? "without a task" : state.state,
                                               state.error.empty() ? "" : ": " + printable_lines(state.error))));
    }
  }
  std::error_code error;
  fs::remove(folder, error); // once it holds no marker
  // Runs after the marked folders are dealt with, and judges by process number and start alone, so
  // it covers only this host's staging root.
  if (!staging_root.empty()) {
    for (const auto& path : remove_stale_staging(staging_root)) {
      say(fmt::format("Removed the staging folder {} of an earlier run that has ended.", path));
    }
  }
}

std::vector<std::string> remove_stale_staging(const std::string& root)
{
  std::vector<std::string> removed;
  std::error_code error;
  for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    int pid = 0;
    unsigned long long start = 0;
    int named = 0; // the length of the name up to the random part, when it has the form
    std::error_code ignored;
    // %n is not counted in sscanf's result, so a match gives 2, and only a positive `named` proves
    // that the dash after the start was there. "ostrell-staging-412-9900-aB3xYz" sets it to 25,
    // while "ostrell-staging-412-9900" leaves it 0. Comparing the start as well as the pid tells
    // the run from a later process that was given the same number. symlink_status does not follow
    // links, so a link with such a name is left alone.
    if (std::sscanf(it->path().filename().c_str(), "ostrell-staging-%d-%llu-%n", &pid, &start, &named) == 2 &&
        named > 0 && pid > 0 && it->symlink_status(ignored).type() == fs::file_type::directory &&
        process_start(pid) != start) {
      fs::remove_all(it->path(), ignored);
      removed.push_back(it->path().string());
    }
  }
  return removed;
}

} // namespace ostrell::host
