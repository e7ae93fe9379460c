// The helpers' shell programs (`sh -c SCRIPT NAME ARGS...`), one file each in
// src/host/scripts/, compiled in at build time (CMakeLists.txt): each text is its file below
// the header, which says what the script does, its arguments and what it needs of the helper
// image. What a script shares with the program (an option list, a name) is defined on the
// program's side and handed to it by script(), never spelt in the file.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace ostrell::host {

extern const char CHECK_SH[];          // check.sh
extern const char SEAL_SH[];           // seal.sh
extern const char COPY_FUNCTIONS_SH[]; // copy_functions.sh, what precopy.sh and stage.sh begin with
extern const char PRECOPY_SH[];        // precopy.sh
extern const char STAGE_SH[];          // stage.sh
extern const char STAGING_PROBE_SH[];  // staging_probe.sh
extern const char UNSTAGE_SH[];        // unstage.sh
extern const char COMPRESS_SH[];       // compress.sh, followed by seal.sh
extern const char ZIP_SH[];            // zip.sh
extern const char TAR_SH[];            // tar.sh
extern const char RESTORE_SH[];        // restore.sh
extern const char HOOK_SH[];           // hook.sh
extern const char HOOK_END_SH[];       // hook_end.sh
extern const char SWEEP_SH[];          // sweep.sh
extern const char PROBE_SH[];          // probe.sh
extern const char JOB_SH[];            // job.sh, the wrapper of a helper job
extern const char VOLUME_CHECK_SH[];   // volume_check.sh
extern const char NODE_CHECK_SH[];     // node_check.sh

// A shell variable the program hands a script, and its value.
using Value = std::pair<const char*, std::string>;

// A script as its shell is given it: a line "NAME=VALUE" for each of `values` (the value in
// single quotes where the shell would split or expand it), then each of `pieces` on lines of
// its own, in order.
std::string script(std::initializer_list<Value> values, std::initializer_list<const char*> pieces);

// The scripts that share values with the program, as their shell is given them, and those
// values.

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

// compress COMPRESSOR TAR PARTIAL NAME tar, with the volume at /data (read-only): TAR (or the
// tree of a copy made ahead) compressed by COMPRESSOR into PARTIAL, then the seal script's work
// on PARTIAL NAME tar (compress.sh, seal.sh).
extern const std::string COMPRESS_SCRIPT;

} // namespace ostrell::host
