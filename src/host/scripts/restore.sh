# restore [--exclude=PATH...] ARCHIVE STATE replace|merge [RECORDED...] | undo [RECORDED...], with the volume at
# /data (a .zip's password option on standard input; for an archive encrypted with age, .tar.gz.age
# or .zip.age, the identity, after a zip's password option as zip_option reads it): "restore"
# unpacks the archive into the new state folder /data/STATE (STATE begins with P and is drawn
# at random, so that no archive can name it; with "merge", over hard links of the volume's
# entries), then swaps the volume's
# entries for the unpacked ones by renames: the volume equals the archive (with "merge", the
# archive over the old content). "undo" puts a volume whose restore did not finish back exactly
# as it was (and finishes the clean-up of one whose swap was done), saying which on standard
# output ("undone:", "finished:", or "nothing to undo:" for a state folder that held nothing of
# the volume, followed by "the restore had not changed the volume" when the swap had not
# begun); an undo that is cut short is finished by the next. Only the RECORDED names (those
# recorded outside the volume) that are root's folders of mode 0700 are state folders; each
# other entry whose name begins with P is left as it is, with a line "left alone: NAME ..."
# from "undo". A restore undoes the RECORDED ones first. Fails, leaving the state for "undo",
# when any step fails. "restore-keep" (same arguments) keeps the state folder once the swap is
# done, with the volume's old entries, for "settle" to clean up or "revert" [RECORDED...] to
# put back as it was ("undone:"; one whose clean-up has begun is finished, "finished:"); a
# revert that is cut short is finished by the next. "prepare" and "swap" do a restore in two
# steps (unpacked while the services run, swapped in once they are stopped); see each step
# below.
#
# Paths a backup left out (a service's ostrell.backup.exclude, recorded in the run's manifest)
# come as "--exclude=PATH" arguments ahead of the step (PATH relative to the volume, taken
# literally). A restore or swap leaves each in the volume as it is: once the archive is unpacked
# (while the services are stopped) the volume's entry at PATH, where it has one below real
# folders, is hard-linked into tree/ at its place (the folders on its way that the archive lacks
# made plain; an archive's entry at PATH dropped), so that the swap puts it back unchanged.
# Where the archive has a file or a link on that way, the step fails before the swap.
#
# The result for the program is a line "state STATE WORD" on standard output for each state
# folder an undo, revert or settle found (WORD: undone, unchanged (the swap had not begun),
# empty, finished or discarded), and "state STATE not-made" from a restore or prepare whose state
# folder could not be made (a read-only or full file system, an immutable top folder): nothing
# of the volume was changed then, and the step fails. The other lines are for the log. A state's
# name is plain, and every other name printed goes through quoted() (backslashes doubled, line
# breaks as \n), so no name in a volume can make a line of its own, nor one that begins as a
# result line does.
#
# A restore keeps its state in /data/{STATE}, a folder whose name the caller draws at random
# for each restore (it begins with P) and records outside the volume before the folder is made,
# on the volume's own file system so that every move is a rename. Nothing an archive holds is
# unpacked anywhere but below tree/, and no archive can know the state's name, so no member can
# reach the markers or old/:
#   root.tar     the top folder's own mode, owners, times, xattrs and ACLs (a tar of "." alone)
#   tree/        the archive unpacked (with --merge: over hard links of the volume's entries)
#   newroot.tar  the top folder's own metadata as the archive has it
#   dirs.tar     an archive unpacked ahead: its folders' own metadata, for a merge
#   prepared     an archive unpacked ahead: tree/ is complete, the volume not touched yet
#   old/         the volume's entries, moved here unchanged (same inodes) during the swap
#   emptied      every entry of the volume is in old/: /data holds only entries of tree/
#   done         the swap has finished; only the clean-up is left (a stack restore keeps it
#                so until every volume of the stack is swapped; "revert" puts it back)
# Each marker is written after what it says holds and removed before what it guards goes:
# without "emptied", /data holds the volume's own entries (some may be in old/); with it,
# /data holds the archive's (some may still be in tree/). The undo moves entries back by
# renames and removes a marker only once what it guarded is put back, so an undo cut at any
# instant is finished by the next one; the clean-up removes "done" last, with the folder. "moved"
# and "before/" are the names an earlier version gave to "emptied" and "old/".
#
# A service that may write the volume's top folder can make a folder of any name there, so a
# name alone proves nothing: only a folder whose name the caller passes as recorded, that is
# this script's user's (root in a helper) with mode 0700 and no link, is a state folder; the
# script works inside it by its current folder, so that a rename of its path changes nothing
# of what it reads. Every other name that begins with P is the service's own data.
# The top folder's metadata is only ever taken from the member "./" of root.tar or newroot.tar.
#
# Handed by the program: P, what the name of every restore's state folder begins with, and M,
# the tar options for what a volume holds besides contents and modes.
# OSTRELL_RESTORE_ROOT (instead of /data) and OSTRELL_CRASH_AT (the script ends at that
# point, as a kill would end it) serve the tests of every crash point; no helper sets them.
# Needs of the image: a POSIX sh (not busybox's), GNU tar, gzip (pigz where it has it), unzip,
# GNU cp at /usr/bin/cp (-al keeps the xattrs and ACLs of folders), GNU find, mv, rm, rmdir,
# mkdir, ls, cat, sed, stat, id, kill, dd, age, and a writable /tmp.

