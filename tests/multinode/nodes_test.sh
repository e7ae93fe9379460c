#!/usr/bin/env bash
# On the multi-node bed: the volume dialog lists a worker's volume with its node; a volume
# restore of a volume that is on no node is refused without --node and lands on the node
# --node names; a worker's volume is encrypted on its node, copied off-site and restored
# there. Skipped (77) without a bed.
set -uo pipefail
OSTRELL=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=lib.sh
source "$root/tests/multinode/lib.sh"
mn_require_bed
# This build's test tag, in the name of everything the test makes on the swarm (scripts/test
# clears the leftovers of its own build's tag alone).
tag=${OSTRELL_TEST_TAG:-$(cat "$(dirname "$OSTRELL")/test-tag" 2>/dev/null)}
stack=ostrellnd$tag$$
fresh=${stack}_fresh
work=$(mktemp -d /tmp/ostrell-mn-XXXXXX)
failures=0
vault_pid=

cleanup() {
    mn_remove_stacks "$stack"
    mn_remove_volumes "${stack}_data" "$fresh"
    docker config rm "ostrell-test-$tag-$$" >/dev/null 2>&1
    [ -n "$vault_pid" ] && kill "$vault_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mn_start_vault "$work" mn-token "mn password"
mkdir -p "$work/backups"
chmod 700 "$work/backups"

# A service that keeps its volume on node2.
cat >"$work/stack.yml" <<YML
version: "3.8"
services:
  db:
    image: $image
    command: ["sleep", "100000"]
    stop_grace_period: 1s
    deploy:
      placement:
        constraints: [node.hostname == node2]
    volumes:
      - data:/data
volumes:
  data:
YML
docker stack deploy --resolve-image never -c "$work/stack.yml" "$stack" >/dev/null 2>&1 || { echo "FAIL: deploy"; exit 1; }
for _ in $(seq 1 120); do
    [ "$(docker service ls --filter "name=${stack}_db" --format '{{.Replicas}}')" = "1/1" ] && break
    sleep 0.5
done

ostrell() {
    local input=$1; shift
    printf '%s' "$input" | env VAULT_ADDR="http://127.0.0.1:${line##* }" VAULT_TOKEN=mn-token \
        OSTRELL_BACKUP_DIR="$work/backups" OSTRELL_LOCK_FILE="$work/lock/lock" OSTRELL_STAGING_DIR=off \
        OSTRELL_RUN_CLAIM="ostrell-test-$tag-$$" OSTRELL_HELPER_IMAGE="$image" "$OSTRELL" "$@" >"$work/out" 2>&1
}
on_nodes() { # the nodes that have volume $1
    local i found=
    for i in 1 2 3; do
        docker -H "${mn_hosts[$((i - 1))]}" volume inspect "$1" >/dev/null 2>&1 && found="$found node$i"
    done
    echo "${found# }"
}

# A volume of the manager's own, with a file, archived and then removed: on no node any more.
docker volume create "$fresh" >/dev/null
folder=$(docker volume inspect --format '{{.Mountpoint}}' "$fresh")
echo "made on node1" >"$folder/hello.txt"

# The volume dialog: the manager's volume and the worker's, each with its node (nothing ticked).
ostrell $'1\n\n'
status=$?
[ "$status" = 0 ] || fail "the menu ended with $status: $(cat "$work/out")"
grep -qF ") ${stack}_data (node2)" "$work/out" || fail "the worker's volume is not listed with its node: $(cat "$work/out")"
grep -qF ") $fresh (node1)" "$work/out" || fail "the manager's volume is not listed with its node: $(cat "$work/out")"

ostrell "" backup --volume "$fresh"
status=$?
[ "$status" = 0 ] || fail "backup --volume ended with $status: $(cat "$work/out")"
docker volume rm "$fresh" >/dev/null || fail "could not remove $fresh"

# Without --node: refused, nothing made anywhere.
ostrell "" restore --volume "$fresh" --yes
status=$?
[ "$status" = 1 ] || [ "$status" = 2 ] || fail "restore without --node ended with $status: $(cat "$work/out")"
grep -qF -- "--node" "$work/out" || fail "the refusal does not name --node: $(cat "$work/out")"
[ -z "$(on_nodes "$fresh")" ] || fail "a refused restore made $fresh on $(on_nodes "$fresh")"

# A node the swarm does not have: a bad command line.
ostrell "" restore --volume "$fresh" --node node9 --yes
status=$?
[ "$status" = 2 ] || fail "--node node9 ended with $status: $(cat "$work/out")"
grep -qF "names no node of this swarm" "$work/out" || fail "--node node9: $(cat "$work/out")"

# With --node node3: made and restored there alone.
ostrell "" restore --volume "$fresh" --node node3 --yes
status=$?
[ "$status" = 0 ] || fail "restore --node node3 ended with $status: $(cat "$work/out")"
[ "$(on_nodes "$fresh")" = node3 ] || fail "$fresh is on '$(on_nodes "$fresh")', not on node3 alone: $(cat "$work/out")"
content=$(docker -H "$OSTRELL_MN_NODE3_HOST" run --rm -v "$fresh:/v:ro" "$image" cat /v/hello.txt 2>&1)
[ "$content" = "made on node1" ] || fail "the file on node3 holds '$content'"

# A volume that is on a node: --node must name that node.
ostrell "" backup --volume "${stack}_data"
status=$?
[ "$status" = 0 ] || fail "backup --volume of the worker's volume ended with $status: $(cat "$work/out")"
ostrell "" restore --volume "${stack}_data" --node node3 --yes
status=$?
[ "$status" = 1 ] || fail "--node naming the wrong node ended with $status: $(cat "$work/out")"
grep -qF "is on node node2, not on node node3" "$work/out" || fail "the wrong node is not named: $(cat "$work/out")"
grep -q "Stopping" "$work/out" && fail "a refused restore stopped services: $(cat "$work/out")"

# The worker's volume encrypted on its node and copied off-site like any other (an rclone
# remote of the local backend), then restored there with the identity from a file, which the
# job on node2 gets in a swarm secret of its own.
age-keygen -o "$work/key.txt" 2>/dev/null
chmod 600 "$work/key.txt"
echo "encrypted on node2" >"$work/marker"
docker -H "$OSTRELL_MN_NODE2_HOST" run --rm -v "${stack}_data:/v" -v "$work/marker:/m:ro" "$image" cp /m /v/enc.txt
export RCLONE_CONFIG_MNOFF_TYPE=local
OSTRELL_AGE_RECIPIENTS=$(age-keygen -y "$work/key.txt") OSTRELL_REMOTES="mnoff:$work/offsite" \
    OSTRELL_AGE_IDENTITY_FILE="$work/key.txt" ostrell "" backup --stack "$stack"
status=$?
[ "$status" = 0 ] || fail "the encrypted backup of the worker's volume ended with $status: $(cat "$work/out")"
copy=$(find "$work/offsite/$stack" -name "${stack}_data_backup_*.tar.gz.age" | head -1)
[ -n "$copy" ] || fail "no encrypted archive off-site: $(find "$work/offsite" "$work/backups/$stack" 2>&1)"
[ -n "$copy" ] && { age -d -i "$work/key.txt" "$copy" | tar -xzO ./enc.txt | grep -qx "encrypted on node2"; } ||
    fail "the off-site copy does not open to the volume's file"
docker -H "$OSTRELL_MN_NODE2_HOST" run --rm -v "${stack}_data:/v" "$image" rm /v/enc.txt
OSTRELL_AGE_IDENTITY_FILE="$work/key.txt" ostrell "" restore --stack "$stack" --yes
status=$?
[ "$status" = 0 ] || fail "the restore of the encrypted archive on node2 ended with $status: $(cat "$work/out")"
content=$(docker -H "$OSTRELL_MN_NODE2_HOST" run --rm -v "${stack}_data:/v:ro" "$image" cat /v/enc.txt 2>&1)
[ "$content" = "encrypted on node2" ] || fail "the restored volume on node2 holds '$content'"

# No job of these runs is left (other runs may have theirs on the bed meanwhile).
for job in $(docker service ls -q --filter label=ostrell.run); do
    docker service inspect --format '{{json .Spec.TaskTemplate.ContainerSpec.Mounts}}' "$job" 2>/dev/null |
        grep -qF "$stack" && fail "a helper job is left: $(docker service ls)"
done

[ "$failures" = 0 ] && echo "multinode nodes: all passed"
exit $((failures > 0))
