// Off-site copies through rclone: the remotes of a setting, and files pushed to, listed on, fetched from and deleted
// on them. rclone reads its configuration the way its users give it (the RCLONE_CONFIG file or RCLONE_CONFIG_<NAME>_*
// variables, inherited by each rclone run or set in the settings file and handed to it with the remote); nothing here
// puts a credential on a command line or prints rclone's configuration, and every message of rclone is cut to one line
// with its credentials masked, as is every remote's text shown.
#pragma once

#include "util/errors.hpp"

#include <chrono>
#include <optional>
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

// A file on a remote.
struct RemoteFile {
  std::string relative; // below the remote's path, as object_path() takes it
  long long size = 0;
  std::string mod_time; // as rclone gives it (RFC 3339); on an object store the time of the upload
};

// How a pushed copy is checked.
enum class Verify {
  hash_or_read, // its size and each hash the backend keeps that rclone also computes of the local file; where the
                // backend keeps none (WebDAV of vendor "other", an SFTP server without a shell), read back as `read`
  size,         // its size and each such hash, never read back: where the operator asks for no more
  read,         // its size, then read back whole and its SHA-256 compared with the local file's
};

// How a copy reaches its final name on a remote.
enum class Upload {
  partial_then_move, // as "{name}.partial", checked, then moved: where a copy cut short would show under its name
  direct,            // straight to its name, then checked there: an object store, where an object shows only whole
};

// When the time a remote has in a run is up: an rclone run still going then is killed, one not begun is not started,
// and the step fails with a RemoteError saying so.
struct Deadline {
  std::optional<std::chrono::steady_clock::time_point> at; // nothing: no limit
  std::chrono::seconds budget{0};                         // the remote's whole time in the run, for the message
  bool passed() const { return at && std::chrono::steady_clock::now() >= *at; }
};

// "15m", "90s", "2h": a duration as OSTRELL_REMOTE_TIMEOUT takes it.
std::string duration_text(std::chrono::seconds duration);

// How copies reach the remote, by what rclone tells of its backend (`rclone backend features`): direct where it is
// bucket-based (S3 and the other object stores), else partial_then_move. Throws RemoteError when it cannot be asked.
Upload upload_of(const Remote& remote, const Deadline& deadline = {});

// How push() copies and checks a file.
struct PushOptions {
  Verify verify = Verify::hash_or_read;
  Upload upload = Upload::partial_then_move;
  Deadline deadline = {};
};

// What a push did.
struct Pushed {
  long long bytes = 0;  // the bytes copied
  std::string warning;  // "" or what it left that does no harm: a partial copy the remote would not remove
};

// Copies the local file (an absolute path) to `relative` on the remote, so that a copy cut short never stands under
// that name: with Upload::partial_then_move as "{relative}.partial", checked as `verify` says and only then moved to
// its name (a partial copy the remote keeps after the move is a warning); with Upload::direct straight to its name and
// checked there (a copy that differs is removed where the remote allows). Throws RemoteError on any failure (the
// partial copy may stay; the next push replaces it), Interrupted when the operator interrupted it, Error when the
// local file cannot be read.
Pushed push(const Remote& remote, const std::string& local_path, const std::string& relative,
            const PushOptions& options = {});

// Whether `relative` on the remote is the local file: its size, and each hash the backend keeps that rclone also
// computes of the local file. Throws RemoteError when the remote cannot be asked.
bool holds(const Remote& remote, const std::string& local_path, const std::string& relative,
           const Deadline& deadline = {});

// Every file below `folder` on the remote (all levels, "" for the remote's path itself) in rclone's order, partial
// copies left out; empty when the folder is not there. Throws RemoteError when the remote cannot be listed.
std::vector<RemoteFile> list(const Remote& remote, const std::string& folder, const Deadline& deadline = {});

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
bool remove(const Remote& remote, const std::string& relative, std::string& message, const Deadline& deadline = {});

// One run's use of a remote: its deadline, set at its first use; how copies reach it, asked once; and the failure
// after which the run leaves it alone.
struct Use {
  Deadline deadline;
  std::optional<Upload> upload;
  std::string failure; // "" while it works
};

// The one line that rclone's standard error comes to: its last entry without the time stamp and "Failed to COMMAND: ",
// continuation lines joined, credentials masked (mask_credentials()), control characters escaped; "" for none.
std::string rclone_message(const std::string& standard_error);

} // namespace ostrell::remote
