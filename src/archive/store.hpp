// The archive store: folders and archive names under the backup root, and how the
// newest archive of a volume is found.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ostrell::archive {

inline constexpr const char* ZIP = ".zip";
inline constexpr const char* TAR_GZ = ".tar.gz";
inline constexpr const char* PARTIAL = ".partial";

// Local wall-clock time as YYYYMMDD_HHMMSS.
std::string timestamp(std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

// "{volume}_backup_{timestamp}{extension}".
std::string backup_filename(const std::string& volume, const std::string& timestamp, const std::string& extension);

// The volume backup's stack folder: the name up to its first "_", or the whole name.
std::string volume_stack_folder(const std::string& volume);

// "{backup root}{stack folder}/{volume}" (the root ends in "/").
std::string volume_folder(const std::string& backup_dir, const std::string& stack_folder, const std::string& volume);

// "/backup/{stack folder}/{volume}/{archive name}", where the helper sees the archive.
std::string container_path(const std::string& stack_folder, const std::string& volume, const std::string& archive_name);

// Creates a folder with every missing folder above it; throws Error naming it when that fails.
void create_folder(const std::string& path);

// True when `name` can be an engine volume or stack name: [a-zA-Z0-9][a-zA-Z0-9_.-]*.
bool valid_name(const std::string& name);

// The sort key of an archive name: its name less ".gz", the last two "_" fields joined.
std::string extract_timestamp(const std::string& file_name);

// Group 1 of "^(.*?)_backup_\d{8}_\d{6}\.tar\.gz$" on a file name, or nothing.
std::optional<std::string> restore_volume_name(const std::string& file_name);

// "{directory}/{name}" of the newest ".tar.gz" archive of `volume_name` in `directory`:
// only names "{volume}_backup_{YYYYMMDD}_{HHMMSS}.tar.gz" count, the newest time stamp wins;
// nothing for a missing folder or no such name.
std::optional<std::string> get_latest_backup(const std::string& directory, const std::string& volume_name);

// The names of the folders directly in `directory` (links to folders count), in listing
// order; throws Error when it cannot be listed.
std::vector<std::string> list_folders(const std::string& directory);

} // namespace ostrell::archive