set -eu
set -f
D=${OSTRELL_RESTORE_ROOT:-/data}
ME=$(id -u)
n=0
point() {
  n=$((n + 1))
  if [ "$n" = "${OSTRELL_CRASH_AT:-0}" ]; then kill -9 $$; fi
}
# plain NAME: a name as the caller draws them (nothing a path or a pattern reads).
plain() {
  case "$1" in "$P"-*[!A-Za-z0-9._-]*|"$P"-) return 1 ;; "$P"-*) return 0 ;; *) return 1 ;; esac
}
# ours FOLDER: a folder of this script's user's with mode 0700, not a link: what no service makes.
ours() { [ -d "$1" ] && [ ! -L "$1" ] && [ "$(stat -c '%u %a' "$1")" = "$ME 700" ]; }
# OWN: the recorded names whose folders are state folders (each a plain name).
OWN=
own() {
  for r; do
    plain "$r" || { echo "$r is not a state folder's name" >&2; exit 1; }
    if ours "$D/$r"; then OWN="$OWN $r"; fi
  done
}
# quoted NAME: NAME on one line, each backslash doubled and each line break written \n (byte by
# byte: dash's patterns take bytes).
quoted() {
  q=$1 r=
  while [ -n "$q" ]; do
    c=${q%"${q#?}"}
    q=${q#?}
    case "$c" in
      "\\") r="$r\\\\" ;;
      "
") r="$r\\n" ;;
      *) r="$r$c" ;;
    esac
  done
  printf '%s' "$r"
}
# result STATE WORD: the program's line for the state folder STATE (a plain name).
result() { echo "state $1 $2"; }
# The find tests that leave out every state folder.
skip() { for o in $OWN; do printf '! -name %s ' "$o"; done; }
# The find test that matches every state folder (OWN not empty).
named() {
  o=
  for r in $OWN; do printf '%s-name %s ' "$o" "$r"; o='-o '; done
}
# into FROM TO: every entry at the top of FROM, state folders left out, renamed into TO.
into() {
  find "$1" -mindepth 1 -maxdepth 1 $(skip) -exec sh -c '
    t=$0
    for e; do
      b=${e##*/}
      if [ -e "$t/$b" ] || [ -L "$t/$b" ]; then echo "$b is in $t already" >&2; exit 1; fi
      mv -f "$e" "$t/$b"
    done' "$2" {} +
}
others() { find "$D" -mindepth 1 -maxdepth 1 $(skip); }
# enter S: the current folder made the state folder S, which must be one.
enter() {
  cd -P "$1" && ours . || { echo "${1##*/} is not a state folder" >&2; exit 1; }
}
# decrypted ARCHIVE: a .tar.gz.age's gzip stream, opened with the identity in AI (read once from
# standard input by unpack), never written anywhere in the clear.
decrypted() { printf '%s\n' "$AI" | age -d -i - "$1"; }
# listed ARCHIVE: tar's verbose listing of ARCHIVE with its ACLs.
listed() {
  case "$1" in
    *.tar.gz.age) decrypted "$1" | tar -tvz --acls -f - ;;
    *) tar -tv --acls -f "$1" ;;
  esac
}
# xtar ARCHIVE ARGS...: tar ARGS..., which unpack ARCHIVE, failing also where tar only warns
# that the file system cannot keep what the archive holds: an extended attribute it names, or
# ACLs when the archive has any (on a file system without them tar warns of every entry).
xtar() {
  a=$1
  shift
  x=0
  tar "$@" 2>"/tmp/ostrell-tar.$$" || x=$?
  cat "/tmp/ostrell-tar.$$" >&2
  e=$(cat "/tmp/ostrell-tar.$$")
  rm -f "/tmp/ostrell-tar.$$"
  case "$e" in *"Cannot set '"*"extended attribute"*) x=1 ;; esac
  case "$e" in
    *"POSIX ACLs"*)
      if [ -n "$(listed "$a" | sed -n '/^[^ ]\{10\}+/{p;q;}')" ]; then
        echo "the volume's file system cannot keep the ACLs that $a holds" >&2
        x=1
      fi ;;
  esac
  return $x
}
# top TAR: the top folder's own entry of TAR ("./" alone) laid on the volume's top folder.
top() {
  if [ "$(tar -tf "$1")" != ./ ]; then echo "$1 holds more than the top folder" >&2; exit 1; fi
  xtar "$1" -xf "$1" $M --no-recursion -C "$D" ./
}
# The top folder's own metadata from a tar of ".", also once the state folder is gone (its
# removal changes the top folder's time).
set_root() {
  [ -f "$1" ] || return 0
  cp "$1" "/tmp/ostrell-root.$$.tar"
  top "/tmp/ostrell-root.$$.tar"
}
reset_root() {
  [ -f "/tmp/ostrell-root.$$.tar" ] || return 0
  top "/tmp/ostrell-root.$$.tar"
  rm -f "/tmp/ostrell-root.$$.tar"
}
# drop S: the state folder S (the current folder) emptied from inside, "done" last, and removed.
drop() {
  find . -mindepth 1 -maxdepth 1 ! -name done -exec rm -rf {} +
  rm -f done
  cd "$D"
  rmdir "$1"
}
# finish S: the clean-up of a restore whose swap is done (S the current folder). root.tar goes
# first: a done restore without it is one whose old entries may be gone, which no revert takes.
finish() {
  rm -f root.tar root.part emptied moved
  point
  rm -rf old before tree zip
  point
  set_root newroot.tar
  rm -f newroot.tar newroot.part
  point
  drop "$1"
  reset_root
}
# undo_one S: the volume put back as it was before the restore that S belongs to; one whose
# swap is done is finished, or with REVERT set put back too while its clean-up has not begun.
undo_one() {
  enter "$1"
  if [ -e done ] && { [ -z "${REVERT:-}" ] || [ ! -e root.tar ]; }; then
    finish "$1"
    echo "finished: the restore had ended; its clean-up was completed"
    result "${1##*/}" finished
    return 0
  fi
  if [ -e done ]; then
    # Without "done" a swap that has ended is one cut after "emptied", which the undo below puts
    # back entry by entry; a revert cut before this is done again by the next.
    rm -f done
    point
  fi
  found=
  held=$(ls -A)
  for e in emptied moved; do
    if [ -e "$e" ]; then
      found=1
      mkdir -p tree
      into "$D" tree
      point
      rm -f "$e"
      point
    fi
  done
  for o in old before; do
    if [ -d "$o" ]; then found=1; into "$o" "$D"; fi
  done
  point
  set_root root.tar
  drop "$1"
  point
  reset_root
  # Without old/ or "emptied" the swap had not begun (it makes old/ first); an empty folder may
  # also be what a clean-up cut after its last step leaves.
  if [ -n "$found" ]; then
    echo "undone: the volume was put back as it was before the restore"
    result "${1##*/}" undone
  elif [ -n "$held" ]; then
    echo "nothing to undo: the restore had not changed the volume; what it had unpacked was removed"
    result "${1##*/}" unchanged
  else
    echo "nothing to undo: the state folder was empty; it was removed"
    result "${1##*/}" empty
  fi
}
# Every recorded state folder but KEEP.
undo_all() {
  for u in $OWN; do
    if [ "$D/$u" != "${KEEP:-}" ] && ours "$D/$u"; then undo_one "$D/$u"; fi
  done
  cd "$D"
}
# zip_option: the zip's password option ahead of an identity: its length in bytes on a line,
# then the option itself.
zip_option() { read -r n; dd bs=1 count="$n" 2>/dev/null; }
# unpack S ARCHIVE MODE: the archive unpacked into tree (with merge: over hard links of the
# volume's entries), its top folder's metadata in newroot.tar (S the current folder).
unpack() {
  case "$2" in
    *.tar.gz.age)
      # Decrypted on its way into tar (decrypted()), so that the volume's file system needs no
      # room for a copy of it; the identity comes on standard input.
      AI=$(cat) ;;
    *.zip.age)
      # unzip needs a file: a .zip.age is decrypted into the state folder first (the volume's
      # file system holds what it holds in the clear anyway), with the identity on standard
      # input after the zip's password option; what stays of it goes with the state folder.
      zo=$(zip_option)
      age -d -i - -o opened.zip "$2"
      set -- "$1" "$PWD/opened.zip" "$3" ;;
  esac
  case "$2" in *.zip) mkdir -p zip/data; T=zip/data ;; *) mkdir tree; T=tree ;; esac
  if [ "$3" = merge ]; then
    # GNU cp by its path: busybox's find runs its own cp for a bare name, which drops the
    # folders' xattrs and ACLs.
    find "$D" -mindepth 1 -maxdepth 1 $(skip) -exec /usr/bin/cp -al -t "$T" {} +
    point
  fi
  case "$2" in
    *.zip)
      # A zip of the volume backup holds "data/..."; its password option comes on standard
      # input; -X gives the entries the owners the zip holds.
      UNZIP=${zo-$(cat)}; export UNZIP
      unzip -qo -X "$2" 'data/*' -d zip
      unset UNZIP
      mv zip/data tree
      rm -r zip ;;
    *)
      # pigz, where the image has it, decompresses in a thread of its own beside tar.
      if command -v pigz >/dev/null 2>&1; then Z='-I pigz'; else Z=-z; fi
      case "$2" in
        *.tar.gz.age)
          rm -f "/tmp/ostrell-age.$$"
          { decrypted "$2" || echo failed >"/tmp/ostrell-age.$$"; } | xtar "$2" -x -z -f - $M -C "$T"
          if [ -e "/tmp/ostrell-age.$$" ]; then
            rm -f "/tmp/ostrell-age.$$"
            echo "$2 could not be decrypted" >&2
            exit 1
          fi ;;
        *) xtar "$2" -x $Z -f "$2" $M -C "$T" ;;
      esac ;;
  esac
  case "$2" in "$PWD"/opened.*) rm -f "$2" ;; esac
  point
  # The names of state folders are never taken from an archive.
  find tree -mindepth 1 -maxdepth 1 \( $(named) \) -exec rm -rf {} +
  tar -c --no-recursion $M -f newroot.part -C tree .
  mv newroot.part newroot.tar
  point
}
# link_volume S: the volume's entries the unpacked archive does not hold, hard-linked into
# tree (a folder both hold is merged entry by entry; an entry of the archive is never
# replaced, a folder of the volume where the archive has a file fails as tar's would; each is
# a link to the volume's own inode, also where the archive replaced another name of it), then
# the archive's folders given their own metadata again: the merge of an archive unpacked ahead,
# the same tree as the archive unpacked over hard links of the volume's entries.
link_volume() {
  find "$D" -mindepth 1 -maxdepth 1 $(skip) -exec /usr/bin/cp -aln --no-preserve=links -t tree {} +
  point
  xtar dirs.tar -xf dirs.tar $M -C tree
  point
}
# take_root S: the volume's top folder's own metadata, kept in root.tar for the undo.
take_root() {
  tar -c --no-recursion $M -f root.part -C "$D" .
  mv root.part root.tar
  point
}
# swap S: the volume's entries set aside in old (same inodes), the tree's put in their place.
swap() {
  mkdir old
  into "$D" old
  if [ -n "$(others)" ]; then echo "the volume's entries could not all be set aside" >&2; exit 1; fi
  point
  : >emptied
  point
  into tree "$D"
  point
  top newroot.tar
  point
  : >done
  point
}
state_of() {
  plain "$1" || { printf "the state folder %s is not a restore's\n" "$(quoted "$1")" >&2; exit 1; }
  S=$D/$1
}
# make_state: the state folder S made, or the step ends, saying so, with the volume unchanged.
make_state() {
  if ! mkdir -m 700 "$S"; then
    result "${S##*/}" not-made
    echo "the state folder ${S##*/} could not be made in the volume (a read-only or full file system, or an" \
      "immutable top folder); the volume was not changed" >&2
    exit 1
  fi
}
# keep: each path of K (one a line) that the volume holds, hard-linked into tree at its place
# (the current folder a state folder, tree unpacked).
keep() {
  [ -n "$K" ] || return 0
  printf '%s\n' "$K" | while IFS= read -r k; do
    case "$k" in "$P"*) continue ;; esac # never a state folder
    q=$D r=$k
    while :; do
      case "$r" in */*) ;; *) break ;; esac
      q=$q/${r%%/*} r=${r#*/}
      if [ -L "$q" ] || [ ! -d "$q" ]; then q=; break; fi
    done
    if [ -z "$q" ] || { [ ! -e "$q/$r" ] && [ ! -L "$q/$r" ]; }; then continue; fi
    w=tree r=$k
    while :; do
      case "$r" in */*) ;; *) break ;; esac
      w=$w/${r%%/*} r=${r#*/}
      if [ -L "$w" ] || { [ -e "$w" ] && [ ! -d "$w" ]; }; then
        printf 'the archive holds a file where the volume keeps the left-out path %s\n' "$(quoted "$k")" >&2
        exit 1
      fi
      [ -d "$w" ] || mkdir "$w"
    done
    rm -rf "${w:?}/${r:?}"
    /usr/bin/cp -al "$q/$r" "$w/$r"
  done
  point
}
# Every name at the top of the volume that begins with RESTORE_STATE and is no state folder.
strangers() {
  set +f
  for e in "$D/$P"*; do
    if [ ! -e "$e" ] && [ ! -L "$e" ]; then continue; fi
    b=${e##*/}
    s=
    for o in $OWN; do if [ "$o" = "$b" ]; then s=1; fi; done
    # printf, not dash's echo, which would turn a \n of the name into a line break.
    if [ -z "$s" ]; then printf 'left alone: %s is not a state folder of a restore\n' "$(quoted "$b")"; fi
  done
  set -f
}
cd "$D"
K=
while [ $# -gt 0 ]; do
  case "$1" in
    --exclude=*) K="$K${K:+
}${1#--exclude=}"; shift ;;
    *) break ;;
  esac
