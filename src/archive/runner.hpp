// The helper-container command lines, their masked forms, and the runner that executes them.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace ostrell::archive {

// An argument list whose first element is "docker"; passed to the program without a shell.
using CommandLine = std::vector<std::string>;

// The host folder that holds a volume's data: what the backup command lines bind at "/data".
std::string host_data_path(const std::string& volume);

// What stands for the password in every shown or logged command line.
inline constexpr const char* MASK = "********";

// docker run --rm --init -v /var/lib/docker/volumes/{volume}/_data:/data -v {root}:/backup
// {image} zip -P {password} -r {archive} /data
CommandLine zip_backup_command(const std::string& backup_dir, const std::string& image, const std::string& volume,
                               const std::string& password, const std::string& archive_path);

// docker run --rm --init -v /var/lib/docker/volumes/{volume}/_data:/data -v {root}:/backup
// {image} tar czf {archive} --exclude=backups/ -C /data .
CommandLine tar_backup_command(const std::string& backup_dir, const std::string& image, const std::string& volume,
                               const std::string& archive_path);

// docker run --rm --init -v {volume}:/data -v {root}:/backup {image} tar xzf {archive} -C /data
CommandLine tar_restore_command(const std::string& backup_dir, const std::string& image, const std::string& volume,
                                const std::string& archive_path);

// A copy with every argument that follows "-P" replaced by MASK.
CommandLine mask_command(const CommandLine& command);

// The arguments separated by single spaces, unquoted.
std::string joined_form(const CommandLine& command);

// "['a', 'b', ...]".
std::string list_form(const CommandLine& command);

// Called about once a second while a helper runs, with the time since it started.
using Tick = std::function<void(std::chrono::seconds elapsed)>;

// Runs the command line to its end with both streams captured, logs the masked command and
// the outcome, and returns true for exit status 0. `engine_flags` go right after "docker"
// when it runs (they pick the engine and are not part of the command shown). A missing
// `docker` logs an ERROR and returns false; other failures to start or wait throw Error.
bool run_command(const CommandLine& command, const std::string& action_name, const Tick& tick = {},
                 const std::vector<std::string>& engine_flags = {});

} // namespace ostrell::archive
