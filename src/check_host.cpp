// The items of `ostrell check` that look at this host and at the nodes' helper images: the backup root, the helper
// image, the staging folder.
#include "check.hpp"

#include "archive/runner.hpp"
#include "flows/plan.hpp"
#include "host/calls.hpp"
#include "host/cleanup.hpp"
#include "host/staging.hpp"
#include "util/errors.hpp"
#include "util/fd.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrell::check {

namespace fs = std::filesystem;

namespace {

// `call` as a job pinned to `node`, how it ended; throws Error when the job cannot be run.
host::CleanupOutcome run_on(const engine::Connection& connection, const RunId& self, const archive::HelperCall& call,
                            const engine::SwarmMember& node)
{
  // The callers read only ok and there (exit code, state, error) from the outcome, so a command
  // sent through here has to answer by its exit status and not by what it prints.
  host::EngineCleanups jobs(connection, self);
  return jobs.run_there(call, node.id, "check");
}

// The line of an item whose job on `node` could not be run.
Result job_refused(const std::string& item, const engine::SwarmMember& node, const Error& e)
{
  // The hint carries the first 12 characters of the node's id; substr() takes a shorter id whole.
  return failed(item, fmt::format("a job on that node could not be run: {}", e.what()),
                fmt::format("see 'docker node ps {}'", node.id.substr(0, 12)));
}

// "12.0 GiB free of 100.0 GiB", or "free space unknown".
std::string space_text(const std::string& path)
{
  // An unknown figure only changes the wording: neither caller fails or warns for missing or
  // little space.
  const auto space = host::disk_space(path);
  if (!space) {
    return "free space unknown";
  }
  return fmt::format("{} free of {}", flows::size_text(space->free), flows::size_text(space->capacity));
}

// The mount point of the file system that holds the folder `path` (absolute, without a trailing "/" but for "/").
std::string mount_point(std::string path)
{
  // Climbs from the folder while its parent lies on the same device (st_dev); the last path before
  // the number changes is the mount point. With a share mounted at /mnt/share, /mnt/share/backups
  // climbs once, then /mnt proves to be on another device and /mnt/share is returned. A folder of
  // the root file system climbs until "/", which ends the loop.
  struct stat own {};
  // A folder that cannot be looked at counts as lying on "/", which check_backup_root() then
  // refuses.
  if (::stat(path.c_str(), &own) != 0) {
    return "/";
  }
  while (path != "/") {
    const std::string parent = fs::path(path).parent_path().string();
    struct stat above {};
    // A parent that cannot be read ends the climb too, at the last folder known to be on this
    // device.
    if (::stat(parent.c_str(), &above) != 0 || above.st_dev != own.st_dev) {
      return path;
    }
    path = parent;
  }
  return path;
}

// The type of the file system mounted at `point` ("nfs4", "cifs", ...), or "" when /proc does not say.
std::string mount_type(const std::string& point)
{
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  std::string type;
  // Each line starts with the device, the mount point and the type; the fields after them are
  // ignored. When no line matches, the type stays empty and check_backup_root() leaves out the
  // parentheses.
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string device, where, kind;
    if (fields >> device >> where >> kind && where == point) {
      type = kind; // the last one mounted there is the one seen
    }
  }
  return type;
}

// A helper on this node's engine, never pulled, with the check's label (the next run's start removes one left).
ProcessResult run_here(const engine::Connection& connection, const archive::HelperCall& call, const RunId& self)
{
  archive::Execution execution;
  execution.engine_flags = engine::cli_flags(connection);
  // With "--pull never" a missing image makes the run fail instead of being fetched, which keeps
  // the check from changing the node.
  execution.run_options = {"--pull", "never", "--label", std::string(HELPER_RUN_LABEL) + "=" + to_label(self)};
  return run_process(archive::executed_form(archive::render(call), execution));
}

// The last line of a helper's standard error that says something, for a cause.
std::string last_words(const std::string& err)
{
  std::string last;
  // Blank lines are passed over, so that a helper which ends its output with one still gives its
  // message. Standard error with nothing in it yields "no message", so the cause built from it is
  // never left open.
  for (const auto& line : split_lines(err)) {
    if (line.find_first_not_of(" \t") != std::string::npos) {
      last = line;
    }
  }
  return last.empty() ? "no message" : printable(last);
}

