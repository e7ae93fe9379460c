#!/usr/bin/env bash
# On the multi-node bed: a stack whose db keeps its volume on a worker and whose app keeps its
# volume on the manager. The run on the manager reaches both (the worker's through a job on
# that node): backups, a restore that lands on the worker, a zip whose password travels as a
# secret; nothing of the jobs is left; a global service's copies are kept one by one. Skipped
# (77) without a bed.
set -uo pipefail
OSTRELL=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=lib.sh
source "$root/tests/multinode/lib.sh"
mn_require_bed
# This build's test tag, in the name of everything the test makes on the swarm (scripts/test
# clears the leftovers of its own build's tag alone).
tag=${OSTRELL_TEST_TAG:-$(cat "$(dirname "$OSTRELL")/test-tag" 2>/dev/null)}
stack=ostrellmn$tag$$x0
work=$(mktemp -d /tmp/ostrell-mn-XXXXXX)
failures=0
vault_pid=

cleanup() {
    mn_remove_stacks "$stack" "${stack}g"
    mn_remove_volumes "${stack}_data" "${stack}_cache" "${stack}g_logs"
    docker config rm "ostrell-test-$tag-$$" >/dev/null 2>&1
    [ -n "$vault_pid" ] && kill "$vault_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mn_start_vault "$work" mn-token "mn password"
mkdir -p "$work/backups" "$work/staging"
chmod 700 "$work/backups"

cat >"$work/stack.yml" <<YML
version: "3.8"
services:
  db:
    image: $image
    command: ["sleep", "100000"]
    stop_grace_period: 1s
    deploy:
      labels:
        ostrell.backup.pre: "echo dumped in db > /data/dump.txt"
        ostrell.restore.post: "echo loaded > /data/restored.txt"
      placement:
        constraints: [node.hostname == node2]
    volumes:
      - data:/data
  app:
    image: $image
    command: ["sleep", "100000"]
    stop_grace_period: 1s
    deploy:
      placement:
        constraints: [node.hostname == node1]
    volumes:
      - cache:/cache
volumes:
  data:
  cache:
YML
docker stack deploy --resolve-image never -c "$work/stack.yml" "$stack" >/dev/null 2>&1 || { echo "FAIL: deploy"; exit 1; }
running() { docker service ls --filter "name=${stack}_$1" --format '{{.Replicas}}'; }
for _ in $(seq 1 120); do
    [ "$(running db)" = "1/1" ] && [ "$(running app)" = "1/1" ] && break
    sleep 0.5
done
[ "$(running db)" = "1/1" ] && [ "$(running app)" = "1/1" ] || { echo "FAIL: stack $stack did not come up"; exit 1; }

ostrell() {
    (exec_ostrell "$@") </dev/null >"$work/out" 2>&1
}
exec_ostrell() {
    exec env VAULT_ADDR="http://127.0.0.1:${line##* }" VAULT_TOKEN=mn-token OSTRELL_BACKUP_DIR="$work/backups" \
        OSTRELL_LOCK_FILE="$work/lock/lock" OSTRELL_STAGING_DIR="$work/staging" OSTRELL_RUN_CLAIM="ostrell-test-$tag-$$" \
        OSTRELL_HELPER_IMAGE="$image" "$OSTRELL" "$@"
}
expect_output() { grep -qF -- "$1" "$work/out" || fail "$2: no line '$1' in: $(cat "$work/out")"; }

# db keeps running on node2 without a constraint of its own from now on: only the run can keep
# it there when it starts it again.
docker service update -d --constraint-rm "node.hostname == node2" "${stack}_db" >/dev/null
db_node() { docker service ps --filter desired-state=running --format '{{.Node}}' "${stack}_db" | head -1; }
db_placement() { docker service inspect --format '{{json .Spec.TaskTemplate.Placement.Constraints}}' "${stack}_db"; }
on_node2() {
    for _ in $(seq 1 60); do
        [ "$(running db)" = "1/1" ] && [ "$(db_node)" = node2 ] && [ "$(db_placement)" = "[]" -o "$(db_placement)" = "null" ] &&
            return 0
        sleep 0.5
    done
    return 1
}
on_node2 || { echo "FAIL: db did not stay on node2 without its constraint"; exit 1; }

# The worker's volume, as its node keeps it.
data_folder=$(docker -H "$OSTRELL_MN_NODE2_HOST" volume inspect --format '{{.Mountpoint}}' "${stack}_data")
[ -d "$data_folder" ] || { echo "FAIL: no folder for ${stack}_data on node2"; exit 1; }
echo "from node2" >"$data_folder/kept.txt"

# A stack backup: the manager's volume by a local helper, the worker's by a job on node2.
ostrell backup --stack "$stack"
status=$?
[ "$status" = 0 ] || fail "backup --stack ended with $status: $(cat "$work/out")"
expect_output "Executing Volume Copy Ahead command on node node2" "backup --stack (the copy while db runs)"
expect_output "Executing Volume Copy command on node node2" "backup --stack"
expect_output "read on node node2, copied to $work/staging/ostrell-staging-" "the plan of backup --stack"
expect_output "Executing Volume Backup command on node node2" "backup --stack"
[ -z "$(ls -A "$work/staging")" ] || fail "a staging folder is left: $(ls -A "$work/staging")"
data_archive=$(ls "$work/backups/$stack/${stack}_data/"*.tar.gz 2>/dev/null | head -1)
[ -n "$data_archive" ] && tar -tzf "$data_archive" | grep -q "kept.txt" ||
    fail "the worker's volume is not in its archive: $(cat "$work/out")"
# db's hook ran in its task on node2, through a job there, before the copy.
expect_output "in its task on node node2, through a helper job there" "the pre hook of db"
[ -n "$data_archive" ] && [ "$(tar -xzOf "$data_archive" ./dump.txt 2>/dev/null)" = "dumped in db" ] ||
    fail "the pre hook's dump from node2 is not in the archive: $(cat "$work/out")"
ls "$work/backups/$stack/${stack}_cache/"*.tar.gz >/dev/null 2>&1 || fail "the manager's volume was not archived"
docker -H "$OSTRELL_MN_NODE1_HOST" volume inspect "${stack}_data" >/dev/null 2>&1 &&
    fail "a ${stack}_data was made on the manager"
on_node2 || fail "db is not back on node2 without a placement after the backup: $(db_node) $(db_placement)"

# A stack restore puts the worker's volume back where db runs.
rm "$data_folder/kept.txt"
echo "after the backup" >"$data_folder/new.txt"
ostrell restore --stack "$stack" --yes
status=$?
[ "$status" = 0 ] || fail "restore --stack ended with $status: $(cat "$work/out")"
[ "$(cat "$data_folder/kept.txt" 2>/dev/null)" = "from node2" ] || fail "kept.txt was not restored on node2"
[ -e "$data_folder/new.txt" ] && fail "new.txt is still there after a restore that replaces"
[ -e "$data_folder/restored.txt" ] || fail "db's restore hook did not run in its task on node2: $(cat "$work/out")"
on_node2 || fail "db is not back on node2 without a placement after the restore: $(db_node) $(db_placement)"

# A zip of the worker's volume: the password reaches the job as a secret made for it alone.
ostrell backup --volume "${stack}_data"
status=$?
[ "$status" = 0 ] || fail "backup --volume ended with $status: $(cat "$work/out")"
ls "$work/backups/$stack/${stack}_data/"*.zip >/dev/null 2>&1 || fail "no zip of the worker's volume"
grep -q "mn password" "$work/out" && fail "the password was shown"

# Nothing of the runs is left: jobs, secrets, exchange files.
[ -z "$(docker service ls -q --filter label=ostrell.run)" ] || fail "a helper job is left: $(docker service ls)"
[ -z "$(docker secret ls -q --filter label=ostrell.run)" ] || fail "a secret is left: $(docker secret ls)"
[ -z "$(ls -A "$work/backups/.ostrell-jobs" 2>/dev/null)" ] || fail "exchange files are left"

# Ctrl+C while a job compresses on node2: the job is stopped and removed with its secret, db
# comes back; a SIGKILL there instead (of the run and its guardian): the next start stops the
# job, removes it and its secret, and brings db back.
head -c 300000000 /dev/urandom >"$data_folder/big.bin"
in_background() {
    local action=$1
    shift
    rm -f "$work/out"
    (exec_ostrell "$@") </dev/null >"$work/out" 2>&1 &
    pid=$! # the program itself: the subshell execs it
    for _ in $(seq 1 200); do
        grep -q "Executing $action command on node node2" "$work/out" 2>/dev/null && break
        sleep 0.1
    done
    sleep 2
}
in_background "Volume Backup" backup --volume "${stack}_data"
[ -n "$(docker service ls -q --filter label=ostrell.run)" ] || fail "no job ran on node2: $(cat "$work/out")"
kill -INT "$pid"
wait "$pid"
status=$?
[ "$status" = 130 ] || fail "Ctrl+C during a job ended with $status: $(cat "$work/out")"
mn_no_job_left || fail "Ctrl+C left a job or a secret: $(docker service ls; docker secret ls)"
[ "$(running db)" = "1/1" ] || sleep 3
[ "$(running db)" = "1/1" ] || fail "db is not back after Ctrl+C"
ls "$work/backups/$stack/${stack}_data/"*.partial >/dev/null 2>&1 && fail "Ctrl+C left a partial file"

in_background "Volume Backup" backup --volume "${stack}_data"
mn_kill_guardian "$pid" || fail "the run has no guardian: $(cat "$work/out")" # else it puts things right at once
kill -KILL "$pid"
wait "$pid" 2>/dev/null
[ -n "$(docker service ls -q --filter label=ostrell.run)" ] || fail "the killed run's job is not there to be found"
# The stop labels keep db's node: its tasks are gone from the engine's list by now.
node2_id=$(docker node inspect --format '{{.ID}}' node2)
[ "$(docker service inspect --format '{{index .Spec.Labels "ostrell.stopped-on"}}' "${stack}_db")" = "$node2_id" ] ||
    fail "the killed run's stop labels do not name node2: $(docker service inspect --format '{{json .Spec.Labels}}' "${stack}_db")"
ostrell backup --volume "${stack}_cache"
status=$?
[ "$status" = 0 ] || fail "the start after a SIGKILL ended with $status: $(cat "$work/out")"
expect_output "Stopping helper job" "the start after a SIGKILL"
expect_output "scaled back to 1 on node" "the start after a SIGKILL"
mn_no_job_left || fail "the start after a SIGKILL left a job or a secret: $(docker service ls; docker secret ls)"
on_node2 || fail "db did not come back on node2 (without a placement left) after the start that followed a SIGKILL: $(db_node) $(db_placement)"
ls "$work/backups/$stack/${stack}_data/"*.partial >/dev/null 2>&1 && fail "the killed run's partial file is left"

# A SIGKILL while the stack's volumes are copied to the staging folder on node2: the next
# start removes that folder there, by a job on node2.
in_background "Volume Copy" backup --stack "$stack"
mn_kill_guardian "$pid" || fail "the run has no guardian: $(cat "$work/out")"
kill -KILL "$pid"
wait "$pid" 2>/dev/null
[ -n "$(ls -A "$work/staging")" ] || fail "the killed run left no staging folder to find: $(cat "$work/out")"
ostrell backup --volume "${stack}_cache"
status=$?
[ "$status" = 0 ] || fail "the start after a SIGKILL during the copy ended with $status: $(cat "$work/out")"
expect_output "of an earlier run that has ended, on node node2." "the start after a SIGKILL during the copy"
[ -z "$(ls -A "$work/staging")" ] || fail "the killed run's staging folder is left: $(ls -A "$work/staging")"
mn_no_job_left || fail "the start after a SIGKILL during the copy left a job or a secret"
on_node2 || fail "db did not come back on node2 after the start that followed a SIGKILL during the copy: $(db_node) $(db_placement) $(running db): $(cat "$work/out")"
rm -f "$data_folder/big.bin"

# A SIGKILL once db was started again placed on node2, before that placement was taken away:
# the next start takes it away (a service left placed on one node would stay down with it).
pinned_by() { docker service inspect --format '{{index .Spec.Labels "ostrell.pinned-by"}}' "${stack}_db" 2>/dev/null; }
rm -f "$work/out"
(exec_ostrell backup --stack "$stack") </dev/null >"$work/out" 2>&1 &
pid=$!
for _ in $(seq 1 600); do
    [ -n "$(pinned_by)" ] && break
    sleep 0.1
done
if [ -z "$(pinned_by)" ]; then
    fail "db was never seen placed on node2 for its restart: $(cat "$work/out")"
fi
mn_kill_guardian "$pid" || fail "the run has no guardian: $(cat "$work/out")"
kill -KILL "$pid"
wait "$pid" 2>/dev/null
ostrell backup --volume "${stack}_cache"
status=$?
[ "$status" = 0 ] || fail "the start after a SIGKILL during the placement ended with $status: $(cat "$work/out")"
expect_output "for its restart by an earlier run" "the start after a SIGKILL during the placement"
on_node2 || fail "db keeps the killed run's placement: $(db_node) $(db_placement) $(cat "$work/out")"
[ -z "$(pinned_by)" ] || fail "db keeps the killed run's placement labels"

# A global service keeps a copy of its volume on every node: each copy is archived under its
# node's name, and the stack restore puts each back on its own node.
cat >"$work/global.yml" <<YML
version: "3.8"
services:
  agent:
    image: $image
    command: ["sleep", "100000"]
    stop_grace_period: 1s
    deploy:
      mode: global
    volumes:
      - logs:/logs
volumes:
  logs:
YML
global=${stack}g
agents() { docker service ls --filter "name=${global}_agent" --format '{{.Replicas}}'; }
docker stack deploy --resolve-image never -c "$work/global.yml" "$global" >/dev/null 2>&1
for _ in $(seq 1 120); do [ "$(agents)" = "3/3" ] && break; sleep 0.5; done
copy_folder() {
    local host_var=OSTRELL_MN_NODE$1_HOST
    docker -H "${!host_var}" volume inspect --format '{{.Mountpoint}}' "${global}_logs"
}
for i in 1 2 3; do echo "copy of node$i" >"$(copy_folder $i)/who.txt"; done
ostrell backup --stack "$global"
status=$?
[ "$status" = 0 ] || fail "backup of a global service's volume ended with $status: $(cat "$work/out")"
for i in 1 2 3; do
    a=$(ls "$work/backups/$global/${global}_logs@node$i/${global}_logs@node${i}_backup_"*.tar.gz 2>/dev/null | head -1)
    if [ -z "$a" ]; then
        fail "no archive of the copy on node$i: $(find "$work/backups/$global")"
    elif [ "$(tar -xzOf "$a" --wildcards '*who.txt' 2>/dev/null)" != "copy of node$i" ]; then
        fail "the archive of node$i's copy holds another copy"
    fi
done
[ "$(grep -o "${global}_logs@node[123]" "$work/backups/$global/${global}_run_"*.json 2>/dev/null | sort -u | wc -l)" = 3 ] ||
    fail "the run's manifest does not name the three copies: $(cat "$work/backups/$global/"*.json)"
for i in 1 2 3; do echo changed >"$(copy_folder $i)/who.txt"; touch "$(copy_folder $i)/extra.txt"; done
ostrell restore --stack "$global" --yes
status=$?
[ "$status" = 0 ] || fail "restore of a global service's copies ended with $status: $(cat "$work/out")"
for i in 1 2 3; do
    [ "$(cat "$(copy_folder $i)/who.txt")" = "copy of node$i" ] || fail "node$i's copy was not restored from its archive"
    [ -e "$(copy_folder $i)/extra.txt" ] && fail "node$i's copy keeps a file its archive does not hold"
done
for _ in $(seq 1 120); do [ "$(agents)" = "3/3" ] && break; sleep 0.5; done
[ "$(agents)" = "3/3" ] || fail "the global service is not back on every node: $(agents)"
ostrell list
grep -qF "${global}_logs@node2" "$work/out" || fail "list does not show node2's copy: $(cat "$work/out")"
mn_no_job_left || fail "the copies' jobs or secrets are left: $(docker service ls; docker secret ls)"
docker stack rm "$global" >/dev/null 2>&1

[ "$failures" = 0 ] && echo "multinode reach: all passed"
exit $((failures > 0))
