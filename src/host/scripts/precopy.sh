# precopy [--exclude=PATH...] VOLUME...: with each volume at /data/{VOLUME} (read-only) and the staging folder at
# /staging, while the services run: for each volume the listing of its entries ({TAR}.l0, TAR
# being /staging/{VOLUME}.tar), then its copy, the folder {TAR}.tree, and "copied ahead
# {VOLUME}" on standard output; a volume that cannot be copied ahead (a staging folder that
# does not keep extended attributes and ACLs, a name that holds a line break, a file system
# that stamps whole seconds, a listing, sync or copy that failed) is left to the copy while
# stopped, with "not copied ahead {VOLUME}: {REASON}".
# The change rule: an entry changed once rsync has read it has another ctime than the listing
# saw, so that the stage copies it again. Hence, between the listing and the copy:
# - a tick of the kernel's clock (a tenth of a second; ctimes come from its coarse clock, a few
#   milliseconds apart): a change made after rsync read an entry is stamped later than any
#   ctime the listing saw. On a file system that stamps whole seconds it would keep the ctime
#   of the same second, so such volumes are not copied ahead (coarse).
# - a sync of the volume's file system (sync -f: syncfs): a write through a shared mapping
#   stamps a new ctime only when it faults on a page that is not dirty, and a page written
#   before the listing may still be dirty. Writeback leaves every page clean and
#   write-protected, so once the sync is done the first write to any page of a file stamps its
#   ctime; what was written before it is in the page cache rsync reads.
# Entries that change or vanish meanwhile are set right by the copy of the change.
# Runs after copy_functions.sh, with what the program hands that.
# Needs of the image: rsync, sleep (of a tenth of a second), sync (-f), and what
# copy_functions.sh needs.

held=yes
holds_attributes || held=
X=
for v in "$@"; do
  case "$v" in --exclude=*) X="$X${v#--exclude=}
"; continue ;; esac
  if ! excluding "$X"; then echo "not copied ahead $v: its excluded paths could not be written down"; X=; continue; fi
  X=
  t=$S/$v.tar
  clean "$t"
  if [ -z "$held" ]; then
    echo "not copied ahead $v: the staging folder cannot hold extended attributes and ACLs"
    continue
  fi
  if ! listable "$V/$v"; then echo "not copied ahead $v: a name in it holds a line break"; continue; fi
  if ! listing "$V/$v" "$t.l0"; then echo "not copied ahead $v: it could not be listed"; clean "$t"; continue; fi
  if coarse "$t.l0"; then
    echo "not copied ahead $v: its file system stamps whole seconds, too coarse to tell a change in the second it was read"
    clean "$t"
    continue
  fi
  sleep 0.1
  if ! sync -f "$V/$v"; then echo "not copied ahead $v: its file system could not be synced"; clean "$t"; continue; fi
  if ! holes "$V/$v" "$t.holed" "$t.whole"; then
    echo "not copied ahead $v: its files could not be listed"
    clean "$t"
    continue
  fi
  # The files with holes first, with -S; the rest finds them there already.
  tr '\n' '\0' <"$t.holed" >"$t.holed0" &&
    rsync $R -S --no-r --files-from="$t.holed0" --from0 "$V/$v/" "$t.tree/"
  s=$?
  if [ "$s" = 0 ] || [ "$s" = 24 ]; then
    rsync $R "$V/$v/" "$t.tree/"
    s=$?
  fi
  rm -f "$t.holed" "$t.holed0" "$t.whole"
  if [ "$s" = 0 ] || [ "$s" = 24 ]; then
    echo "copied ahead $v"
  else
    echo "not copied ahead $v: rsync ended with status $s"
    clean "$t"
  fi
done
rm -f "$XF" "$XF.tar" "$XF.rsync"
exit 0
