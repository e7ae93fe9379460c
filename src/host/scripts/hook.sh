# hook CONTAINER ID SECONDS HOOK END UP: runs the hook HOOK in the container CONTAINER through
# the node's engine, marked with ID (HOOK_MARK=ID in its environment, HOOK_MARK of
# archive/runner.hpp); after SECONDS seconds (the line UP on standard error, status 124) or on
# TERM (status 143) it ends it there with the script END (hook_end.sh).
# Needs of the image: the docker command line, sleep, kill, and the node engine's socket at
# /var/run/docker.sock.

c=$1; id=$2; limit=$3; hook=$4; end=$5; up=$6
engine() { docker -H unix:///var/run/docker.sock "$@"; }
engine exec -e "OSTRELL_HOOK=$id" "$c" sh -c "$hook" & client=$!
ended() { kill "$client" 2>/dev/null; engine exec "$c" sh -c "$end" end "$id"; exit "$1"; }
trap 'echo "$up" >&2; ended 124' USR1
trap 'ended 143' TERM INT
( sleep "$limit"; kill -USR1 $$ ) & timer=$!
wait "$client"; status=$?
kill "$timer" 2>/dev/null
exit $status
