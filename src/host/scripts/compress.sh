# compress COMPRESSOR TAR PARTIAL NAME tar, with the volume at /data (read-only): TAR (or, for a
# copy made ahead, the backup's tar stream of its tree {TAR}.tree) compressed by COMPRESSOR into
# PARTIAL, then seal.sh's work on PARTIAL NAME tar (it follows this script, one helper for both).
# Handed by the program: M, the options of every backup's tar stream.
# Needs of the image: GNU tar, the COMPRESSOR (gzip or pigz), and what seal.sh needs.

set -eu
set -f
umask 077
if [ -d "$2.tree" ]; then
  # A copy made ahead, with its change: the backup's tar stream read from its tree.
  { tar -cf - $M -C "$2.tree" . || echo failed >/tmp/tree-read; } | "$1" -c >"$3"
  if [ -e /tmp/tree-read ]; then echo "the staged copy could not be read" >&2; exit 1; fi
else
  "$1" -c <"$2" >"$3"
fi
shift 2
