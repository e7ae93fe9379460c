// The small shell programs the helper containers run (`sh -c SCRIPT NAME ARGS...`). Each is
// shown in logs by its name; what each needs of the helper image is listed in README.md.
#pragma once

#include <string>
#include <vector>

namespace ostrell::archive {

// What the name of every restore's state folder (at the top of the volume) begins with: its
// content from before the restore and the archive unpacked, until the restore has finished or
// has been undone. A name alone makes no state folder: only one whose name the run recorded
// outside the volume before making it, root's with mode 0700, is ever undone or finished;
// every other entry of such a name is the service's own, backed up and restored as any other.
inline constexpr const char* RESTORE_STATE = ".ostrell-restore";

// restore ARCHIVE STATE replace|merge [RECORDED...] | undo [RECORDED...], with the volume at
// /data (a .zip's password option on standard input): "restore" unpacks the archive into the
// new state folder /data/STATE (STATE begins with RESTORE_STATE and is drawn at random, so that
// no archive can name it; with "merge", over hard links of the volume's entries), then swaps the
// volume's entries for the unpacked ones by renames: the volume equals the archive (with
// "merge", the archive over the old content). "undo" puts a volume whose restore did not finish
// back exactly as it was (and finishes the clean-up of one whose swap was done), saying which
// on standard output ("undone:", "finished:", or "nothing to undo:" for a state folder that held
// nothing of the volume, followed by "the restore had not changed the volume" when the swap had
// not begun); an undo that is cut short is finished by the next. Only the
// RECORDED names (those recorded outside the volume) that are root's folders of mode 0700 are
// state folders; each other entry whose name begins with RESTORE_STATE is left as it is, with a
// line "left alone: NAME ..." from "undo". A restore undoes the RECORDED ones first. Fails,
// leaving the state for "undo", when any step fails. "restore-keep" (same arguments) keeps the
// state folder once the swap is done, with the volume's old entries, for "settle" to clean up or
// "revert" [RECORDED...] to put back as it was ("undone:"; one whose clean-up has begun is
// finished, "finished:"); a revert that is cut short is finished by the next.
extern const char* const RESTORE_SCRIPT;

// check ARCHIVE [volume]: the archive matches "{ARCHIVE}.sha256" when there is one, and every
// member reads: a .tar.gz through the end of the compressed stream, a .zip with its password
// option from standard input ("password refused" on standard output when that password does
// not open it). Then "unpacked BYTES ENTRIES" (the bytes of the tar stream or of the zip's
// files, and its members) and, with "volume" (the volume read-only at /data), "absent N": the
// entries the volume holds now that the archive does not, and "free BYTES" on its file system.
extern const char* const CHECK_SCRIPT;

// seal PARTIAL NAME tar|zip, with the volume at /data (read-only) and, for a zip, the zip
// password option on standard input: reads the new archive back (a zip with its password),
// fails when it holds nothing while the volume holds files, then writes "{PARTIAL}.sha256"
// (readable by root alone, as everything the helpers write into the store).
extern const char* const SEAL_SCRIPT;

// The options of every backup's tar stream, direct or staged: no nested "backups/" folder,
// what a volume holds besides contents and modes (extended attributes, POSIX ACLs, numeric
// owners: the image has no user names to map them to), and its holes. Nothing else is left
// out: a backup settles every restore state first, and fails when it cannot.
extern const std::vector<std::string> BACKUP_TAR_OPTIONS;

// precopy VOLUME...: with each volume at /data/{VOLUME} (read-only) and the staging folder at
// /staging, while the services run: for each volume the listing of its entries ({TAR}.l0, TAR
// being /staging/{VOLUME}.tar), then its copy, the folder {TAR}.tree, and "copied ahead
// {VOLUME}" on standard output; a volume that cannot be copied ahead (a staging folder that
// does not keep extended attributes and ACLs, a name that holds a line break, a copy that
// failed) is left to the copy while stopped, with "not copied ahead {VOLUME}: {REASON}".
extern const std::string PRECOPY_SCRIPT;

// stage VOLUME...: with each volume at /data/{VOLUME} (read-only) and the staging folder at
// /staging, while the services are stopped, one volume after another, and "staged {VOLUME}" on
// standard output once its copy is whole. A volume copied ahead has its change copied into its
// tree, which is then compared with the volume entry by entry (metadata); a copy that differs
// or whose change could not be copied says "copied whole {VOLUME}: {REASON}" and is replaced by
// the tar stream of a backup, uncompressed, into /staging/{VOLUME}.tar (readable by root alone),
// as every volume not copied ahead is. A copy that fails is removed and the others still made.
// Fails when any failed.
extern const std::string STAGE_SCRIPT;

// staging-probe FOLDER VOLUME..., with a node's staging root at /staging-root and each volume
// at /data/{VOLUME} (read-only): makes /staging-root/FOLDER (a new folder, root's alone;
// FOLDER begins with "ostrell-staging-") and says "made", then prints "space FREE CAPACITY" of its file
// system and "usage VOLUME BYTES ENTRIES" for each volume (the bytes of its regular files).
extern const char* const STAGING_PROBE_SCRIPT;

// unstage FOLDER, with the staging root at /staging-root: removes /staging-root/FOLDER and
// everything in it (FOLDER begins with "ostrell-staging-").
extern const char* const UNSTAGE_SCRIPT;

// compress COMPRESSOR TAR PARTIAL NAME tar, with the volume at /data (read-only): TAR (or, for a
// copy made ahead, the backup's tar stream of its tree {TAR}.tree) compressed by COMPRESSOR into
// PARTIAL, then the seal script's work on PARTIAL NAME tar.
extern const std::string COMPRESS_SCRIPT;

// zip ARGS...: zip with its password option read from standard input into its environment
// (ZIPOPT), so that it never appears in an argument list; umask 077.
extern const char* const ZIP_SCRIPT;

// tar ARGS...: tar with umask 077, so that the archive it writes is root's alone until the
// store gives it its mode.
extern const char* const TAR_SCRIPT;

} // namespace ostrell::archive
