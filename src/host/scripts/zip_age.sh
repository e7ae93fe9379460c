# zip-age PARTIAL NAME RECIPIENT..., with the volume at /data (read-only) and the zip password
# option on standard input: the volume's zip (links stored as links, encrypted with the
# password, as zip.sh writes it) made beside PARTIAL as {PARTIAL}.zip, tested and listed with
# its password, encrypted to the recipients into PARTIAL and removed; then seal.sh's work on
# PARTIAL NAME listed (it follows this script, after encrypt.sh's function, one helper for all).
# The store removes a {PARTIAL}.zip that a killed helper left with its partial file.
# Needs of the image: zip, unzip (with zipinfo, -Z), cat, and what encrypt.sh and seal.sh need.

set -eu
umask 077
p=$1 n=$2
shift 2
trap 'rm -f "$p.zip"' EXIT
trap 'exit 1' HUP INT TERM
o=$(cat)
ZIPOPT=$o zip -r -y "$p.zip" /data
UNZIP=$o unzip -tqq "$p.zip"
UNZIP=$o unzip -Z1 "$p.zip" >/tmp/members
encrypt "$p" zip "$@" <"$p.zip"
rm -f "$p.zip"
set -- "$p" "$n" listed
