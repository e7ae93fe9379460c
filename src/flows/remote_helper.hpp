// A helper on another node of the swarm: the same command line a local helper runs, as a
// replicated job pinned to the node that holds the volume.
#pragma once

#include "archive/runner.hpp"
#include "engine/job.hpp"
#include "engine/placement.hpp"
#include "run.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ostrell::flows {

// The folder under the backup root through which jobs on other nodes report back: a "go"
// marker the run removes when it cancels (a job that starts late then does nothing), and the
// job's output and exit status.
inline constexpr const char* JOB_FOLDER = ".ostrell-jobs";

// The node a helper for `volume` must run on: nothing for this run's own node (a volume here,
// one with driver options, one on no node, or a swarm of one node), else the node that holds
// it; for a copy's name ("{volume}@{node}") that node. Throws Error when a volume lives on
// several nodes (each copy is then an item of its own) or the copy's node is gone.
std::optional<engine::SwarmMember> helper_node(const Run& run, const std::string& volume);

// The node a restored `volume` must be used on, on a swarm of several nodes (its own, or this
// run's for a local volume here); nothing on a swarm of one node and for a volume with driver
// options (any node reads it), nor for a copy (its services may run on any node that has one).
std::optional<std::string> volume_home(const Run& run, const std::string& volume);

// The name of the node `volume` is worked on, for the plan: "" on a swarm of one node, "any
// node" for a volume with driver options.
std::string volume_node(const Run& run, const std::string& volume);

// Places `volume` on `node` (an id) for the rest of the run, whatever the engine says of it
// (a volume on no node that a restore makes there): its helpers run there and its services
// come back there. Throws Error when the swarm has no such node.
void place_volume(const Run& run, const std::string& volume, const std::string& node);

// What a command line run as a job on another node gave: its exit status and output (status
// 125 and the reason when it never ran its command), and whether an interrupt cancelled it.
struct RemoteResult {
  ProcessResult result;
  bool interrupted = false;
};

// Runs `command` (a helper command line) as a job on `node` as run_remote() does, without
// logging it or its outcome.
RemoteResult run_on_node(const Run& run, const engine::SwarmMember& node, const archive::CommandLine& command,
                         const archive::Tick& tick, const archive::Execution& how);

// Runs `command` (a helper command line) as a job on `node`, as run_command() runs it with
// `docker run`: the same log lines, `how.input` through a swarm secret made for it alone,
// `tick` once a second; an interrupt (unless `how.after_interrupt`) cancels the job and waits
// until its container has stopped. The job and its secret are removed on every path. True
// when the command ended with status 0.
bool run_remote(const Run& run, const engine::SwarmMember& node, const archive::CommandLine& command,
                const std::string& action_name, const archive::Tick& tick, const archive::Execution& how);

// Removes, on each node where this run's jobs ran (and that is up), the containers the engine
// keeps there after a job has ended, by one more job there (whose own container goes too);
// says a warning for a node where that fails. Throws Error when the engine fails.
void sweep_job_containers(const Run& run);

// The exchange folder under the backup root `root` (root's alone), made when missing; throws
// Error when it cannot be made or is not a folder of this user's.
std::filesystem::path exchange_folder(const std::string& root);

// The text of a file a job left in the exchange folder (its output, its exit status), opened
// without following a link: nothing when it is missing. Throws Error naming it when it is a
// link or not a regular file, or cannot be read.
std::optional<std::string> read_exchange_file(const std::filesystem::path& path);

// The folder `folder` (root's alone), made when missing; throws Error when it cannot be made
// or is not a folder of this user's.
std::filesystem::path private_folder(const std::filesystem::path& folder);

// A job named `name` that runs the helper `parts` on `node` for `run`, as they stand (a volume
// by name, an absolute source bound), without the exchange folder: for the clean-ups of
// start-up, whose job state says enough.
engine::Job job_from(const archive::HelperParts& parts, const std::string& name, const std::string& node,
                     const RunId& run);

// Writes a new marker file at `path`, root's alone and never over an existing one (nor through
// a link): each of `lines`, then the label of `run`, one per line. Throws Error when it cannot.
void write_marker(const std::filesystem::path& path, const std::vector<std::string>& lines, const RunId& run);

// A marker that write_marker() wrote for a run that is no longer alive: its file, its name and
// its lines (without the run's label).
struct EndedMarker {
  std::filesystem::path path;
  std::string name;
  std::vector<std::string> lines;
};

// The regular files in `folder` whose names begin with `prefix`, read as markers of `count`
// lines and the run's label, of runs that are not alive as `self` tells (a label it cannot
// read counts as ended); none for a missing folder or a link.
std::vector<EndedMarker> ended_markers(const std::filesystem::path& folder, const std::string& prefix, size_t count,
                                       const RunId& self);

// Removes what jobs of earlier runs left in the exchange folder under the backup root `root`
// (call once their jobs are gone); a missing folder is fine.
void remove_job_leftovers(const std::string& root);

// Whether `volume` exists on `node` (another node than this run's), asked once a run by a
// short job there that binds its folder (and so makes no volume); nothing when the node's data
// root is not known (the node check did not find it).
std::optional<bool> exists_on_node(const Run& run, const engine::SwarmMember& node, const std::string& volume);

// Whether `volume` exists where its helpers run: this engine's, or exists_on_node() there
// (true when that cannot be told).
bool volume_present(const Run& run, const std::string& volume);

// Why a helper job cannot run on `node` (not ready, drained, the image missing there, the
// backup root not the same folder there), or nothing: one short job, before anything stops.
std::optional<std::string> job_refusal(const Run& run, const engine::SwarmMember& node);

} // namespace ostrell::flows
