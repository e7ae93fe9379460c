// What the store holds: each volume's archives, a stack's backup runs (their manifests), and what a retention removes.
#pragma once

#include "archive/store.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrell::archive {

// One finished archive in a volume folder.
struct StoredArchive {
  std::string path;  // host path
  std::string name;  // file name
  std::string time;  // its time key, YYYYMMDD_HHMMSS
  bool zip = false;  // a password zip of the volume backup, else a .tar.gz
  std::uintmax_t size = 0;
  bool checked = false; // has its "{archive}.sha256" beside it
  bool encrypted = false; // encrypted with age: its name ends in ".age"
  std::int64_t mtime = 0;  // seconds since the epoch: what orders two archives of the hour that repeats
};

// The archives "{volume}_backup_{YYYYMMDD}_{HHMMSS}.tar.gz|.zip[.age]" of the volume's folder, newest first (by
// written_after(): in the hour that repeats, the one written last first; of one second a zip first, then of one kind
// the encrypted one); never follows a link (a linked folder, archive or checksum
// is none); empty for a missing folder.
std::vector<StoredArchive> archives_in(const Store& store, const std::string& stack_folder, const std::string& volume);

// How the stack declared an engine volume when it was backed up: its driver, and whether with options (whose values
// a manifest never holds: they may carry credentials).
struct VolumeDriver {
  std::string name = "local";
  bool options = false;
  bool operator==(const VolumeDriver&) const = default;
};

// One stack backup that finished every volume: when it began and each volume's archive.
struct BackupRun {
  std::string stack;
  std::string time;                           // time key of its start
  std::string manifest;                       // host path of its manifest
  std::map<std::string, std::string> volumes; // volume to the archive's host path
  std::vector<std::string> missing;           // archives its manifest names that are gone (host paths)
  std::map<std::string, VolumeDriver> drivers; // item to its volume's driver (a manifest without one: local)
  std::map<std::string, std::string> sums;     // item to the SHA-256 its archive was written with ("": none given)
  std::string unusable; // why its manifest cannot be used (a name that is no volume's, an archive elsewhere), when so
  std::int64_t mtime = 0; // its manifest's, seconds since the epoch: what orders two runs of the hour that repeats
  std::map<std::string, std::vector<std::string>> excluded; // item to the paths its backup left out (none: all kept)
};

// The stack and time of a manifest's file name "{stack}_run_{time}.json", or nothing for another name.
std::optional<std::pair<std::string, std::string>> manifest_name(const std::string& name);

// "{root}{stack}/{stack}_run_{time}.json".
std::string manifest_path(const Store& store, const std::string& stack, const std::string& time);

// Writes the manifest of a finished stack backup (each volume's archive, checksum and driver from `drivers` by engine
// volume, local when not there), root's alone until whole, then with the store's access; throws Error when it
// cannot be written. With `recipients`, it says that the archives are encrypted with age, and to whom; each volume's
// paths of `excluded` (by engine volume) as its "exclude" list, which a restore leaves as they are.
void write_manifest(const Store& store, const std::string& stack, const std::string& time,
                    const std::map<std::string, std::string>& volumes,
                    const std::map<std::string, VolumeDriver>& drivers = {},
                    const std::vector<std::string>& recipients = {},
                    const std::map<std::string, std::vector<std::string>>& excluded = {});

// The runs of a stack whose manifest reads and archives all exist, newest first (by written_after() on their times
// and manifests' mtimes); never follows a link.
// `with_incomplete` adds the runs some of whose archives are gone (named in `missing`) and those whose manifest names
// what no backup writes (`unusable` says what: an item that is no volume name, an archive that is not one of its
// volume's folder).
std::vector<BackupRun> backup_runs(const Store& store, const std::string& stack, bool with_incomplete = false);

// The checksum that the newest usable run of `stack` naming the archive at `path` (a host path) gives it, or nothing
// when no run's manifest names it.
std::optional<std::string> listed_checksum(const Store& store, const std::string& stack, const std::string& path);

// The paths that run's backup left out of the archive at `path` (listed_checksum()'s run), none when no run names it.
std::vector<std::string> listed_exclusions(const Store& store, const std::string& stack, const std::string& path);

// The newest run at or before `time` (any when nothing), or nothing.
std::optional<BackupRun> run_at(const std::vector<BackupRun>& runs, const std::optional<std::string>& time);

// True when the chosen (first) archives of each volume's list, newest first, cannot all come from one backup run
// (archives of the chosen one's second are that time, not a previous one).
bool mixes_runs(const std::map<std::string, std::vector<StoredArchive>>& archives);

// The files a retention of `keep` removes, sorted: archives (with .sha256) in none of the `keep` newest runs and
// older manifests, else all but a folder's `keep` newest times of a kind; never its newest, a partial or a
// non-archive. A plain and an encrypted archive of one kind and second are one time, kept or removed together. With
// `application`, of that folder alone.
std::vector<std::string> prune_plan(const Store& store, unsigned keep,
                                    const std::optional<std::string>& application = std::nullopt);

// Seconds between two time keys (b - a), or nothing when one does not read.
std::optional<long long> seconds_between(const std::string& a, const std::string& b);

} // namespace ostrell::archive
