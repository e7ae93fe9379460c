#!/usr/bin/env bash
# On the multi-node bed: a node lost during a run never holds it. A stack backup whose
# worker's engine is killed while its job compresses ends within its limit, naming the node;
# the services of the other nodes come back (an unpinned one on the node of its volume), the
# one whose volume is on the lost node stays at 0 until that node is back, and the next start
# brings it back there. A restore whose worker's link is cut during its job ends at the first
# Ctrl+C. After a run, no container of its jobs is left on any node. Skipped (77) without a bed.
set -uo pipefail
OSTRELL=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=lib.sh
source "$root/tests/multinode/lib.sh"
mn_require_bed
# This build's test tag, in the name of everything the test makes on the swarm (scripts/test
# clears the leftovers of its own build's tag alone).
tag=${OSTRELL_TEST_TAG:-$(cat "$(dirname "$OSTRELL")/test-tag" 2>/dev/null)}
stack=ostrellln$tag$$x0
work=$(mktemp -d /tmp/ostrell-mn-XXXXXX)
backups=$(mktemp -d "$OSTRELL_MN_SHARE/ostrell-lost-XXXXXX")
chmod 700 "$backups"
failures=0
vault_pid=
program=
slow=

# The nodes first, at once: others use the bed too.
put_nodes_back() {
    "$root/scripts/multinode" mend 3 2>/dev/null
    "$root/scripts/multinode" revive-node 2 >/dev/null 2>&1
    docker node update --availability active node2 >/dev/null 2>&1
    docker node update --availability active node3 >/dev/null 2>&1
}
cleanup() {
    [ -n "$program" ] && kill -9 "$program" 2>/dev/null
    put_nodes_back
    mn_remove_stacks "$stack"
    mn_remove_volumes "${stack}_w2data" "${stack}_w3data" "${stack}_udata"
    docker config rm "ostrell-test-$tag-$$" >/dev/null 2>&1
    [ -n "$vault_pid" ] && kill "$vault_pid" 2>/dev/null
    for host in "${mn_hosts[@]}"; do docker -H "$host" rmi -f "$slow" >/dev/null 2>&1; done
    rm -rf "$work" "$backups"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mn_start_vault "$work" mn-token "mn password"

# The helper image with a tar that holds for a minute while the volume it works on holds
# .ostrell-test-hold: a job that is still running when the test takes its node away, however
# fast the machine (made on every node, removed at the end).
slow="ostrell-helper-held:$stack"
cat >"$work/tar" <<'SH'
#!/bin/sh
case " $* " in *" -c"* | *" -x"*) [ -e /data/.ostrell-test-hold ] && sleep 60 ;; esac
exec /usr/bin/tar.real "$@"
SH
chmod 755 "$work/tar"
for host in "${mn_hosts[@]}"; do
    c=$(docker -H "$host" create "$image" true) &&
        docker -H "$host" cp "$c:/usr/bin/tar" "$work/tar.real" &&
        docker -H "$host" cp "$work/tar.real" "$c:/usr/bin/tar.real" &&
        docker -H "$host" cp "$work/tar" "$c:/usr/bin/tar" &&
        docker -H "$host" commit "$c" "$slow" >/dev/null &&
        docker -H "$host" rm "$c" >/dev/null || { echo "FAIL: no held helper image on $host"; exit 1; }
done
# Holds (or no longer holds) the jobs on volume $2 of node $1.
hold() { docker -H "${mn_hosts[$(($1 - 1))]}" run --rm -v "$2:/data" "$image" sh -c ': >/data/.ostrell-test-hold'; }
release() { docker -H "${mn_hosts[$(($1 - 1))]}" run --rm -v "$2:/data" "$image" sh -c 'rm -f /data/.ostrell-test-hold'; }

