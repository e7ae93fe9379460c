# What the copies ahead share (precopy and stage begin with it), run with no unset variable,
# no file name expansion and umask 077. A volume's copy is the tree {TAR}.tree (TAR being
# {staging}/{VOLUME}.tar), made by rsync with every attribute the backup's tar keeps: modes,
# numeric owners, times to the nanosecond, links, hard link groups, devices, xattrs, ACLs and
# holes. rsync never follows a symbolic link in the copy, so no entry of one volume can reach
# another's copy. Holes only where the volume has them: rsync's -S makes a hole of every run
# of zeros, so it copies only the files that have holes in the volume (fewer blocks than their
# size); any other file is written whole, its blocks of zeros allocated as in the volume.
# The listing of a volume is "INODE CTIME TYPE PATH" per entry (the ctime to the nanosecond, as
# the volume's own kernel stamped it; PATH as "./..."); a name that holds a line break cannot be
# listed so, and such a volume is copied whole while the services are stopped.
# A backup may leave paths of a volume out (a service's ostrell.backup.exclude): given as
# "--exclude=PATH" arguments ahead of the volume they belong to (PATH relative to the volume,
# taken literally), they are neither copied nor listed, nor compared by the proof, nor in its tar.
# Handed by the program: C, the endings of the files a copy leaves beside its tar.
# OSTRELL_STAGING and OSTRELL_VOLUMES (instead of /staging and /data) serve the tests; no helper
# sets them.
# Needs of the image: GNU find (-printf, -files0-from), rm, head, sed, awk, sort, tr, setfattr,
# getfattr, setfacl, getfacl.

set -u
set -f
umask 077
export LC_ALL=C
S=${OSTRELL_STAGING:-/staging}
V=${OSTRELL_VOLUMES:-/data}
R1='-aHAX --numeric-ids --modify-window=-1'
R=$R1
XT=
XF=/tmp/ostrell-x.$$
# excluding PATHS: the current volume's paths left out, PATHS one a line (possibly none):
# XF (a file in /tmp) holds them, {XF}.tar tar's patterns of them (XT, tar's options for
# them, ahead of the volume's folder) and R rsync's options with their rules (a literal path
# anchored at the volume's top; with a wildcard character in it, each one escaped).
excluding() {
  printf '%s' "$1" | sed '/^$/d' >"$XF" &&
    sed 's|^|./|' "$XF" >"$XF.tar" &&
    sed '/[][*?]/s/[][*?\\]/\\&/g; s|^|/|' "$XF" >"$XF.rsync" || return 1
  R=$R1 XT=
  if [ -s "$XF" ]; then
    R="$R1 --exclude-from=$XF.rsync"
    XT="--anchored --no-wildcards -X $XF.tar"
  fi
}
# unexcluded FILE FIELDS: the lines of FILE ("FIELDS fields, then ./PATH") without those of an
# excluded path or an entry below one.
unexcluded() {
  [ -s "$XF" ] || return 0
  awk -v f="$2" 'NR == FNR { x["./" $0] = 1; next }
    { p = $0; for (i = 0; i < f; i++) sub(/^[^ ]* /, "", p)
      while (p != "." && p != "") { if (p in x) next; sub(/\/[^\/]*$/, "", p) } print }' \
    "$XF" "$1" >"$1.x" && mv "$1.x" "$1"
}
# clean TAR: the copy of a volume and everything beside it (C: the endings of what a copy
# leaves beside TAR), with the names earlier versions used.
clean() {
  c=$1
  for e in $C .t0 .read .staged .s1list .gone .renew .renewing; do set -- "$@" "$c$e"; done
  rm -rf "$@"
}
listable() { [ -z "$(find "$1" -name '*
*' | head -n 1)" ]; }
# vanished ERRORS: whether a walk's error output ERRORS names only entries removed while it
# was walked (no failure: as if removed before).
vanished() { [ -z "$(printf '%s\n' "$1" | sed '/: No such file or directory$/d')" ]; }
# listing DIR FILE: the listing of DIR into FILE. An entry that a service removes while it is
# walked is no failure (it is not in the listing, as if removed before); any other error is.
listing() {
  if ! e=$( (cd "$1" && find . -printf '%i %C@ %y %p\n' >"$2") 2>&1); then
    [ -n "$e" ] && vanished "$e" || return 1
  fi
  unexcluded "$2" 3
}
# coarse LISTING: whether no ctime of the listing has a fraction of a second: a file system
# that stamps whole seconds (ext3, ext4 with 128-byte inodes), on which a change made in the
# second the listing was taken keeps the ctime it saw. (On one that stamps nanoseconds, an
# entry's ctime falls on a whole second once in a billion.)
coarse() { [ -z "$(sed -n '/^[0-9]* [0-9]*\.[0-9]*[1-9]/{p;q;}' "$1")" ]; }
# holes DIR HOLED WHOLE [NAMES]: the regular files of DIR (those NAMES names, "./PATH" lines,
# when given; else all) sorted into HOLED, those with holes (fewer bytes in blocks than their
# size), and WHOLE, the others, as sorted "./PATH" lines. Entries removed meanwhile are left out.
holes() {
  h=$2 w=$3
  if [ $# -gt 3 ]; then
    tr '\n' '\0' <"$4" >"$h.names" || return 1
    set -- "$1" -files0-from "$h.names" -maxdepth 0
  else
    set -- "$1" .
  fi
  if ! e=$( (cd "$1" && shift && find "$@" -type f -printf '%b %s %p\n' >"$h.all") 2>&1); then
    [ -n "$e" ] && vanished "$e" || return 1
  fi
  awk -v h="$h.u" -v w="$w.u" 'BEGIN { printf "" >h; printf "" >w }
    { n = $0; sub(/^[0-9]+ [0-9]+ /, "", n); if ($1 * 512 < $2) print n >h; else print n >w }' "$h.all" &&
    unexcluded "$h.u" 0 && unexcluded "$w.u" 0 &&
    sort "$h.u" >"$h" && sort "$w.u" >"$w" && rm -f "$h.all" "$h.names" "$h.u" "$w.u"
}
# holds_attributes: whether the staging folder keeps a user.* extended attribute and an ACL.
holds_attributes() {
  f=$S/.ostrell-probe.$$
  rm -f "$f"
  : >"$f" || return 1
  held=1
  if setfattr -n user.ostrell -v probe "$f" && [ "$(getfattr --only-values -n user.ostrell "$f")" = probe ] &&
    setfacl -m u:65533:r "$f"; then
    case "$(getfacl -cn "$f")" in *user:65533:r--*) held=0 ;; esac
  fi 2>/dev/null
  rm -f "$f"
  return $held
}
