#!/usr/bin/env bash
# On the multi-node bed: a stack backup whose volume lives on a worker that cannot take a
# helper job is refused before anything stops, naming the node and the cause: the worker
# drained, the helper image missing on the worker (which `ostrell check` names first), the
# volume missing there (it is not made there). The services keep their scale and their tasks, no archive is written, and nothing of
# the run is left. Skipped (77) without a bed.
set -uo pipefail
OSTRELL=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=lib.sh
source "$root/tests/multinode/lib.sh"
mn_require_bed
# This build's test tag, in the name of everything the test makes on the swarm (scripts/test
# clears the leftovers of its own build's tag alone).
tag=${OSTRELL_TEST_TAG:-$(cat "$(dirname "$OSTRELL")/test-tag" 2>/dev/null)}
stack=ostrellrf$tag$$x0
drained=${stack}d   # db pinned to node3, which is then drained
imageless=${stack}i # db pinned to node2, which then lacks the helper image
volumeless=${stack}v # db pinned to node3, where its image is missing: its volume never came
svc_image=ostrell-mn-svc:$$ # the helper image under a second name on node2, for db there
work=$(mktemp -d /tmp/ostrell-mn-XXXXXX)
backups=$(mktemp -d "$OSTRELL_MN_SHARE/ostrell-refusal-XXXXXX")
chmod 700 "$backups"
failures=0
vault_pid=
node3_drained=
helper_untagged=

