# seal PARTIAL NAME tar|zip|listed, with the volume at /data (read-only) and, for a zip, the
# zip password option on standard input: reads the new archive back (a zip with its password;
# "listed": an encrypted archive whose stream was listed into /tmp/members on its way), fails
# when it holds nothing while the volume holds files, then writes "{PARTIAL}.sha256"
# (readable by root alone, as everything the helpers write into the store). The compress
# script ends with it.
# Needs of the image: GNU tar and gzip, unzip (with zipinfo, -Z), wc, ls, sha256sum, and a
# writable /tmp.

set -eu
umask 077
case "$3" in
  tar) tar -tzf "$1" >/tmp/members ;;
  zip)
    UNZIP=$(cat); export UNZIP
    unzip -tqq "$1"
    unset UNZIP
    unzip -Z1 "$1" >/tmp/members ;;
esac
if [ "$(wc -l </tmp/members)" -le 1 ] && [ -n "$(ls -A /data)" ]; then
  echo "$1 holds no file, but the volume does" >&2; exit 1
fi
h=$(sha256sum <"$1")
printf '%s  %s\n' "${h%% *}" "$2" >"$1.sha256"
