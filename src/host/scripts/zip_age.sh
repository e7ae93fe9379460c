# zip-age PARTIAL NAME WORK RECIPIENT..., with the volume at /data (read-only) and the zip password
# option on standard input: the volume's zip (links stored as links, encrypted with the
# password, as zip.sh writes it) made in the folder WORK as {WORK}/{NAME}.zip, zip's own
# temporary file there too (-b), tested and listed with its password, encrypted to the
# recipients into PARTIAL and removed; then seal.sh's work on PARTIAL NAME listed (it follows
# this script, after encrypt.sh's function, one helper for all). WORK is the run's staging
# folder (root's, on this node, never the share), or the container's own /tmp: what a killed
# helper leaves there goes with that folder or with the container.
# Needs of the image: zip, unzip (with zipinfo, -Z), cat, and what encrypt.sh and seal.sh need.

set -eu
umask 077
p=$1 n=$2 w=$3
z=$w/$n.zip
shift 3
trap 'rm -f "$z"' EXIT
trap 'exit 1' HUP INT TERM
o=$(cat)
ZIPOPT=$o zip -r -y -b "$w" "$z" /data
UNZIP=$o unzip -tqq "$z"
UNZIP=$o unzip -Z1 "$z" >/tmp/members
encrypt "$p" zip "$@" <"$z"
rm -f "$z"
set -- "$p" "$n" listed
