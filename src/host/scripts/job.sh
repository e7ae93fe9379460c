# job ID COMMAND...: the wrapper of every helper job on another node. Runs COMMAND only while
# the run's go marker is there, with the secret (when there is one) on its standard input, its
# output and exit status into the exchange folder; while it runs, a count in its beat file that
# grows every 5 s says that the job and its node are alive.
# Handed by the program: d, where the job sees the exchange folder, and the endings of the job's
# files there ("{ID}{ending}"): GO, the go marker; BEAT; OUT and ERR, its output; STATUS, its
# exit status; STATUS_NEW, the status while it is written.
# Needs of the image: sh, sleep, kill, mv, and the exchange folder mounted at d.

id=$1; shift
[ -e "$d/$id$GO" ] || exit 0
(i=0; while [ -e "$d/$id$GO" ]; do i=$((i + 1)); echo $i >"$d/$id$BEAT"; sleep 5; done) </dev/null >/dev/null 2>&1 &
b=$!
if [ -e "/run/secrets/$id" ]; then exec <"/run/secrets/$id"; else exec </dev/null; fi
"$@" >"$d/$id$OUT" 2>"$d/$id$ERR"
s=$?
kill $b 2>/dev/null
echo $s >"$d/$id$STATUS_NEW" && mv "$d/$id$STATUS_NEW" "$d/$id$STATUS"
