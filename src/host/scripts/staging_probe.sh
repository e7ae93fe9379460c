# staging-probe FOLDER VOLUME..., with a node's staging root at /staging-root and each volume
# at /data/{VOLUME} (read-only): makes /staging-root/FOLDER (a new folder, root's alone;
# FOLDER begins with "ostrell-staging-") and says "made", then prints "space FREE CAPACITY" of its
# file system and "usage VOLUME BYTES ENTRIES" for each volume (the bytes of its regular files).
# Sizes as the plan counts them on this host: the bytes of regular files and every entry
# below the top. The folder is made with mkdir's own mode, never over an existing one.
# Needs of the image: mkdir, GNU df (-B1), sed, GNU find and stat (-c), wc.

set -eu
umask 077
case "$1" in ostrell-staging-*/*|*..*) echo "bad folder name $1" >&2; exit 2 ;; ostrell-staging-*) ;; *) exit 2 ;; esac
mkdir -m 700 "/staging-root/$1"
echo made
shift
df -P -B1 /staging-root | sed -n '2s/^[^ ]* *\([0-9]*\) *[0-9]* *\([0-9]*\) .*/space \2 \1/p'
for v in "$@"; do
  bytes=0
  for s in $(find "/data/$v" -type f -exec stat -c %s {} +); do bytes=$((bytes + s)); done
  entries=$(find "/data/$v" -mindepth 1 | wc -l)
  echo "usage $v $bytes $entries"
done
