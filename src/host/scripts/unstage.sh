# unstage FOLDER, with the staging root at /staging-root: removes /staging-root/FOLDER and
# everything in it (FOLDER begins with "ostrell-staging-").
# Needs of the image: rm.

set -eu
case "$1" in ostrell-staging-*/*|*..*) echo "bad folder name $1" >&2; exit 2 ;; ostrell-staging-*) ;; *) exit 2 ;; esac
rm -rf "/staging-root/$1"
