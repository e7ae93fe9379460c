# compress COMPRESSOR TAR PARTIAL NAME tar|age [RECIPIENT...], with the volume at /data
# (read-only): TAR (or, for a copy made ahead, the backup's tar stream of its tree {TAR}.tree)
# compressed by COMPRESSOR into PARTIAL ("age": and encrypted to the recipients on its way, as
# encrypt.sh does), then seal.sh's work on PARTIAL NAME tar (listed, for "age": the stream was
# listed on its way) (it follows this script, one helper for all).
# Handed by the program: M, the options of every backup's tar stream.
# Needs of the image: GNU tar, cat, the COMPRESSOR (gzip or pigz), and what seal.sh (and for
# "age", encrypt.sh) needs.

set -eu
set -f
umask 077
c=$1 t=$2 p=$3 n=$4 k=$5
shift 5
rm -f /tmp/tree-read
# The backup's tar stream: a copy made ahead read from its tree, else the staged tar.
stream() {
  if [ -d "$t.tree" ]; then tar -cf - $M -C "$t.tree" . || echo failed >/tmp/tree-read; else cat "$t"; fi
}
if [ "$k" = age ]; then
  stream | { "$c" -c || echo failed >/tmp/tree-read; } | encrypt "$p" tar "$@"
  k=listed
elif [ -d "$t.tree" ]; then
  stream | "$c" -c >"$p"
else
  "$c" -c <"$t" >"$p"
fi
if [ -e /tmp/tree-read ]; then echo "the staged copy could not be read" >&2; exit 1; fi
set -- "$p" "$n" "$k"