// Keeps the order given and puts ", " between names; an empty list gives an empty text, so the
// callers test for that first.
std::string joined(const std::vector<std::string>& names)
{
  std::string text;
  for (const auto& name : names) {
    text += (text.empty() ? "" : ", ") + name;
  }
  return text;
}

// The fix shared by both image checks. "them" refers to the tools that the cause has just named,
// so it has to follow a text that names what is needed.
const std::string REBUILD = "rebuild the image with them (scripts/build-helper-image shows how), or set "
                            "OSTRELL_HELPER_IMAGE to one that has them";

} // namespace

// The tests go from cheap to intrusive, and each relies on the one before: the path exists, is a
// folder, is not on the root file system, and only then is written to. The probe file is therefore
// never made on the disk under an unmounted share.
Result check_backup_root(const std::string& root)
{
  const std::string item = "backup root";
  std::error_code error;
  const auto status = fs::status(root, error);
  if (!fs::exists(status)) {
    return failed(item, fmt::format("{} does not exist", root), "mount the share or set OSTRELL_BACKUP_DIR");
  }
  if (!fs::is_directory(status)) {
    return failed(item, fmt::format("{} is not a folder", root), "set OSTRELL_BACKUP_DIR to the share's folder");
  }
  // The trailing "/" has to go for the comparison with the mount point further down: mount_point()
  // returns "/mnt/share", which would not equal "/mnt/share/". A root of "/" alone is kept, or it
  // would become empty.
  const std::string folder = root.size() > 1 && root.back() == '/' ? root.substr(0, root.size() - 1) : root;
  const std::string point = mount_point(folder);
  const std::string type = mount_type(point);
  const std::string kind = type.empty() ? "" : " (" + type + ")";
  if (point == "/") {
    // A share that is not mounted leaves its mount point an empty folder of the root file system: archives
    // written there fill this disk and are hidden once the share is mounted over them.
    return failed(item, fmt::format("{} is not a mounted share: it is on the root file system{}", root, kind),
                  fmt::format("mount the share there (findmnt {} shows none), or set OSTRELL_BACKUP_DIR to the "
                              "share's folder",
                              folder));
  }
  // The one write of the check: a file of a name no one else uses, made and removed at once.
  std::random_device random;
  // The process id and 64 random bits make the name, so that two checks running at once, even from
  // different hosts on the same share, do not meet on one file.
  const std::string probe =
      fmt::format("{}.ostrell-check-{}-{:08x}{:08x}", root, ::getpid(), random(), random());
  // O_EXCL makes the open fail if the name is already there, and O_NOFOLLOW if it is a symbolic
  // link, so no existing file is opened or truncated. errno is read right after this, before
  // another call can replace it.
  const Fd file(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) {
    return failed(item, fmt::format("{} is not writable: {}", root, std::strerror(errno)),
                  "mount it read-write for root (on NFS without root squash for this host)");
  }
  // Removing is tested apart from writing, since a folder may allow one and refuse the other; the
  // fix then names a file that stays behind.
  if (::unlink(probe.c_str()) != 0) {
    return failed(item, fmt::format("the probe file {} could not be removed: {}", probe, std::strerror(errno)),
                  "remove it by hand and see why root may write but not remove there");
  }
  // The share may be mounted at the root itself or above it. Both pass, but the line says which,
  // so that a root on an unexpected mount can be noticed.
  const std::string where =
      point == folder ? "its own mount point" + kind : fmt::format("on the file system mounted at {}{}", point, kind);
  return ok(item, fmt::format("{} is {}, writable, {}", root, where, space_text(root)));
}