# Node state first, at once: others use the bed too.
put_nodes_back() {
    if [ -n "$node3_drained" ]; then
        docker node update --availability active node3 >/dev/null && node3_drained=
    fi
    if [ -n "$helper_untagged" ]; then
        docker -H "$OSTRELL_MN_NODE2_HOST" image tag "$svc_image" "$image" && helper_untagged=
    fi
}
cleanup() {
    put_nodes_back
    mn_remove_stacks "$drained" "$imageless" "$volumeless"
    mn_remove_volumes "${drained}_data" "${imageless}_data" "${volumeless}_data"
    # The service's name for the image, once its container is gone.
    for _ in $(seq 1 60); do
        docker -H "$OSTRELL_MN_NODE2_HOST" image inspect "$svc_image" >/dev/null 2>&1 || break
        docker -H "$OSTRELL_MN_NODE2_HOST" image rm "$svc_image" >/dev/null 2>&1 && break
        sleep 0.5
    done
    docker config rm "ostrell-test-$tag-$$" >/dev/null 2>&1
    [ -n "$vault_pid" ] && kill "$vault_pid" 2>/dev/null
    rm -rf "$work" "$backups"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mn_start_vault "$work" mn-token "mn password"

ostrell() {
    (exec env VAULT_ADDR="http://127.0.0.1:${line##* }" VAULT_TOKEN=mn-token OSTRELL_BACKUP_DIR="$backups" \
        OSTRELL_LOCK_FILE="$work/lock/lock" OSTRELL_STAGING_DIR="$work/staging" OSTRELL_RUN_CLAIM="ostrell-test-$tag-$$" \
        OSTRELL_HELPER_IMAGE="$image" "$OSTRELL" "$@") </dev/null >"$work/out" 2>&1
}
mkdir -p "$work/staging"
expect_output() { grep -qF -- "$1" "$work/out" || fail "$2: no line '$1' in: $(cat "$work/out")"; }

# A stack: db pinned to NODE with the volume data, app pinned to the manager without one.
deploy() {
    local name=$1 node=$2 db_image=$3
    cat >"$work/$name.yml" <<YML
version: "3.8"
services:
  db:
    image: $db_image
    command: ["sleep", "100000"]
    stop_grace_period: 1s
    deploy:
      placement:
        constraints: [node.hostname == $node]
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
  data:
YML
    docker stack deploy --resolve-image never -c "$work/$name.yml" "$name" >/dev/null 2>&1 || {
        echo "FAIL: deploy $name"
        exit 1
    }
    for _ in $(seq 1 120); do
        [ "$(replicas "$name" db)" = "1/1" ] && [ "$(replicas "$name" app)" = "1/1" ] && return 0
        sleep 0.5
    done
    echo "FAIL: stack $name did not come up: $(docker stack ps --no-trunc "$name")"
    exit 1
}
replicas() { docker service ls --filter "name=$1_$2" --format '{{.Replicas}}'; }

# What must not change while a run is refused, per service: its scale, its version (the
# stop would update it), its labels, and the tasks it wants running (a stop and a restart
# would give them new ids).
service_state() {
    local s
    for s in db app; do
        echo "$s $(docker service inspect --format \
            '{{.Spec.Mode.Replicated.Replicas}} {{.Version.Index}} {{json .Spec.Labels}}' "$1_$s")" \
            "$(docker service ps -q --filter desired-state=running "$1_$s" | sort | tr '\n' ' ')"
    done
}
# Fills the volume on the node that holds it, through its folder there.
write_data() {
    local folder
    folder=$(docker -H "$1" volume inspect --format '{{.Mountpoint}}' "$2")
    [ -d "$folder" ] || { echo "FAIL: no folder for $2 on its node"; exit 1; }
    echo "kept" >"$folder/kept.txt"
}
# No archive or other file of the store; the status record of the refused attempt is meant.
no_archive() {
    local files
    files=$(find "$backups" -mindepth 1 -path "$backups/.ostrell-jobs" -prune -o -type f \
        ! -name .ostrell-status.json ! -name .ostrell-metrics.prom -print)
    [ -z "$files" ] || fail "$1: files were written: $files"
    [ -z "$(ls -A "$backups/.ostrell-jobs" 2>/dev/null)" ] || fail "$1: exchange files are left"
}
no_job_left() {
    mn_no_job_left || fail "$1: a helper job or secret is left: $(docker service ls; docker secret ls)"
}
refused() {
    local name=$1 what=$2 before=$3 status=$4
    [ "$status" = 1 ] || fail "$what: the backup ended with $status: $(cat "$work/out")"
    grep -q "Stopping services" "$work/out" && fail "$what: services were stopped: $(cat "$work/out")"
    grep -q "Volume Backup" "$work/out" && fail "$what: a backup ran: $(cat "$work/out")"
    [ "$(service_state "$name")" = "$before" ] ||
        fail "$what: the services changed: before: $before; after: $(service_state "$name")"
    no_archive "$what"
    no_job_left "$what"
}

# node3 drained: db's volume lives there (its task history says so), db waits for the node,
# and no job can run there.
deploy "$drained" node3 "$image"
write_data "$OSTRELL_MN_NODE3_HOST" "${drained}_data"
node3_drained=yes
docker node update --availability drain node3 >/dev/null || { echo "FAIL: cannot drain node3"; exit 1; }
for _ in $(seq 1 120); do
    [ "$(replicas "$drained" db)" = "0/1" ] && [ -z "$(docker -H "$OSTRELL_MN_NODE3_HOST" ps -q \
        --filter "label=com.docker.swarm.service.name=${drained}_db")" ] && break
    sleep 0.5
done
[ "$(replicas "$drained" db)" = "0/1" ] || fail "db still runs after node3 was drained"
before=$(service_state "$drained")
ostrell backup --stack "$drained"
status=$?
put_nodes_back
refused "$drained" "node3 drained" "$before" "$status"
expect_output "volume '${drained}_data' lives on node node3, and node node3 is not active" "node3 drained"

# node2 without the helper image: db runs there from the same image under another name.
docker -H "$OSTRELL_MN_NODE2_HOST" image tag "$image" "$svc_image" || { echo "FAIL: cannot tag on node2"; exit 1; }
deploy "$imageless" node2 "$svc_image"
write_data "$OSTRELL_MN_NODE2_HOST" "${imageless}_data"
before=$(service_state "$imageless")
helper_untagged=yes
docker -H "$OSTRELL_MN_NODE2_HOST" image rm "$image" >/dev/null || { echo "FAIL: cannot untag on node2"; exit 1; }
# The check says so first, by a job on each worker, and leaves no job.
ostrell check
status=$?
[ "$status" = 1 ] || fail "check without the helper image on node2 ended with $status: $(cat "$work/out")"
expect_output "FAILED  helper image on node2: a job of $image there ended " "check: no helper image on node2"
expect_output "OK      helper image on node3: $image runs there with every tool it needs" "check: node3"
no_job_left "check"
ostrell backup --stack "$imageless"
status=$?
put_nodes_back
refused "$imageless" "no helper image on node2" "$before" "$status"
expect_output "volume '${imageless}_data' lives on node node2, and a helper job on node node2 did not run (is the image $image there" \
    "no helper image on node2"

# db's task was given to node3 but never started there (its image is on no node), so its volume
# was never made there: the backup is refused, and makes no volume on node3.
cat >"$work/$volumeless.yml" <<YML
version: "3.8"
services:
  db:
    image: ostrell-mn-nosuch-$$:none
    command: ["sleep", "100000"]
    deploy:
      placement:
        constraints: [node.hostname == node3]
    volumes:
      - data:/data
volumes:
  data:
YML
docker stack deploy --resolve-image never -c "$work/$volumeless.yml" "$volumeless" >/dev/null 2>&1 ||
    { echo "FAIL: deploy $volumeless"; exit 1; }
for _ in $(seq 1 120); do
    [ -n "$(docker service ps -q --filter node=node3 "${volumeless}_db" 2>/dev/null)" ] && break
    sleep 0.5
done
ostrell backup --stack "$volumeless"
status=$?
[ "$status" = 1 ] || fail "a volume missing on its node: the backup ended with $status: $(cat "$work/out")"
grep -q "Stopping services" "$work/out" && fail "a volume missing on its node: services were stopped"
expect_output "volume '${volumeless}_data' is not on node node3" "a volume missing on its node"
docker -H "$OSTRELL_MN_NODE3_HOST" volume inspect "${volumeless}_data" >/dev/null 2>&1 &&
    fail "the run made the missing volume on node3"
no_archive "a volume missing on its node"
no_job_left "a volume missing on its node"

[ "$failures" = 0 ] && echo "multinode refusal: all passed"
exit $((failures > 0))