# Runs ostrell in the background with its output in $work/out; `program` is its pid.
start_ostrell() {
    env VAULT_ADDR="http://127.0.0.1:${line##* }" VAULT_TOKEN=mn-token OSTRELL_BACKUP_DIR="$backups" \
        OSTRELL_LOCK_FILE="$work/lock/lock" OSTRELL_STAGING_DIR=off OSTRELL_RESTORE_AHEAD=off \
        OSTRELL_RUN_CLAIM="ostrell-test-$tag-$$" OSTRELL_HELPER_IMAGE="$slow" "$OSTRELL" "$@" </dev/null >"$work/out" 2>&1 &
    program=$!
}
# Waits up to $1 s for the program to end; its status, or 255 (killed) when it did not.
wait_ostrell() {
    local status
    for _ in $(seq 1 $(($1 * 2))); do
        kill -0 "$program" 2>/dev/null || break
        sleep 0.5
    done
    if kill -0 "$program" 2>/dev/null; then
        kill -9 "$program"
        wait "$program" 2>/dev/null
        program=
        return 255
    fi
    wait "$program"
    status=$?
    program=
    return $status
}
replicas() { docker service inspect --format '{{.Spec.Mode.Replicated.Replicas}}' "${stack}_$1"; }
node_of() { # the node the running task of service $1 is on
    docker service ps --filter desired-state=running --format '{{.Node}} {{.CurrentState}}' "${stack}_$1" |
        awk '$2 == "Running" { print $1; exit }'
}
running_on() { # waits up to 90 s until service $1 runs on node $2
    for _ in $(seq 1 180); do
        [ "$(node_of "$1")" = "$2" ] && return 0
        sleep 0.5
    done
    return 1
}
job_started() { # waits up to 120 s until the program has started its helper $1 on node $2 (for volume $3)
    for _ in $(seq 1 240); do
        grep -q "Executing $1 command on node $2: .* -v ${3:-}[^ ]*:/data" "$work/out" && return 0
        sleep 0.5
    done
    return 1
}
job_containers() { # the containers of ostrell's jobs on every node
    local host
    for host in "${mn_hosts[@]}"; do
        docker -H "$host" container ls -aq --filter name=ostrell-job- 2>/dev/null
    done
}

# w2 keeps its volume on node2, w3 on node3; u is placed by the swarm, on node1: the other two
# take no new task while it is deployed (a u on node3 would share node3's fate below).
docker node update --availability pause node2 >/dev/null
docker node update --availability pause node3 >/dev/null
# The stack file, with the services $@ (of u, w3, w2: each pinned as said above but u).
stack_file() {
    local service
    echo 'version: "3.8"'
    echo 'services:'
    for service in "$@"; do
        printf '  %s:\n    image: %s\n    command: ["sleep", "100000"]\n    stop_grace_period: 1s\n' "$service" "$image"
        [ "$service" = u ] || printf '    deploy:\n      placement:\n        constraints: [node.hostname == node%s]\n' "${service#w}"
        printf '    volumes:\n      - %sdata:/data\n' "$service"
    done
    echo 'volumes:'
    for service in "$@"; do echo "  ${service}data:"; done
}
stack_file u >"$work/stack.yml"
docker stack deploy --resolve-image never -c "$work/stack.yml" "$stack" >/dev/null 2>&1 || { echo "FAIL: deploy"; exit 1; }
for _ in $(seq 1 120); do [ -n "$(node_of u)" ] && break; sleep 0.5; done
home_u=$(node_of u)
docker node update --availability active node3 >/dev/null
stack_file u w3 >"$work/stack.yml"
docker stack deploy --resolve-image never -c "$work/stack.yml" "$stack" >/dev/null 2>&1 || { echo "FAIL: deploy w3"; exit 1; }
running_on w3 node3 || { echo "FAIL: w3 does not run on node3"; exit 1; }
docker node update --availability active node2 >/dev/null
stack_file u w3 w2 >"$work/stack.yml"
docker stack deploy --resolve-image never -c "$work/stack.yml" "$stack" >/dev/null 2>&1 || { echo "FAIL: deploy w2"; exit 1; }
running_on w2 node2 || { echo "FAIL: w2 does not run on node2"; exit 1; }
[ "$home_u" = node1 ] || { echo "FAIL: u runs on '$home_u'"; exit 1; }
# Enough incompressible data on node2 and node3 that their jobs take a while.
for n in 2 3; do
    docker -H "${mn_hosts[$((n - 1))]}" run --rm -v "${stack}_w${n}data:/data" "$image" \
        dd if=/dev/urandom of=/data/big bs=1M count=150 status=none || fail "no data on node$n"