// Asks the engine for the image first, then runs the tools command in it. The first step tells a
// missing image from one that does not start, which need different fixes.
Result check_image_here(const engine::Connection& connection, const std::string& image, const RunId& self)
{
  const std::string item = "helper image";
  try {
    (void)engine::request(connection, "GET", "/images/" + image + "/json");
  } catch (const NotFound&) {
    return failed(item, fmt::format("{} is not on this node", image),
                  fmt::format("build it (scripts/build-helper-image {0}) or 'docker pull {0}', or set "
                              "OSTRELL_HELPER_IMAGE to the image",
                              image));
  } catch (const Interrupted&) {
    // Caught ahead of Error so that an interruption ends the check instead of being reported as
    // this item's failure.
    throw;
  } catch (const Error& e) {
    return failed(item, fmt::format("the engine cannot tell whether {} is here: {}", image, e.what()),
                  "see 'docker image ls'");
  }
  const ProcessResult ran = run_here(connection, host::tools_command(image), self);
  // The run is judged by what it printed and not by its exit status: without the line "checked"
  // the script did not do its work, whether the image has no shell or the container never started.
  const auto lines = split_lines(ran.out);
  if (std::find(lines.begin(), lines.end(), "checked") == lines.end()) {
    return failed(item, fmt::format("{} does not run here: {}", image, last_words(ran.err)),
                  "the image needs a POSIX sh at /bin/sh; " + REBUILD);
  }
  std::vector<std::string> required, optional;
  for (const auto& line : lines) {
    if (!line.starts_with("missing ")) {
      continue;
    }
    // "missing " is 8 characters long, so what is left is the tool's name. A name that the table
    // does not hold as required counts as optional and can only lead to a warning.
    const std::string tool = line.substr(8);
    const bool needed = std::any_of(std::begin(host::HELPER_TOOLS), std::end(host::HELPER_TOOLS),
                                    [&](const host::HelperTool& t) { return t.name == tool && t.required; });
    (needed ? required : optional).push_back(tool);
  }
  // Required tools are looked at first: when both kinds are missing, the failure is reported and
  // the optional ones are not mentioned.
  if (!required.empty()) {
    return failed(item, fmt::format("{} runs here but lacks {}", image, joined(required)), REBUILD);
  }
  if (!optional.empty()) {
    return warning(item, fmt::format("{} runs here with every tool it needs, but without {}: gzip compresses on one "
                                     "core",
                                     image, joined(optional)));
  }
  return ok(item, fmt::format("{} runs here with every tool it needs", image));
}

// The same tools command as in check_image_here(), but run as a job, where the exit code stands in
// for the printed lines. It can name just one missing tool, hence the "(and perhaps more)" in the
// failure.
Result check_image_on(const engine::Connection& connection, const std::string& image, const RunId& self,
                      const engine::SwarmMember& node)
{
  const std::string item = "helper image on " + engine::display_name(node);
  // Has to come before the job is made, as a node that is not active takes none.
  if (!node.active) {
    return warning(item, "not checked: the node is not active (drained or paused), so no helper runs there — "
                         "'docker node update --availability active' it if its volumes are to be backed up");
  }
  host::CleanupOutcome outcome;
  try {
    outcome = run_on(connection, self, host::tools_command(image), node);
  } catch (const Interrupted&) {
    throw;
  } catch (const Error& e) {
    return job_refused(item, node, e);
  }
  if (outcome.ok) {
    return ok(item, fmt::format("{} runs there with every tool it needs", image));
  }
  const auto& state = outcome.there;
  constexpr int tools = static_cast<int>(std::size(host::HELPER_TOOLS));
  // Codes from 11 up to 10 plus the table's size are places in HELPER_TOOLS: 11 is index 0, 13 is
  // index 2. The bounds keep the index inside the table, and other codes fall through to the
  // general failure. Reordering the table changes what a code means, so it has to stay in step
  // with the command that gives the codes.
  if (state.exit_code && *state.exit_code > 10 && *state.exit_code <= 10 + tools) {
    // The first missing tool: required ones come first, so an optional one means all the required are there.
    const host::HelperTool& tool = host::HELPER_TOOLS[*state.exit_code - 11];
    if (!tool.required) {
      return warning(item, fmt::format("{} runs there with every tool it needs, but without {}: gzip compresses on "
                                       "one core",
                                       image, tool.name));
    }
    return failed(item, fmt::format("{} runs there but lacks {} (and perhaps more)", image, tool.name),
                  REBUILD + ", on that node");
  }
  // Reached when there is no exit code or one outside the tools' range. An empty state means that
  // no task was seen at all; the engine's error is added when there is one.
  return failed(item,
                fmt::format("a job of {} there ended {}{}", image, state.state.empty() ? "without a task" : state.state,
                            state.error.empty() ? "" : " (" + printable(state.error) + ")"),
                "build or pull the image on that node (scripts/build-helper-image, or 'docker pull' there)");
}

