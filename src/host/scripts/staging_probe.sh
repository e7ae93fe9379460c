# staging-probe FOLDER VOLUME..., with a node's staging root at /staging-root and each volume
# at /data/{VOLUME} (read-only): makes /staging-root/FOLDER (a new folder, root's alone;
# FOLDER begins with "ostrell-staging-") and says "made", then prints "space FREE CAPACITY" of its
# file system and "usage VOLUME BYTES ENTRIES DISK" for each volume (the bytes of its regular
# files, and the room they take: each one's allocated size where a hole makes it less). Sizes as
# the plan counts them on this host: the bytes of regular files and every entry below the top. The folder is made with mkdir's own mode, never over an existing one.
# Needs of the image: mkdir, GNU df (-B1), sed, GNU find and stat (-c), wc, awk.

set -eu
umask 077
case "$1" in ostrell-staging-*/*|*..*) echo "bad folder name $1" >&2; exit 2 ;; ostrell-staging-*) ;; *) exit 2 ;; esac
mkdir -m 700 "/staging-root/$1"
echo made
shift
df -P -B1 /staging-root | sed -n '2s/^[^ ]* *\([0-9]*\) *[0-9]* *\([0-9]*\) .*/space \2 \1/p'
for v in "$@"; do
  sizes=$(find "/data/$v" -type f -exec stat -c '%s %b %B' {} + |
    awk '{ d = $2 * $3; if (d > $1) d = $1; b += $1; a += d } END { printf "%.0f %.0f", b, a }')
  entries=$(find "/data/$v" -mindepth 1 | wc -l)
  echo "usage $v ${sizes% *} $entries ${sizes#* }"
done
