// What the store holds: each volume's archives with their times, the backup runs of a stack
// (a manifest per complete stack backup), and what a retention of N runs would remove.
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
};

// The archives "{volume}_backup_{YYYYMMDD}_{HHMMSS}.tar.gz|.zip" in the volume's folder under
// `stack_folder`, newest first (nothing for a missing folder or one reached through a link;
// partial files, links and other names are not archives, a link is no checksum).
std::vector<StoredArchive> archives_in(const Store& store, const std::string& stack_folder, const std::string& volume);

// One stack backup that finished every volume: when it began and each volume's archive.
struct BackupRun {
  std::string stack;
  std::string time;                           // time key of its start
  std::string manifest;                       // host path of its manifest
  std::map<std::string, std::string> volumes; // volume to the archive's host path
  std::vector<std::string> missing;           // archives its manifest names that are gone (host paths)
};

// "{root}{stack}/{stack}_run_{time}.json".
std::string manifest_path(const Store& store, const std::string& stack, const std::string& time);

// Writes the manifest of a finished stack backup (time, stack, each volume's archive and its
// checksum from the archive's .sha256), under a partial name first, readable by root alone
// until it is whole and then given the store's access (finish_file); throws Error when it
// cannot be written.
void write_manifest(const Store& store, const std::string& stack, const std::string& time,
                    const std::map<std::string, std::string>& volumes);

// The runs of a stack whose manifests read and whose archives all still exist, newest first
// (a manifest or archive that is a link, or one reached through a link, is none);
// `with_incomplete` adds the runs some of whose archives are gone (named in `missing`).
std::vector<BackupRun> backup_runs(const Store& store, const std::string& stack, bool with_incomplete = false);

// The newest run at or before `time` (any when nothing), or nothing.
std::optional<BackupRun> run_at(const std::vector<BackupRun>& runs, const std::optional<std::string>& time);

// True when the newest archives chosen per volume (volume to its archives, newest first, the
// first chosen) cannot all come from one backup run: some volume's previous archive lies
// nearer to another volume's chosen one than its own chosen archive does.
bool mixes_runs(const std::map<std::string, std::vector<StoredArchive>>& archives);

// The files a retention of `keep` would remove, sorted: per stack with runs, every .tar.gz
// archive (with its .sha256) that is in none of the `keep` newest runs, and the manifests of
// the older runs; elsewhere (zips, stacks without runs) all but the `keep` newest archives of
// each kind in each volume folder. Never the newest archive of a kind in a folder, never a
// partial file or anything that is not an archive.
std::vector<std::string> prune_plan(const Store& store, unsigned keep);

// Seconds between two time keys (b - a), or nothing when one does not read.
std::optional<long long> seconds_between(const std::string& a, const std::string& b);

} // namespace ostrell::archive