// Looks at the folder directly first and starts a helper only for what needs one: whether a helper
// can write there and whether attributes are kept. An empty staging_dir is the setting "off", a
// valid choice and so OK.
Result check_staging(const engine::Connection& connection, const std::string& image, const RunId& self,
                     const std::string& staging_dir, bool image_runs)
{
  const std::string item = "staging";
  if (staging_dir.empty()) {
    return ok(item, "off (OSTRELL_STAGING_DIR=off): stack backups compress while their services are stopped");
  }
  std::error_code error;
  const auto status = fs::status(staging_dir, error);
  if (!fs::exists(status)) {
    // Never made here: the helper's mount would make it, root's, wherever the path points.
    return failed(item, fmt::format("{} does not exist", staging_dir),
                  "make it (root's, on a local disk with room for a stack's volumes), or set OSTRELL_STAGING_DIR=off");
  }
  if (!fs::is_directory(status)) {
    return failed(item, fmt::format("{} is not a folder", staging_dir), "set OSTRELL_STAGING_DIR to a folder, or off");
  }
  const std::string space = space_text(staging_dir);
  // Only a warning, because the image's own line already carries the failure; the folder itself
  // has passed as far as it can be looked at without a helper.
  if (!image_runs) {
    return warning(item, fmt::format("{} is there, {}; not probed: the helper image does not run here", staging_dir,
                                     space));
  }
  const ProcessResult ran = run_here(connection, host::staging_check_command(image, staging_dir), self);
  const auto lines = split_lines(ran.out);
  // The probe's verdict is its last line, so anything printed before it does no harm. No output
  // gives an empty text, which matches none of the verdicts and ends in the failure at the bottom.
  const std::string said = lines.empty() ? "" : lines.back();
  if (said == "unwritable") {
    return failed(item, fmt::format("{} cannot be written by a helper", staging_dir),
                  "make it writable for root (is it mounted read-only?), or set OSTRELL_STAGING_DIR=off");
  }
  if (said == "attributes") {
    return ok(item, fmt::format("{} is writable and keeps extended attributes and ACLs, {}", staging_dir, space));
  }
  // A warning and not a failure: backups still work, but without the copy made ahead while
  // services run.
  if (said == "no attributes") {
    return warning(item, fmt::format("{} is writable, {}, but keeps no extended attributes or ACLs: volumes are not "
                                     "copied ahead while their services run — put it on a file system that keeps "
                                     "them (ext4, xfs)",
                                     staging_dir, space));
  }
  return failed(item, fmt::format("the staging probe did not run: {}", last_words(ran.err)),
                "see the helper image's line");
}

// The remote twin of check_staging(), with no free space in its text, as the job's outcome does
// not carry it. It does not handle an empty staging_dir, so it is meant for when staging is on.
Result check_staging_on(const engine::Connection& connection, const std::string& image, const RunId& self,
                        const std::string& staging_dir, const engine::SwarmMember& node)
{
  const std::string item = "staging on " + engine::display_name(node);
  host::CleanupOutcome outcome;
  try {
    outcome = run_on(connection, self, host::staging_check_command(image, staging_dir), node);
  } catch (const Interrupted&) {
    throw;
  } catch (const Error& e) {
    return job_refused(item, node, e);
  }
  if (outcome.ok) {
    return ok(item, fmt::format("{} is writable there and keeps extended attributes and ACLs", staging_dir));
  }
  const auto& state = outcome.there;
  // Codes 3 and 4 stand for what check_staging() reads as "no attributes" and "unwritable". A job
  // that ended without an exit code equals neither and goes on to the last failure.
  if (state.exit_code == 3) {
    return warning(item, fmt::format("{} is writable there, but keeps no extended attributes or ACLs: volumes there "
                                     "are not copied ahead while their services run — put it on a file system that "
                                     "keeps them (ext4, xfs)",
                                     staging_dir));
  }
  if (state.exit_code == 4) {
    return failed(item, fmt::format("{} cannot be written there by a helper", staging_dir),
                  "make it writable for root on that node, or set OSTRELL_STAGING_DIR=off");
  }
  // A bind whose folder is missing refuses the task: the engine's error says so.
  return failed(item,
                fmt::format("the probe's job there ended {}{}", state.state.empty() ? "without a task" : state.state,
                            state.error.empty() ? "" : " (" + printable(state.error) + ")"),
                fmt::format("make {} on that node (root's, on a local disk), or set OSTRELL_STAGING_DIR=off",
                            staging_dir));
}

} // namespace ostrell::check
