#include "archive/scripts.hpp"

namespace ostrell::archive {

// A restore keeps its state in /data/{STATE}, a folder whose name the caller draws at random
// for each restore (it begins with RESTORE_STATE), on the volume's own file system so that
// every move is a rename. Nothing an archive holds is unpacked anywhere but below tree/, and
// no archive can know the state's name, so no member can reach the markers or old/:
//   root.tar     the top folder's own mode, owners, times, xattrs and ACLs (a tar of "." alone)
//   tree/        the archive unpacked (with --merge: over hard links of the volume's entries)
//   newroot.tar  the top folder's own metadata as the archive has it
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
    undo_one "$s"
  done
  IFS=' 	
'
}
if [ "$1" = undo ]; then undo_all; exit 0; fi
undo_all
case "$3" in "$P"-*) ;; *) echo "the state folder $3 is not a restore's" >&2; exit 1 ;; esac
S=$D/$3
mkdir -m 700 "$S"
point
tar -c --no-recursion $M -f "$S/root.part" -C "$D" .
mv "$S/root.part" "$S/root.tar"
point
case "$2" in *.zip) mkdir -p "$S/zip/data"; T=$S/zip/data ;; *) mkdir "$S/tree"; T=$S/tree ;; esac
if [ "$4" = merge ]; then
  find "$D" -mindepth 1 -maxdepth 1 ! -name "$P*" -exec cp -al -t "$T" {} +
  point
fi
case "$2" in
  *.zip)
    # A zip of the volume backup holds "data/..."; its password option comes on standard
    # input; -X gives the entries the owners the zip holds.
    UNZIP=$(cat); export UNZIP
    unzip -qo -X "$2" 'data/*' -d "$S/zip"
    unset UNZIP
    mv "$S/zip/data" "$S/tree"
    rm -r "$S/zip" ;;
  *)
    # pigz, where the image has it, decompresses in a thread of its own beside tar.
    if command -v pigz >/dev/null 2>&1; then Z='-I pigz'; else Z=-z; fi
    tar -x $Z -f "$2" $M -C "$T" ;;
esac
point
# Names only the state may have are never taken from an archive.
find "$S/tree" -mindepth 1 -maxdepth 1 -name "$P*" -exec rm -rf {} +
tar -c --no-recursion $M -f "$S/newroot.part" -C "$S/tree" .
mv "$S/newroot.part" "$S/newroot.tar"
point
mkdir "$S/old"
into "$D" "$S/old"
if [ -n "$(others)" ]; then echo "the volume's entries could not all be set aside" >&2; exit 1; fi
point
: >"$S/emptied"
point
into "$S/tree" "$D"
point
tar -xf "$S/newroot.tar" $M -C "$D"
point
: >"$S/done"
point
finish "$S"
)sh";

} // namespace ostrell::archive
