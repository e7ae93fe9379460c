#!/usr/bin/env bash
# On the multi-node bed: a stack whose db keeps its volume on a worker and whose app keeps its
# volume on the manager. The run on the manager archives the manager's volume, refuses the
# worker's before anything stops (never a new empty volume on the manager, never success),
# and refuses a restore of the stack whole. Skipped (77) without a bed.
set -uo pipefail
OSTRELL=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
if ! "$root/scripts/multinode" status >/dev/null 2>&1; then
    echo "SKIP: no multi-node bed is up (scripts/multinode up)"
    exit 77
fi
set -a
eval "$("$root/scripts/multinode" env)"
set +a
image=${OSTRELL_HELPER_IMAGE:-ostrell-helper:latest}
stack=ostrellmn$$x0
work=$(mktemp -d /tmp/ostrell-mn-XXXXXX)
failures=0
vault_pid=

cleanup() {
    docker stack rm "$stack" >/dev/null 2>&1
    for _ in $(seq 1 120); do
        [ -z "$(docker service ls -q --filter label=com.docker.stack.namespace=$stack)" ] && break
        sleep 0.5
    done
    for host in "$OSTRELL_MN_NODE1_HOST" "$OSTRELL_MN_NODE2_HOST"; do
        for _ in $(seq 1 60); do
            docker -H "$host" volume rm -f "${stack}_data" "${stack}_cache" >/dev/null 2>&1 && break
            sleep 0.5
        done
    done
    docker config rm "ostrell-test-$$" >/dev/null 2>&1
    [ -n "$vault_pid" ] && kill "$vault_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cat >"$work/vault.json" <<JSON
{"tokens": {"mn-token": {}}, "secrets": {"docker/backup": [{"data": {"password": "mn password"}}]}}
JSON
coproc VAULT { exec python3 "$root/tests/vault/vault_test_server.py" --state "$work/vault.json"; }
vault_pid=$VAULT_PID
read -r line <&"${VAULT[0]}"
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
db_task() { docker service ps -q --filter desired-state=running "${stack}_db"; }
first_db_task=$(db_task)

ostrell() {
    env VAULT_ADDR="http://127.0.0.1:${line##* }" VAULT_TOKEN=mn-token OSTRELL_BACKUP_DIR="$work/backups" \
        OSTRELL_LOCK_FILE="$work/lock/lock" OSTRELL_STAGING_DIR="$work/staging" OSTRELL_RUN_CLAIM="ostrell-test-$$" \
        OSTRELL_HELPER_IMAGE="$image" "$OSTRELL" "$@" </dev/null >"$work/out" 2>&1
}
expect_output() { grep -qF -- "$1" "$work/out" || fail "$2: no line '$1' in: $(cat "$work/out")"; }

# A stack backup: the manager's volume is archived, the worker's refused, and the run says so.
ostrell backup --stack "$stack"
status=$?
[ "$status" = 1 ] || fail "backup --stack ended with $status, not 1: $(cat "$work/out")"
expect_output "Volume '${stack}_data' was not backed up: volume '${stack}_data' lives on node node2" "backup --stack"
ls "$work/backups/$stack/${stack}_cache/"*.tar.gz >/dev/null 2>&1 || fail "the manager's volume was not archived"
ls "$work/backups/$stack/${stack}_data/"*.tar.gz >/dev/null 2>&1 && fail "an archive of the worker's volume was written"
docker -H "$OSTRELL_MN_NODE1_HOST" volume inspect "${stack}_data" >/dev/null 2>&1 &&
    fail "an empty ${stack}_data was made on the manager"
for _ in $(seq 1 60); do [ "$(running db)" = "1/1" ] && break; sleep 0.5; done
[ "$(running db)" = "1/1" ] || fail "db is not back after the backup"

# A stack restore: refused whole, before anything stops.
first_db_task=$(db_task)
ostrell restore --stack "$stack" --yes
status=$?
[ "$status" = 1 ] || fail "restore --stack ended with $status, not 1: $(cat "$work/out")"
expect_output "Volume '${stack}_data' cannot be restored: volume '${stack}_data' lives on node node2" "restore --stack"
grep -q "Stopping" "$work/out" && fail "restore --stack stopped something: $(cat "$work/out")"
[ "$(db_task)" = "$first_db_task" ] || fail "db was restarted by a refused restore"

# A volume backup of the worker's volume: refused, nothing stopped.
ostrell backup --volume "${stack}_data"
status=$?
[ "$status" = 1 ] || fail "backup --volume ended with $status, not 1: $(cat "$work/out")"
expect_output "lives on node node2" "backup --volume"
[ "$(db_task)" = "$first_db_task" ] || fail "db was stopped by a refused volume backup"

[ "$failures" = 0 ] && echo "multinode reach: all passed"
exit $((failures > 0))
