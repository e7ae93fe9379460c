# precopy VOLUME...: with each volume at /data/{VOLUME} (read-only) and the staging folder at
# /staging, while the services run: for each volume the listing of its entries ({TAR}.l0, TAR
# being /staging/{VOLUME}.tar), then its copy, the folder {TAR}.tree, and "copied ahead
# {VOLUME}" on standard output; a volume that cannot be copied ahead (a staging folder that
# does not keep extended attributes and ACLs, a name that holds a line break, a listing or a
# copy that failed) is left to the copy while stopped, with "not copied ahead {VOLUME}: {REASON}".
# The listing comes first, then (a tick of the kernel's clock later, so that a change made after
# rsync read an entry never keeps the ctime the listing saw) the copy. Entries that change or
# vanish meanwhile are set right by the copy of the change.
# Runs after copy_functions.sh, with what the program hands that.
# Needs of the image: rsync, sleep (of a tenth of a second), and what copy_functions.sh needs.

held=yes
holds_attributes || held=
for v in "$@"; do
  t=$S/$v.tar
  clean "$t"
  if [ -z "$held" ]; then
    echo "not copied ahead $v: the staging folder cannot hold extended attributes and ACLs"
    continue
  fi
  if ! listable "$V/$v"; then echo "not copied ahead $v: a name in it holds a line break"; continue; fi
  if ! listing "$V/$v" "$t.l0"; then echo "not copied ahead $v: it could not be listed"; clean "$t"; continue; fi
  sleep 0.1
  rsync $R "$V/$v/" "$t.tree/"
  s=$?
  if [ "$s" = 0 ] || [ "$s" = 24 ]; then
    echo "copied ahead $v"
  else
    echo "not copied ahead $v: rsync ended with status $s"
    clean "$t"
  fi
done
exit 0
