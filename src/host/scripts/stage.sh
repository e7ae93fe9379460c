# stage [--exclude=PATH...] VOLUME[:running]...: with each volume at /data/{VOLUME} (read-only) and the staging
# folder at /staging, while the services are stopped (but those of a VOLUME given as
# {VOLUME}:running, which a service that is not stopped mounts), one volume after another, and
# "staged {VOLUME}" on standard output once its copy is whole. A volume copied ahead has its change copied into its
# tree, which is then compared with the volume entry by entry (metadata); a copy that differs
# or whose change could not be copied says "copied whole {VOLUME}: {REASON}" and is replaced by
# the tar stream of a backup, uncompressed, into /staging/{VOLUME}.tar (readable by root alone),
# as every volume not copied ahead is. A copy that fails is removed and the others still made.
# Fails when any failed.
# A copy made ahead is brought to the volume's state in three steps: rsync with --delete for the
# structure (what is gone or of another type removed, what is new or differs in size or mtime
# copied, every attribute set); rsync again for the content of every regular file whose line in
# the listing changed (another inode, another ctime, or new) or that the first step copied,
# whatever its size and mtime say (with -S only a file with holes in the volume); then the
# proof: a dry run that compares the metadata of every entry of copy and volume (type, mode,
# owners, size, mtime to the nanosecond, link target, xattrs, ACLs, hard link groups), a dry run
# that compares the content (checksums) of every file the second step copied, and the volume's
# listing once more, equal to the one taken before the first step (tar's rule, "file changed as
# we read it": nothing changed while the volume was copied). A copy that differs, or any step
# that fails, is dropped and the volume copied whole, with one line saying why; that tar stream
# fails the volume when a file changed as tar read it, as a backup without staging does.
# A volume whose services keep running is first given what precopy.sh gives it before its copy
# (a tick of the clock and a sync of its file system), so that any change from then on, also
# through a shared mapping, stamps a new ctime and so shows in the last listing; its tar stream
# too comes after a sync.
# Runs after copy_functions.sh, with what the program hands that, and M: the options of every
# backup's tar stream.
# Needs of the image: rsync, GNU tar, sort, comm, sed, tr, wc, head, sleep, sync (-f), and what
# copy_functions.sh needs.

# change TAR DIR LIVE: the copy made ahead brought to DIR's state and proven; else the reason on standard output.
change() {
  t=$1
  if ! listable "$2"; then echo "a name in it now holds a line break"; return 1; fi
  listing "$2" "$t.l1" || { echo "it could not be listed"; return 1; }
  if [ -n "$3" ]; then
    sleep 0.1
    sync -f "$2" || { echo "its file system could not be synced"; return 1; }
  fi
  sort "$t.l0" >"$t.s0" && sort "$t.l1" >"$t.s1" || { echo "it could not be listed"; return 1; }
  rsync $R -S -8 --delete --out-format='%i %n' "$2/" "$t.tree/" >"$t.moved" || {
    echo "rsync ended with status $? on its change"; return 1
  }
  # The files whose line changed, and any other that the pass of the structure copied (with -S:
  # the next pass writes a file without holes in the volume whole again).
  { comm -13 "$t.s0" "$t.s1" | sed -n 's/^[^ ]* [^ ]* f //p' && sed -n 's|^[>h]f[^ ]* |./|p' "$t.moved"; } |
    sort -u >"$t.force" || { echo "its change could not be listed"; return 1; }
  holes "$2" "$t.holed" "$t.whole" "$t.force" || { echo "its changed files could not be listed"; return 1; }
  tr '\n' '\0' <"$t.holed" >"$t.holed0" && tr '\n' '\0' <"$t.whole" >"$t.force0" &&
    tr '\n' '\0' <"$t.force" >"$t.check0" || { echo "its change could not be listed"; return 1; }
  rsync $R -S --no-r -I --files-from="$t.holed0" --from0 "$2/" "$t.tree/" >&2 &&
    rsync $R --no-r -I --files-from="$t.force0" --from0 "$2/" "$t.tree/" >&2 || {
    echo "rsync ended with status $? on its changed files"; return 1
  }
  rsync $R --delete -n -i "$2/" "$t.tree/" >"$t.proof" &&
    rsync $R --no-r -c -n -i --files-from="$t.check0" --from0 "$2/" "$t.tree/" >>"$t.proof" || {
    echo "its copy could not be compared with it"; return 1
  }
  if [ -s "$t.proof" ]; then
    echo "its copy differed from it in $(wc -l <"$t.proof") entries, the first: $(head -n 1 "$t.proof")"
    return 1
  fi
  listing "$2" "$t.l2" && sort "$t.l2" >"$t.s2" || { echo "it could not be listed again"; return 1; }
  comm -3 "$t.s1" "$t.s2" >"$t.moved" || { echo "it could not be listed again"; return 1; }
  if [ -s "$t.moved" ]; then
    echo "it changed while it was copied, first at $(sed -n '1s/^[[:space:]]*[^ ]* [^ ]* [^ ]* //p' "$t.moved")"
    return 1
  fi
}
status=0
X=
for a in "$@"; do
  case "$a" in --exclude=*) X="$X${a#--exclude=}
"; continue ;; esac
  v=${a%:running}
  if ! excluding "$X"; then
    echo "the copy of volume $v failed: its excluded paths could not be written down" >&2
    X='' status=1
    continue
  fi
  X=
  live=
  [ "$v" = "$a" ] || live=running
  t=$S/$v.tar
  if [ -d "$t.tree" ] && [ -f "$t.l0" ]; then
    if why=$(change "$t" "$V/$v" "$live"); then
      for e in $C; do [ "$e" = .tree ] || rm -f "$t$e"; done
      echo "staged $v"
      continue
    fi
    echo "copied whole $v: $why"
  fi
  clean "$t"
  if [ -n "$live" ] && ! sync -f "$V/$v"; then
    echo "the copy of volume $v failed: its file system could not be synced" >&2
    status=1
    continue
  fi
  tar -cf "$t" $M $XT -C "$V/$v" .
  s=$?
  if [ "$s" = 0 ]; then
    echo "staged $v"
  else
    # Status 1: a file changed as tar read it (a service that keeps running); the copy may hold
    # it torn, so it fails as a direct backup does.
    if [ "$s" = 1 ]; then
      echo "the copy of volume $v failed: files changed while they were read" >&2
    else
      echo "the copy of volume $v failed" >&2
    fi
    rm -f "$t"
    status=1
  fi
done
rm -f "$XF" "$XF.tar" "$XF.rsync"
exit $status
