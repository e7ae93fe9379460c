# seal PARTIAL NAME tar|zip, with the volume at /data (read-only) and, for a zip, the zip
# password option on standard input: reads the new archive back (a zip with its password),
# fails when it holds nothing while the volume holds files, then writes "{PARTIAL}.sha256"
# (readable by root alone, as everything the helpers write into the store). The compress
# script ends with it.
# Needs of the image: GNU tar and gzip, unzip (with zipinfo, -Z), wc, ls, sha256sum, and a
# writable /tmp.

set -eu
umask 077
if [ "$3" = tar ]; then
  tar -tzf "$1" >/tmp/members
else
  UNZIP=$(cat); export UNZIP
  unzip -tqq "$1"
  unset UNZIP
  unzip -Z1 "$1" >/tmp/members
fi
if [ "$(wc -l </tmp/members)" -le 1 ] && [ -n "$(ls -A /data)" ]; then
  echo "$1 holds no file, but the volume does" >&2; exit 1
fi
h=$(sha256sum <"$1")
printf '%s  %s\n' "${h%% *}" "$2" >"$1.sha256"
