// Off-site copies through rclone: the remotes of a setting, and files pushed to, listed on, fetched from and deleted
// on them. rclone reads its configuration the way its users give it (the RCLONE_CONFIG file or RCLONE_CONFIG_<NAME>_*
// variables, inherited by each rclone run or set in the settings file and handed to it with the remote); nothing here
// puts a credential on a command line or prints rclone's configuration, and every message of rclone is cut to one line
// with its credentials masked, as is every remote's text shown.
#pragma once

#include "util/errors.hpp"

#include <string>
#include <vector>

namespace ostrell::remote {

// A remote that cannot be reached, refuses a copy or gives back one that differs; what() is "remote NAME:path: ...".
class RemoteError : public Error {
public:
  using Error::Error;
};

// One rclone remote path, "NAME:path": the configured remote's name and the path on it ("" for its root).
struct Remote {
  std::string name;
  std::string path;
  std::vector<std::string> environment = {}; // "NAME=value": rclone's variables its rclone runs get (not compared)
  // "NAME:path", as the operator wrote it (blanks around it left out).
  std::string text() const { return name + ":" + path; }
  bool operator==(const Remote& other) const { return name == other.name && path == other.path; }
};

// The remote's text as every message, log line and record shows it: credentials masked (mask_credentials()), control
// characters escaped.
std::string shown(const Remote& remote);

// A remote's text as an operator gave it, shown as shown() shows a remote.
std::string shown(const std::string& text);

// The remotes of "NAME:path[,NAME:path...]" (blanks around each and empty entries left out); throws UsageError naming
// the entry for a name that is empty or not of letters, digits, '_', '.', '-' (or starts with '-'), no ':', a control
// character, or a ".." in the path.
std::vector<Remote> parse_remotes(const std::string& text);

// The remote an operator names: one of `configured` by its text or by its rclone name alone, else a remote path
// "NAME:path" of its own with `environment` (rclone's variables of the settings); throws UsageError for a name alone
// that names none or several of `configured`, or a malformed path.
Remote resolve_remote(const std::string& argument, const std::vector<Remote>& configured,
                      const std::vector<std::string>& environment);

// "NAME:path/relative": the object `relative` (a path below the remote's path) on the remote.
std::string object_path(const Remote& remote, const std::string& relative);

// How a pushed copy is checked before it takes its final name.
enum class Verify {
  size_and_hash, // its size and each hash the backend keeps that rclone also computes of the local file
  read,          // its size, then read back whole and its SHA-256 compared with the local file's
};

// A file on a remote.
struct RemoteFile {
  std::string relative; // below the remote's path, as object_path() takes it
  long long size = 0;
  std::string mod_time; // as rclone gives it (RFC 3339); on an object store the time of the upload
};

// Copies the local file (an absolute path) to `relative` on the remote: uploads it as "{relative}.partial", checks the
// copy as `verify` says and only then moves it to its final name, so a copy cut short never stands there; the bytes
// copied. Throws RemoteError on any failure (the partial copy may stay; the next push replaces it), Interrupted when
// the operator interrupted it, Error when the local file cannot be read.
long long push(const Remote& remote, const std::string& local_path, const std::string& relative, Verify verify);

// Whether `relative` on the remote is the local file: its size, and each hash the backend keeps that rclone also
// computes of the local file. Throws RemoteError when the remote cannot be asked.
bool holds(const Remote& remote, const std::string& local_path, const std::string& relative);

// Every file below `folder` on the remote (all levels, "" for the remote's path itself) in rclone's order, partial
// copies left out; empty when the folder is not there. Throws RemoteError when the remote cannot be listed.
std::vector<RemoteFile> list(const Remote& remote, const std::string& folder);

// What a look at a remote's path finds.
struct Reach {
  bool exists = false; // its folder is there (else the first copy makes it)
  size_t entries = 0;  // the files and folders at its top
};

// Lists the top of the remote's path (one level) and says what is there; throws RemoteError when it cannot be reached
// or listed, CommandNotFound when rclone is not installed.
Reach reach(const Remote& remote);

// Copies `relative` from the remote into `local_path`, a new file of mode 0600 (never over an existing one), whole or
// not at all. Throws RemoteError when the copy fails, Interrupted when the operator interrupted it, Error for the local
// side.
void fetch(const Remote& remote, const std::string& relative, const std::string& local_path);

// Deletes `relative` on the remote; false, with rclone's message in `message`, when it is refused (an append-only or
// write-only bucket, a read-only server), not there, or the remote cannot be reached.
bool remove(const Remote& remote, const std::string& relative, std::string& message);

// The one line that rclone's standard error comes to: its last entry without the time stamp and "Failed to COMMAND: ",
// continuation lines joined, credentials masked (mask_credentials()), control characters escaped; "" for none.
std::string rclone_message(const std::string& standard_error);

} // namespace ostrell::remote