done
case "$1" in
  undo)
    # undo [STATE...]: the recorded state folders undone (or finished); nothing else touched.
    shift
    own "$@"
    undo_all
    strangers ;;
  revert)
    # revert [STATE...]: the recorded state folders undone, a restore whose swap is done put back
    # as well (one whose clean-up has begun is finished); nothing else touched.
    shift
    own "$@"
    REVERT=1 undo_all
    strangers ;;
  restore|restore-keep)
    # restore ARCHIVE STATE MODE [STATE...]: all of it while the volume's services are
    # stopped; the recorded STATEs after MODE, of earlier restores, are undone first.
    # restore-keep: the same, its state kept once the swap is done, for settle or revert.
    step=$1 archive=$2 state=$3 way=$4
    shift 4
    own "$@"
    undo_all
    state_of "$state"
    make_state
    OWN="$OWN $state"
    point
    enter "$S"
    take_root "$S"
    unpack "$S" "$archive" "$way"
    keep
    swap "$S"
    if [ "$step" = restore ]; then finish "$S"; fi ;;
  prepare)
    # prepare ARCHIVE STATE: the archive unpacked beside the volume's entries while its services
    # still run; nothing of the volume is touched. An undo removes it whole.
    state_of "$3"
    make_state
    OWN=" $3"
    point
    enter "$S"
    unpack "$S" "$2" replace
    (cd tree && find . -type d -print0 | tar -c --null --no-recursion -T - $M -f ../dirs.part)
    mv dirs.part dirs.tar
    : >prepared
    point ;;
  swap)
    # swap STATE [MODE [STATE...]]: a prepared restore put in place once the services are
    # stopped (with merge: over hard links of the volume's entries); the recorded STATEs after
    # MODE, of earlier restores, are undone first. Its clean-up is left for settle, once they
    # run again.
    state_of "$2"
    way=${3:-replace}
    shift 2
    if [ $# -gt 0 ]; then shift; fi
    own "${S##*/}" "$@"
    enter "$S"
    if [ ! -e prepared ]; then echo "the state folder ${S##*/} holds no prepared restore" >&2; exit 1; fi
    KEEP=$S undo_all
    enter "$S"
    take_root "$S"
    if [ "$way" = merge ]; then link_volume "$S"; fi
    keep
    swap "$S" ;;
  settle|discard)
    # settle STATE: a prepared restore whose swap never began, removed; one whose swap is done,
    # cleaned up; one cut inside its swap is left for the undo.
    state_of "$2"
    own "$2"
    if [ -d "$S" ] && ! ours "$S"; then
      echo "left alone: $2 is not a state folder of a restore"
    elif [ -d "$S" ]; then
      enter "$S"
      if [ -e done ]; then
        finish "$S"
        echo "finished: the restore's clean-up was completed"
        result "$2" finished
      elif [ -e root.tar ] || [ -e root.part ]; then
        echo "the restore in $2 has begun its swap" >&2; exit 1
      else
        drop "$S"; echo "discarded: the unpacked archive was removed"
        result "$2" discarded
      fi
    fi ;;
  *) echo "unknown restore step $1" >&2; exit 1 ;;
esac
