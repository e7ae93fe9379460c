// The helpers' shell programs (`sh -c SCRIPT NAME ARGS...`), compiled in from src/host/scripts/, whose headers say
// what each does and needs; what one shares with the program is defined here, never in its file, and handed over.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace ostrell::host {

// Each script file's text.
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
extern const char ENCRYPT_SH[];        // encrypt.sh, what the scripts that write an encrypted archive begin with
extern const char TAR_AGE_SH[];        // tar_age.sh, followed by seal.sh
extern const char ZIP_AGE_SH[];        // zip_age.sh, followed by seal.sh
extern const char RESTORE_SH[];        // restore.sh
extern const char HOOK_SH[];           // hook.sh
extern const char HOOK_END_SH[];       // hook_end.sh
extern const char SWEEP_SH[];          // sweep.sh
extern const char PROBE_SH[];          // probe.sh
extern const char JOB_SH[];            // job.sh, the wrapper of a helper job
extern const char VOLUME_CHECK_SH[];   // volume_check.sh
extern const char NODE_CHECK_SH[];     // node_check.sh
extern const char VOLUME_SH[];         // volume.sh
extern const char TOOLS_SH[];          // tools.sh
extern const char STAGING_CHECK_SH[];  // staging_check.sh, after copy_functions.sh
extern const char ZIP_LOSSES_SH[];     // zip_losses.sh

// A shell variable the program hands a script, and its value.
using Value = std::pair<const char*, std::string>;

// A script as its shell is given it: "NAME=VALUE" lines for `values` (quoted where the shell would split or expand
// them), then each of `pieces` on lines of its own.
std::string script(std::initializer_list<Value> values, std::initializer_list<const char*> pieces);

// The scripts that share values with the program, as their shell is given them, and those values.

// What every restore's state folder's name begins with (handed to the restore script as P); only a recorded one,
// root's with mode 0700, is ever undone or finished: any other entry so named is the service's own data.
inline constexpr const char* RESTORE_STATE = ".ostrell-restore";

// restore ARCHIVE STATE replace|merge [RECORDED...] | undo [RECORDED...] (and restore-keep, revert, prepare, swap,
// settle), the volume at /data: made equal to the archive, all or nothing, in /data/STATE, or put back (restore.sh).
extern const char* const RESTORE_SCRIPT;

// tar's options for what a volume holds besides contents and modes (xattrs, ACLs, numeric owners); handed to the
// restore script as M.
extern const std::vector<std::string> TAR_METADATA_OPTIONS;

// The options of every backup's tar stream (no nested "backups/", TAR_METADATA_OPTIONS, holes); nothing else is
// left out; handed to the stage and compress scripts as M.
extern const std::vector<std::string> BACKUP_TAR_OPTIONS;

// The endings of what a volume's copy leaves beside its tar TAR ("{TAR}{ending}"), handed to the precopy and stage
// scripts as C to clean up a copy.
inline constexpr const char* COPY_FILES[] = {".tree",   ".l0",         ".l1",       ".l2",       ".s0",
                                             ".s1",     ".s2",         ".force",    ".force0",   ".moved",
                                             ".holed",  ".holed0",     ".holed.all", ".holed.u", ".holed.names",
                                             ".whole",  ".check0",     ".whole.u",  ".proof"};

// precopy VOLUME..., volumes at /data/{VOLUME} (read-only), staging at /staging, services running: each copied
// ahead into {TAR}.tree ("copied ahead {VOLUME}" or "not copied ahead {VOLUME}: {REASON}").
extern const std::string PRECOPY_SCRIPT;

// stage VOLUME..., the same mounts, services stopped: each volume's copy made ahead brought up to date and proven,
// else its tar stream into /staging/{VOLUME}.tar ("staged {VOLUME}"); fails when any failed.
extern const std::string STAGE_SCRIPT;

// compress COMPRESSOR TAR PARTIAL NAME tar|age [RECIPIENT...], the volume at /data (read-only): TAR (or a copy made
// ahead's tree) compressed into PARTIAL (and with age encrypted to the recipients), then sealed as seal.sh does.
extern const std::string COMPRESS_SCRIPT;

// tar-age COMPRESSOR PARTIAL NAME RECIPIENT..., the volume at /data (read-only): its tar stream compressed and
// encrypted to the recipients into PARTIAL, listed on its way, then sealed.
extern const std::string TAR_AGE_SCRIPT;

// zip-age PARTIAL NAME RECIPIENT..., the volume at /data (read-only), the password option on standard input: the
// volume's zip, tested, encrypted to the recipients into PARTIAL, then sealed.
extern const std::string ZIP_AGE_SCRIPT;

// volume make NAME STACK DRIVER | remove NAME, the node engine's socket at /var/run/docker.sock: a stack's volume
// made on that node as `docker stack deploy` would name and label it, or removed (volume.sh).
extern const std::string VOLUME_SCRIPT;

// staging-check, the staging folder at /staging: whether a file can be made there and whether it keeps extended
// attributes and ACLs ("unwritable" and status 4, "attributes" and 0, or "no attributes" and 3).
extern const std::string STAGING_CHECK_SCRIPT;

} // namespace ostrell::host
