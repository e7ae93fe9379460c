// The exchange folder under the backup root: how helper jobs on other nodes report back, and
// the markers that name what a run leaves on any node until it is gone.
#pragma once

#include "util/identity.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ostrell::host {

// The folder under the backup root through which jobs on other nodes report back: a "go"
// marker the run removes when it cancels (a job that starts late then does nothing), and the
// job's output and exit status.
inline constexpr const char* JOB_FOLDER = ".ostrell-jobs";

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

} // namespace ostrell::host
