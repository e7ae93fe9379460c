# What the copies ahead share (precopy and stage begin with it), run with no unset variable,
# no file name expansion and umask 077. A volume's copy is the tree {TAR}.tree (TAR being
# {staging}/{VOLUME}.tar), made by rsync with every attribute the backup's tar keeps: modes,
# numeric owners, times, links, hard link groups, devices, xattrs, ACLs and holes. rsync never
# follows a symbolic link in the copy, so no entry of one volume can reach another's copy.
# The listing of a volume is "INODE CTIME TYPE PATH" per entry (the ctime to the nanosecond, as
# the volume's own kernel stamped it; PATH as "./..."); a name that holds a line break cannot be
# listed so, and such a volume is copied whole while the services are stopped.
# Handed by the program: C, the endings of the files a copy leaves beside its tar.
# OSTRELL_STAGING and OSTRELL_VOLUMES (instead of /staging and /data) serve the tests; no helper
# sets them.
# Needs of the image: GNU find (-printf), rm, head, sed, setfattr, getfattr, setfacl, getfacl.

set -u
set -f
umask 077
export LC_ALL=C
S=${OSTRELL_STAGING:-/staging}
V=${OSTRELL_VOLUMES:-/data}
R='-aHAXS --numeric-ids'
# clean TAR: the copy of a volume and everything beside it (C: the endings of what a copy
# leaves beside TAR), with the names earlier versions used.
clean() {
  c=$1
  for e in $C .t0 .read .staged .s1list .gone .renew .renewing; do set -- "$@" "$c$e"; done
  rm -rf "$@"
}
listable() { [ -z "$(find "$1" -name '*
*' | head -n 1)" ]; }
# listing DIR FILE: the listing of DIR into FILE. An entry that a service removes while it is
# walked is no failure (it is not in the listing, as if removed before); any other error is.
listing() {
  e=$( (cd "$1" && find . -printf '%i %C@ %y %p\n' >"$2") 2>&1) && return 0
  [ -n "$e" ] && [ -z "$(printf '%s\n' "$e" | sed '/: No such file or directory$/d')" ]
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
