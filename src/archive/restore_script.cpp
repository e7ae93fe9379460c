#include "archive/scripts.hpp"

namespace ostrell::archive {

// A restore keeps its state in /data/{STATE}, a folder whose name the caller draws at random
// for each restore (it begins with RESTORE_STATE), on the volume's own file system so that
// every move is a rename. Nothing an archive holds is unpacked anywhere but below tree/, and
// no archive can know the state's name, so no member can reach the markers or old/:
//   root.tar     the top folder's own mode, owners, times, xattrs and ACLs (a tar of "." alone)
//   tree/        the archive unpacked (with --merge: over hard links of the volume's entries)
//   newroot.tar  the top folder's own metadata as the archive has it
//   dirs.tar     an archive unpacked ahead: its folders' own metadata, for a merge
//   prepared     an archive unpacked ahead: tree/ is complete, the volume not touched yet
//   old/         the volume's entries, moved here unchanged (same inodes) during the swap
//   emptied      every entry of the volume is in old/: /data holds only entries of tree/
//   done         the swap has finished; only the clean-up is left
// Each marker is written after what it says holds and removed before what it guards goes:
// without "emptied", /data holds the volume's own entries (some may be in old/); with it,
// /data holds the archive's (some may still be in tree/). The undo moves entries back by
// renames and removes a marker only once what it guarded is put back, so an undo cut at any
// instant is finished by the next one. "moved" and "before/" are the names an earlier version
// gave to "emptied" and "old/".
//
// OSTRELL_RESTORE_ROOT (instead of /data) and OSTRELL_CRASH_AT (the script ends at that
// point, as a kill would end it) serve the tests of every crash point; no helper sets them.
const char* const RESTORE_SCRIPT = R"sh(set -eu
set -f
D=${OSTRELL_RESTORE_ROOT:-/data}
P=.ostrell-restore
M='--xattrs --xattrs-include=* --acls --numeric-owner'
n=0
point() {
  n=$((n + 1))
  if [ "$n" = "${OSTRELL_CRASH_AT:-0}" ]; then kill -9 $$; fi
}
# into FROM TO: every entry at the top of FROM, state folders left out, renamed into TO.
into() {
  find "$1" -mindepth 1 -maxdepth 1 ! -name "$P*" -exec sh -c '
    t=$0
    for e; do
      b=${e##*/}
      if [ -e "$t/$b" ] || [ -L "$t/$b" ]; then echo "$b is in $t already" >&2; exit 1; fi
      mv -f "$e" "$t/$b"
    done' "$2" {} +
}
others() { find "$D" -mindepth 1 -maxdepth 1 ! -name "$P*"; }
# The top folder's own metadata from a tar of ".", also once the state folder is gone (its
# removal changes the top folder's time).
set_root() {
  [ -f "$1" ] || return 0
  cp "$1" "/tmp/ostrell-root.$$.tar"
  tar -xf "/tmp/ostrell-root.$$.tar" $M -C "$D"
}
reset_root() {
  [ -f "/tmp/ostrell-root.$$.tar" ] || return 0
  tar -xf "/tmp/ostrell-root.$$.tar" $M -C "$D"
  rm -f "/tmp/ostrell-root.$$.tar"
}
# finish S: the clean-up of a restore whose swap is done.
finish() {
  rm -rf "$1/old" "$1/before" "$1/tree" "$1/zip"
  point
  rm -f "$1/root.tar" "$1/root.part" "$1/emptied" "$1/moved"
  point
  set_root "$1/newroot.tar"
  rm -f "$1/newroot.tar" "$1/newroot.part"
  rm -f "$1/done"
  point
  rm -rf "$1"
  reset_root
}
# undo_one S: the volume put back as it was before the restore that S belongs to.
undo_one() {
  if [ -e "$1/done" ]; then
    finish "$1"
    echo "finished: the restore had ended; its clean-up was completed"
    return 0
  fi
  for e in emptied moved; do
    if [ -e "$1/$e" ]; then
      mkdir -p "$1/tree"
      into "$D" "$1/tree"
      point
      rm -f "$1/$e"
      point
    fi
  done
  for o in old before; do
    if [ -d "$1/$o" ]; then into "$1/$o" "$D"; fi
  done
  point
  set_root "$1/root.tar"
  rm -rf "$1"
  point
  reset_root
  echo "undone: the volume was put back as it was before the restore"
}
# Every state folder, one per line (no pipe: the undo runs in this shell, not a subshell).
undo_all() {
  states=$(find "$D" -mindepth 1 -maxdepth 1 -type d -name "$P*")
  IFS='
'
  for s in $states; do
    IFS=' 	
'
    if [ "$s" != "${KEEP:-}" ]; then undo_one "$s"; fi
  done
  IFS=' 	
'
}
# unpack S ARCHIVE MODE: the archive unpacked into S/tree (with merge: over hard links of the
# volume's entries), its top folder's metadata in S/newroot.tar.
unpack() {
  case "$2" in *.zip) mkdir -p "$1/zip/data"; T=$1/zip/data ;; *) mkdir "$1/tree"; T=$1/tree ;; esac
  if [ "$3" = merge ]; then
    # GNU cp by its path: busybox's find runs its own cp for a bare name, which drops the
    # folders' xattrs and ACLs.
    find "$D" -mindepth 1 -maxdepth 1 ! -name "$P*" -exec /usr/bin/cp -al -t "$T" {} +
    point
  fi
  case "$2" in
    *.zip)
      # A zip of the volume backup holds "data/..."; its password option comes on standard
      # input; -X gives the entries the owners the zip holds.
      UNZIP=$(cat); export UNZIP
      unzip -qo -X "$2" 'data/*' -d "$1/zip"
      unset UNZIP
      mv "$1/zip/data" "$1/tree"
      rm -r "$1/zip" ;;
    *)
      # pigz, where the image has it, decompresses in a thread of its own beside tar.
      if command -v pigz >/dev/null 2>&1; then Z='-I pigz'; else Z=-z; fi
      tar -x $Z -f "$2" $M -C "$T" ;;
  esac
  point
  # Names only the state may have are never taken from an archive.
  find "$1/tree" -mindepth 1 -maxdepth 1 -name "$P*" -exec rm -rf {} +
  tar -c --no-recursion $M -f "$1/newroot.part" -C "$1/tree" .
  mv "$1/newroot.part" "$1/newroot.tar"
  point
}
# link_volume S: the volume's entries the unpacked archive does not hold, hard-linked into
# S/tree (a folder both hold is merged entry by entry; an entry of the archive is never
# replaced, a folder of the volume where the archive has a file fails as tar's would; each is
# a link to the volume's own inode, also where the archive replaced another name of it), then
# the archive's folders given their own metadata again: the merge of an archive unpacked ahead,
# the same tree as the archive unpacked over hard links of the volume's entries.
link_volume() {
  find "$D" -mindepth 1 -maxdepth 1 ! -name "$P*" -exec /usr/bin/cp -aln --no-preserve=links -t "$1/tree" {} +
  point
  tar -xf "$1/dirs.tar" $M -C "$1/tree"
  point
}
# take_root S: the volume's top folder's own metadata, kept in S/root.tar for the undo.
take_root() {
  tar -c --no-recursion $M -f "$1/root.part" -C "$D" .
  mv "$1/root.part" "$1/root.tar"
  point
}
# swap S: the volume's entries set aside in S/old (same inodes), the tree's put in their place.
swap() {
  mkdir "$1/old"
  into "$D" "$1/old"
  if [ -n "$(others)" ]; then echo "the volume's entries could not all be set aside" >&2; exit 1; fi
  point
  : >"$1/emptied"
  point
  into "$1/tree" "$D"
  point
  tar -xf "$1/newroot.tar" $M -C "$D"
  point
  : >"$1/done"
  point
}
state_of() {
  case "$1" in "$P"-*) ;; *) echo "the state folder $1 is not a restore's" >&2; exit 1 ;; esac
  S=$D/$1
}
case "$1" in
  undo) undo_all ;;
  restore)
    # restore ARCHIVE STATE MODE: all of it while the volume's services are stopped.
    undo_all
    state_of "$3"
    mkdir -m 700 "$S"
    point
    take_root "$S"
    unpack "$S" "$2" "$4"
    swap "$S"
    finish "$S" ;;
  prepare)
    # prepare ARCHIVE STATE: the archive unpacked beside the volume's entries while its services
    # still run; nothing of the volume is touched. An undo removes it whole.
    state_of "$3"
    mkdir -m 700 "$S"
    point
    unpack "$S" "$2" replace
    (cd "$S/tree" && find . -type d -print0 | tar -c --null --no-recursion -T - $M -f ../dirs.part)
    mv "$S/dirs.part" "$S/dirs.tar"
    : >"$S/prepared"
    point ;;
  swap)
    # swap STATE MODE: a prepared restore put in place once the services are stopped (with
    # merge: over hard links of the volume's entries). Its clean-up is left for settle, once
    # they run again.
    state_of "$2"
    if [ ! -e "$S/prepared" ]; then echo "the state folder $2 holds no prepared restore" >&2; exit 1; fi
    KEEP=$S undo_all
    take_root "$S"
    if [ "${3:-replace}" = merge ]; then link_volume "$S"; fi
    swap "$S" ;;
  settle|discard)
    # settle STATE: a prepared restore whose swap never began, removed; one whose swap is done,
    # cleaned up; one cut inside its swap is left for the undo.
    state_of "$2"
    if [ -e "$S/done" ]; then
      finish "$S"
      echo "finished: the restore's clean-up was completed"
    elif [ -e "$S/root.tar" ] || [ -e "$S/root.part" ]; then
      echo "the restore in $2 has begun its swap" >&2; exit 1
    elif [ -d "$S" ]; then
      rm -rf "$S"; echo "discarded: the unpacked archive was removed"
    fi ;;
  *) echo "unknown restore step $1" >&2; exit 1 ;;
esac
)sh";

} // namespace ostrell::archive
