# tar-age COMPRESSOR PARTIAL NAME RECIPIENT..., with the volume at /data (read-only): the
# backup's tar stream of the volume, compressed by COMPRESSOR (gzip or pigz) and encrypted to
# the recipients into PARTIAL, so that no archive in the clear is ever written; then seal.sh's
# work on PARTIAL NAME listed (it follows this script, after encrypt.sh's function, one helper
# for all).
# Handed by the program: M, the options of every backup's tar stream.
# Needs of the image: GNU tar, the COMPRESSOR, and what encrypt.sh and seal.sh need.

set -eu
set -f
umask 077
c=$1 p=$2 n=$3
shift 3
rm -f /tmp/volume-read
{ tar -cf - $M -C /data . || echo tar >>/tmp/volume-read; } | { "$c" -c || echo "$c" >>/tmp/volume-read; } |
  encrypt "$p" tar "$@"
if [ -e /tmp/volume-read ]; then echo "the volume could not be read whole" >&2; exit 1; fi
set -- "$p" "$n" listed
