# tar-age COMPRESSOR PARTIAL NAME [--exclude=PATH...] RECIPIENT..., with the volume at /data (read-only): the
# backup's tar stream of the volume, compressed by COMPRESSOR (gzip or pigz) and encrypted to
# the recipients into PARTIAL, so that no archive in the clear is ever written; then seal.sh's
# work on PARTIAL NAME listed (it follows this script, after encrypt.sh's function, one helper
# for all). Each PATH (relative to the volume, taken literally) is left out of the stream.
# Handed by the program: M, the options of every backup's tar stream.
# Needs of the image: GNU tar, the COMPRESSOR, and what encrypt.sh and seal.sh need.

set -eu
set -f
umask 077
c=$1 p=$2 n=$3
shift 3
: >/tmp/ostrell-x.tar
X=
while [ $# -gt 0 ]; do
  case "$1" in --exclude=*) printf './%s\n' "${1#--exclude=}" >>/tmp/ostrell-x.tar; shift ;; *) break ;; esac
done
if [ -s /tmp/ostrell-x.tar ]; then X='--anchored --no-wildcards -X /tmp/ostrell-x.tar'; fi
rm -f /tmp/volume-read
{ tar -cf - $M $X -C /data . || echo tar >>/tmp/volume-read; } | { "$c" -c || echo "$c" >>/tmp/volume-read; } |
  encrypt "$p" tar "$@"
if [ -e /tmp/volume-read ]; then echo "the volume could not be read whole" >&2; exit 1; fi
set -- "$p" "$n" listed
