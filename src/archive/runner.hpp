// The helper-container command lines, their masked forms, and the runner that executes them.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace ostrell::archive {

// An argument list whose first element is "docker"; passed to the program without a shell.
using CommandLine = std::vector<std::string>;

// What stands for the password in every shown or logged command line.
inline constexpr const char* MASK = "********";

// docker run --rm --init -v {volume}:/data:ro -v {root}:/backup {image} zip -P {password} -r -y
// {archive} /data   (the volume by name, read-only, so the engine mounts whatever backs it; -y:
// links are stored as links)
CommandLine zip_backup_command(const std::string& backup_dir, const std::string& image, const std::string& volume,
                               const std::string& password, const std::string& archive_path);

// docker run --rm --init -v {volume}:/data:ro -v {root}:/backup {image} tar czf {archive}
// --exclude=backups/ {metadata options} --sparse -C /data .
CommandLine tar_backup_command(const std::string& backup_dir, const std::string& image, const std::string& volume,
                               const std::string& archive_path);

// docker run --rm --init -v {volume}:/data -v {root}:/backup:ro {image} tar xzf {archive}
// {metadata options} -C /data
CommandLine tar_restore_command(const std::string& backup_dir, const std::string& image, const std::string& volume,
                                const std::string& archive_path);

// docker run --rm --init -v {root}:/backup:ro {image} sh -c '...' check {archive}: succeeds only
// when the archive matches its "{archive}.sha256" (when there is one) and every member reads,
// through the end of the compressed stream.
CommandLine archive_check_command(const std::string& backup_dir, const std::string& image,
                                  const std::string& archive_path);

// docker run --rm --init -v {root}:/backup {image} sh -c '...' seal {partial} {final name} tar|zip:
// reads a new tar.gz back to its end, then writes "{partial}.sha256" with the line
// "{sha256}  {final name}".
CommandLine seal_command(const std::string& backup_dir, const std::string& image, const std::string& partial_path,
                         const std::string& final_name, bool is_tar);

// A copy with every argument that follows "-P" replaced by MASK.
CommandLine mask_command(const CommandLine& command);

// The arguments separated by single spaces, unquoted.
std::string joined_form(const CommandLine& command);

// "['a', 'b', ...]".
std::string list_form(const CommandLine& command);

// Called about once a second while a helper runs, with the time since it started.
using Tick = std::function<void(std::chrono::seconds elapsed)>;

// How a command line is really run, beyond what is shown and logged: the engine's options
// right after "docker", and options of `docker run` (the run's label) right after "run".
struct Execution {
  std::vector<std::string> engine_flags;
  std::vector<std::string> run_options;
};

// The argument list that runs `command` under `execution`.
CommandLine executed_form(const CommandLine& command, const Execution& execution);

// Runs the command line (in its executed form) to its end with both streams captured, logs
// the masked command as shown and the outcome, and returns true for exit status 0. A missing
// `docker` logs an ERROR and returns false; other failures to start or wait throw Error.
bool run_command(const CommandLine& command, const std::string& action_name, const Tick& tick = {},
                 const Execution& execution = {});

} // namespace ostrell::archive
