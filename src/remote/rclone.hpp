// How the remote functions run rclone and read what it answers (inside src/remote/ only).
#pragma once

#include "remote/remote.hpp"
#include "util/process.hpp"

#include <map>
#include <string>
#include <vector>

namespace ostrell::remote::detail {

// rclone's exit statuses for a folder or a file that is not there.
inline constexpr int DIRECTORY_NOT_FOUND = 3;
inline constexpr int FILE_NOT_FOUND = 4;
// The status of a run that the remote's deadline ended, or that it kept from starting; its message is in `err`.
inline constexpr int TIMED_OUT = -1;

// What rclone is given on every run so that a dead server fails it soon: the time a connection may take, and how often
// one low-level request is tried (rclone's defaults, a minute and ten, hold a refused or silent server for minutes).
inline constexpr const char* CONNECT_TIMEOUT = "15s";
inline constexpr const char* LOW_LEVEL_RETRIES = "3";

// Runs `rclone COMMAND... FLAGS -- PATHS` for `remote` (with its environment) with errors alone on its standard error, no prompt for a configuration
// password and the quick failure's flags; a `long_running` one gets the operator's interrupt, which then throws
// Interrupted once it has ended. Past the deadline it is killed (or not started): status TIMED_OUT. Throws
// CommandNotFound when rclone is not installed.
ProcessResult run_rclone(const Remote& remote, const std::vector<std::string>& command,
                         const std::vector<std::string>& flags, const std::vector<std::string>& paths,
                         const Deadline& deadline, bool long_running = false);

// The one line a failed run comes to: the deadline's message, rclone's own, or how rclone ended.
std::string message_of(const ProcessResult& result);

// The RemoteError of a failed run: "remote NAME:path: {what}: {rclone's message}".
RemoteError failure(const Remote& remote, const std::string& what, const ProcessResult& result);

// What rclone tells of one object.
struct ObjectInfo {
  bool found = false; // a file of that name (not a folder, nor nothing)
  long long size = 0;
  std::map<std::string, std::string> hashes; // by rclone's name of the type ("md5", "sha1"), the empty ones left out
};

// rclone's account of the file `path` (an object of `remote`, or a local file hashed by an rclone run for it), with the hashes it is asked for: none,
// each the backend keeps (`all_hashes`), or those of `types`. The raw run comes back in `result` for the caller's
// message; found is false for nothing there. Throws Error when the answer does not read.
ObjectInfo stat_object(const Remote& remote, const std::string& path, bool all_hashes,
                       const std::vector<std::string>& types, ProcessResult& result, const Deadline& deadline = {});

} // namespace ostrell::remote::detail
