// The small shell programs the helper containers run (`sh -c SCRIPT NAME ARGS...`), as their
// shell is given them: each is the file src/host/scripts/{NAME}.sh (whose header says what it
// does, its arguments and what it needs of the helper image), with the values below that it
// shares with the program handed to it. Each is shown in logs by its name; what the helper
// image must hold for all of them is listed in README.md.
#pragma once

#include <string>
#include <vector>

namespace ostrell::archive {

// What the name of every restore's state folder (at the top of the volume) begins with: its
// content from before the restore and the archive unpacked, until the restore has finished or
// has been undone. A name alone makes no state folder: only one whose name the run recorded
// outside the volume before making it, root's with mode 0700, is ever undone or finished;
// every other entry of such a name is the service's own, backed up and restored as any other.
// The restore script is handed it (P).
inline constexpr const char* RESTORE_STATE = ".ostrell-restore";

// restore ARCHIVE STATE replace|merge [RECORDED...] | undo [RECORDED...] (and restore-keep,
// revert, prepare, swap, settle), with the volume at /data: the volume made equal to the
// archive, all or nothing, in the state folder /data/STATE (its name begins with
// RESTORE_STATE), or put back as it was (restore.sh).
extern const char* const RESTORE_SCRIPT;

// check ARCHIVE [volume]: the archive matches its checksum and every member reads; then
// "unpacked BYTES ENTRIES" and, with "volume", "absent N" and "free BYTES" (check.sh).
extern const char* const CHECK_SCRIPT;

// seal PARTIAL NAME tar|zip, with the volume at /data (read-only): the new archive read back,
// then "{PARTIAL}.sha256" written (seal.sh).
extern const char* const SEAL_SCRIPT;

// What a volume holds besides contents and modes, as tar keeps it: extended attributes, POSIX
// ACLs, numeric owners (the image has no user names to map them to). A restore unpacks with
// them (the restore script is handed them, M).
extern const std::vector<std::string> TAR_METADATA_OPTIONS;

// The options of every backup's tar stream, direct or staged: no nested "backups/" folder,
// TAR_METADATA_OPTIONS, and its holes. Nothing else is left out: a backup settles every
// restore state first, and fails when it cannot. The stage and compress scripts are handed
// them (M).
extern const std::vector<std::string> BACKUP_TAR_OPTIONS;

// What the copy of a volume leaves in the staging folder beside its tar TAR, "{TAR}{ending}":
// the copy made ahead, its listings (first and at the stop, and both sorted), the files whose
// content changed, and the proof. The precopy and stage scripts are handed them (C) to clean
// up a copy.
inline constexpr const char* COPY_FILES[] = {".tree", ".l0", ".l1", ".s0", ".s1", ".force", ".proof"};

// precopy VOLUME...: with each volume at /data/{VOLUME} (read-only) and the staging folder at
// /staging, while the services run: each volume copied ahead into {TAR}.tree ("copied ahead
// {VOLUME}", or "not copied ahead {VOLUME}: {REASON}") (copy_functions.sh, precopy.sh).
extern const std::string PRECOPY_SCRIPT;

// stage VOLUME...: the same mounts, while the services are stopped: each volume's copy made
// whole ("staged {VOLUME}"), a copy made ahead brought to the volume's state and proven, or
// else the backup's tar stream into /staging/{VOLUME}.tar. Fails when any failed
// (copy_functions.sh, stage.sh).
extern const std::string STAGE_SCRIPT;

// staging-probe FOLDER VOLUME..., with a node's staging root at /staging-root: makes
// /staging-root/FOLDER ("made"), then "space FREE CAPACITY" and "usage VOLUME BYTES ENTRIES"
// for each volume (staging_probe.sh).
extern const char* const STAGING_PROBE_SCRIPT;

// unstage FOLDER, with the staging root at /staging-root: removes /staging-root/FOLDER and
// everything in it (unstage.sh).
extern const char* const UNSTAGE_SCRIPT;

// compress COMPRESSOR TAR PARTIAL NAME tar, with the volume at /data (read-only): TAR (or the
// tree of a copy made ahead) compressed by COMPRESSOR into PARTIAL, then the seal script's work
// on PARTIAL NAME tar (compress.sh, seal.sh).
extern const std::string COMPRESS_SCRIPT;

// zip ARGS...: zip with its password option read from standard input into its environment
// (ZIPOPT), so that it never appears in an argument list; umask 077 (zip.sh).
extern const char* const ZIP_SCRIPT;

// tar ARGS...: tar with umask 077, so that the archive it writes is root's alone until the
// store gives it its mode (tar.sh).
extern const char* const TAR_SCRIPT;

} // namespace ostrell::archive
