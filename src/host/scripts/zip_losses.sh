# zip-losses N, the volume at /data (read-only): what a zip of it cannot keep. For each kind found, a record
# "count KIND TOTAL" and its first N entries as "name KIND PATH" (PATH relative to the volume; an xattr's or an ACL's
# as getfattr writes it, with "\NNN" and "\\" escapes), each record ended by a NUL byte; "measured" last when the
# volume could be read whole. KIND: hardlink (a file of more than one link), hole (a file of fewer blocks than its
# size), xattr (an extended attribute other than an ACL), acl (an access or default ACL). Only reads the volume.
# Names never pass through awk or sed (which stop at a NUL byte): find prints them, found again by inode.
# Needs of the image: sh, find, getfattr, awk, sed, tr, head, wc, cat, rm.

n=$1
t=/tmp/zip-losses.$$
failed=
# first: the NUL-ended records on standard input, the first N of them.
first() {
  tr '\n\0' '\0\n' | head -n "$n" | tr '\n\0' '\0\n'
}
cd /data || exit 3
# Every entry but folders: its type, links, blocks' bytes over its size (%S, below 1 where holes are) and inode.
find . ! -type d -printf '%y %n %S %i\n' >"$t.stat" 2>/dev/null || failed=yes
awk -v n="$n" '$2 > 1 { if (++l <= n) li = li " " $4 }
  $1 == "f" && $3 + 0 < 1 { if (++h <= n) hi = hi " " $4 }
  END { if (l) print "hardlink " l li; if (h) print "hole " h hi }' "$t.stat" >"$t.found"
while read -r kind total inodes; do
  printf 'count %s %s\0' "$kind" "$total"
  set --
  for inode in $inodes; do
    set -- "$@" -o -inum "$inode"
  done
  shift
  find . ! -type d \( "$@" \) -printf "name $kind %P\\0" 2>/dev/null | first
done <"$t.found"
getfattr -R -h -m - . >"$t.attrs" 2>/dev/null || failed=yes
awk 'substr($0, 1, 8) == "# file: " { f = substr($0, 9); next }
  $0 != "" { k = $0 ~ /^system\.posix_acl_/ ? "acl" : "xattr"; if (!((k " " f) in seen)) { seen[k " " f] = 1; print k " " f } }' \
  "$t.attrs" >"$t.kinds"
for kind in xattr acl; do
  total=$(sed -n "s/^$kind //p" "$t.kinds" | wc -l)
  if [ "$total" -gt 0 ]; then
    printf 'count %s %s\0' "$kind" "$total"
    sed -n "s/^$kind /name $kind /p" "$t.kinds" | tr '\n' '\0' | first
  fi
done
rm -f "$t.stat" "$t.found" "$t.attrs" "$t.kinds"
[ -n "$failed" ] || printf 'measured\0'
