# stage VOLUME...: with each volume at /data/{VOLUME} (read-only) and the staging folder at
# /staging, while the services are stopped, one volume after another, and "staged {VOLUME}" on
# standard output once its copy is whole. A volume copied ahead has its change copied into its
# tree, which is then compared with the volume entry by entry (metadata); a copy that differs
# or whose change could not be copied says "copied whole {VOLUME}: {REASON}" and is replaced by
# the tar stream of a backup, uncompressed, into /staging/{VOLUME}.tar (readable by root alone),
# as every volume not copied ahead is. A copy that fails is removed and the others still made.
# Fails when any failed.
# A copy made ahead is brought to the volume's state in three steps: rsync with --delete for the
# structure (what is gone or of another type removed, what is new or differs in size or mtime
# copied, every attribute set); rsync again for the content of every regular file whose line in
# the listing changed (another inode, another ctime, or new), whatever its size and mtime say;
# then the proof, a dry run that compares the metadata of every entry of copy and volume (type,
# mode, owners, size, mtime, link target, xattrs, ACLs, hard link groups). A copy that differs,
# or any step that fails, is dropped and the volume copied whole, with one line saying why.
# Runs after copy_functions.sh, with what the program hands that, and M: the options of every
# backup's tar stream.
# Needs of the image: rsync, GNU tar, sort, comm, sed, tr, wc, head, and what copy_functions.sh
# needs.

# change TAR DIR: the copy made ahead brought to DIR's state and proven; else the reason on standard output.
change() {
  t=$1
  if ! listable "$2"; then echo "a name in it now holds a line break"; return 1; fi
  listing "$2" "$t.l1" && sort "$t.l0" >"$t.s0" && sort "$t.l1" >"$t.s1" || { echo "it could not be listed"; return 1; }
  comm -13 "$t.s0" "$t.s1" | sed -n 's/^[^ ]* [^ ]* f //p' | tr '\n' '\0' >"$t.force" || {
    echo "its change could not be listed"; return 1
  }
  rsync $R --delete "$2/" "$t.tree/" >&2 || { echo "rsync ended with status $? on its change"; return 1; }
  rsync $R --no-r -I --files-from="$t.force" --from0 "$2/" "$t.tree/" >&2 || {
    echo "rsync ended with status $? on its changed files"; return 1
  }
  rsync $R --delete -n -i "$2/" "$t.tree/" >"$t.proof" || { echo "its copy could not be compared with it"; return 1; }
  if [ -s "$t.proof" ]; then
    echo "its copy differed from it in $(wc -l <"$t.proof") entries, the first: $(head -n 1 "$t.proof")"
    return 1
  fi
}
status=0
for v in "$@"; do
  t=$S/$v.tar
  if [ -d "$t.tree" ] && [ -f "$t.l0" ]; then
    if why=$(change "$t" "$V/$v"); then
      rm -f "$t.l0" "$t.l1" "$t.s0" "$t.s1" "$t.force" "$t.proof"
      echo "staged $v"
      continue
    fi
    echo "copied whole $v: $why"
  fi
  clean "$t"
  tar -cf "$t" $M -C "$V/$v" .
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
exit $status