done

# A run that goes well leaves no container of its jobs on any node.
start_ostrell backup --stack "$stack"
wait_ostrell 300
status=$?
[ "$status" = 0 ] || fail "the backup ended with $status: $(cat "$work/out")"
for _ in $(seq 1 20); do [ -z "$(job_containers)" ] && break; sleep 0.5; done
[ -z "$(job_containers)" ] || fail "job containers are left: $(job_containers | tr '\n' ' ')"

# node2's engine killed while its job compresses: the run ends naming node2 well within its
# limit; u and w3 come back where their volumes are, w2 stays at 0 while node2 is down.
hold 2 "${stack}_w2data" || fail "node2's volume cannot be held"
start_ostrell backup --stack "$stack"
job_started "Volume Backup" node2 "${stack}_w2data" || fail "no backup job ran on node2: $(cat "$work/out")"
sleep 2
"$root/scripts/multinode" kill-node 2 || fail "node2's engine could not be killed"
wait_ostrell 180
status=$?
[ "$status" = 1 ] || fail "the run with node2 lost ended with $status: $(cat "$work/out")"
grep -q "The helper on node node2 is given up: node node2 went down during the job" "$work/out" ||
    fail "the lost node is not named: $(cat "$work/out")"
grep -q "Service '${stack}_w2' stays at 0: its volume lies on node node2, which is down" "$work/out" ||
    fail "w2 is not said to stay at 0: $(cat "$work/out")"
[ "$(replicas w2)" = 0 ] || fail "w2 was scaled to $(replicas w2) with its node down"
running_on u "$home_u" || fail "u runs on '$(node_of u)', not on $home_u where its volume is: $(cat "$work/out")"
running_on w3 node3 || fail "w3 does not run on node3"
"$root/scripts/multinode" revive-node 2 || fail "node2 did not come back"
start_ostrell
wait_ostrell 180 || fail "the start after node2 came back ended with $?: $(cat "$work/out")"
running_on w2 node2 || fail "w2 does not run on node2 after the next start: $(cat "$work/out")"
release 2 "${stack}_w2data" || fail "node2's volume cannot be released"
hold 3 "${stack}_w3data" || fail "node3's volume cannot be held"

# node3's link cut as its restore job starts: the first Ctrl+C ends the run within seconds,
# although the manager cannot reach node3 to stop the job there.
start_ostrell restore --stack "$stack" --yes
job_started "Volume Restore" node3 "${stack}_w3data" || fail "no restore job ran on node3: $(cat "$work/out")"
"$root/scripts/multinode" cut 3
sleep 0.5
kill -INT "$program"
wait_ostrell 45
status=$?
[ "$status" = 130 ] || fail "the restore with node3 cut off ended with $status after Ctrl+C: $(cat "$work/out")"
"$root/scripts/multinode" mend 3
running_on u "$home_u" || fail "u runs on '$(node_of u)' after the interrupted restore: $(cat "$work/out")"
running_on w2 node2 || fail "w2 does not run on node2 after the interrupted restore"
# w3 comes back on node3 once it is reachable: by this run, or by the next start.
if ! running_on w3 node3; then
    start_ostrell
    wait_ostrell 180
    running_on w3 node3 || fail "w3 does not run on node3 after the next start: $(cat "$work/out")"
fi

[ "$failures" = 0 ] && echo "multinode lost node: all passed"
exit $((failures > 0))
