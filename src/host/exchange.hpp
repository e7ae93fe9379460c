// The exchange folder under the backup root: how helper jobs on other nodes report back, and the markers that
// name what a run leaves on any node until it is gone.
#pragma once

#include "util/identity.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ostrell::host {

// The exchange folder's name under the backup root: a job's "go" marker (removed on cancel), output and status.
inline constexpr const char* JOB_FOLDER = ".ostrell-jobs";

// The exchange folder under `root` (root's alone), made when missing; throws Error as private_folder() does.
std::filesystem::path exchange_folder(const std::string& root);

// The text of a file a job left in the exchange folder, never following a link; nothing when it is missing.
// Throws Error naming it when it is a link, not a regular file, or unreadable.
std::optional<std::string> read_exchange_file(const std::filesystem::path& path);

// `folder` (root's alone), made when missing; throws Error when it cannot be made or is not this user's folder.
std::filesystem::path private_folder(const std::filesystem::path& folder);

// Writes a new marker at `path` (root's alone, never over a file or through a link): `lines`, then `run`'s label.
// Throws Error when it cannot.
void write_marker(const std::filesystem::path& path, const std::vector<std::string>& lines, const RunId& run);

// A marker write_marker() wrote for a run no longer alive, its lines without the run's label.
struct EndedMarker {
  std::filesystem::path path;
  std::string name;
  std::vector<std::string> lines;
};

// The regular files in `folder` whose names begin with `prefix`, as markers of `count` lines, of runs not alive as
// `self` tells (an unreadable label counts as ended); none for a missing folder or a link.
std::vector<EndedMarker> ended_markers(const std::filesystem::path& folder, const std::string& prefix, size_t count,
                                       const RunId& self);

// Removes what earlier runs' jobs left in the exchange folder under `root` (call once they are gone); none is fine.
void remove_job_leftovers(const std::string& root);

} // namespace ostrell::host
