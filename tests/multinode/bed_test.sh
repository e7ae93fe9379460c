#!/usr/bin/env bash
# The multi-node bed (scripts/multinode up): a service pinned to node2 writes into a named
# volume; the manager's API names the node of its task; a job pinned to that node archives
# the volume into the shared folder, where the host finds it. Skipped (77) without a bed.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
if ! nodes=$("$root/scripts/multinode" status 2>/dev/null); then
    echo "SKIP: no multi-node bed is up (scripts/multinode up)"
    exit 77
fi
node_field() { awk -v n="$1" -v f="$2" '$1 == n { print $f }' <<<"$nodes"; }
manager=$(node_field node1 2)
node2_id=$(node_field node2 3)
if [ -z "$node2_id" ]; then
    echo "SKIP: the bed has no node2"
    exit 77
fi
share=/var/lib/ostrell-mn/share
image=${OSTRELL_HELPER_IMAGE:-ostrell-helper:latest}
id=$$x$RANDOM
app=ostrell-bed-app-$id
job=ostrell-bed-job-$id
vol=ostrell-bed-vol-$id
archive=$share/ostrell-bed-$id.tar.gz
work=$(mktemp -d)
holder=    # socket of the node that holds the volume, once known

dm() { timeout 60 docker -H "$manager" "$@"; }
fail() { echo "FAIL: $*"; exit 1; }

# "state node exit-code" of each task of a service, newest first, read from the manager's API.
tasks() {
    local filters
    filters=$(python3 -c 'import json, sys, urllib.parse
print(urllib.parse.quote(json.dumps({"service": [sys.argv[1]]})))' "$1")
    curl -fsS --max-time 10 --unix-socket "${manager#unix://}" \
        "http://manager/v1.41/tasks?filters=$filters" |
        python3 -c 'import json, sys
for t in sorted(json.load(sys.stdin), key=lambda t: t["CreatedAt"], reverse=True):
    s = t["Status"]
    print(s["State"], t.get("NodeID") or "-", s.get("ContainerStatus", {}).get("ExitCode", "-"))'
}

# Polls "tasks SERVICE" until its newest task is in one of the states (a regex), for up to 60 s.
wait_state() {
    local service=$1 states=$2 line deadline=$((SECONDS + 60))
    while :; do
        line=$(tasks "$service" | head -1)
        [[ ${line%% *} =~ ^($states)$ ]] && { echo "$line"; return 0; }
        ((SECONDS < deadline)) || fail "$service: newest task '$line' after 60 s"
        sleep 0.2
    done
}

cleanup() {
    local s deadline
    dm service rm "$app" "$job" >/dev/null 2>&1 || true
    if [ -n "$holder" ]; then
        # The task containers end on the node (a job's stays there after the service is
        # gone); then the volume can go.
        deadline=$((SECONDS + 30))
        while ((SECONDS < deadline)); do
            for s in "$app" "$job"; do
                docker -H "$holder" container ls -aq --filter "label=com.docker.swarm.service.name=$s" |
                    xargs -r docker -H "$holder" container rm -f >/dev/null 2>&1 || true
            done
            docker -H "$holder" volume rm "$vol" >/dev/null 2>&1 && break
            sleep 0.5
        done
        docker -H "$holder" volume inspect "$vol" >/dev/null 2>&1 && echo "WARN: volume $vol left on its node"
    fi
    rm -f "$archive" "$share/.$id.tmp"
    rm -rf "$work"
}
trap cleanup EXIT

# 1. A service pinned to node2 writes into the volume, then waits.
dm service create -d -q --name "$app" --no-resolve-image --stop-grace-period 2s \
    --constraint node.hostname==node2 --mount "type=volume,src=$vol,dst=/data" "$image" \
    sh -c 'trap "exit 0" TERM; mkdir -p /data/sub; echo hello >/data/a.txt; seq 1 1000 >/data/sub/b.txt; echo done >/data/ready; while :; do sleep 1; done' \
    >/dev/null
read -r state node _ < <(wait_state "$app" 'running|failed|rejected')
[ "$state" = running ] || fail "$app: task $state"

# 2. The node of the task, as the manager's API tells it: node2.
[ "$node" = "$node2_id" ] || fail "task of $app on node $node, not node2 ($node2_id)"
echo "ok: the task of $app runs on node2 ($node)"
holder=$(node_field node2 2)
deadline=$((SECONDS + 30))
until [ "$(docker -H "$holder" volume inspect -f '{{.Name}}' "$vol" 2>/dev/null)" = "$vol" ] &&
    [ -e "$(docker -H "$holder" volume inspect -f '{{.Mountpoint}}' "$vol")/ready" ]; do
    ((SECONDS < deadline)) || fail "$vol not written on node2"
    sleep 0.2
done
for other in node1 node3; do
    sock=$(node_field "$other" 2)
    [ -n "$sock" ] || continue
    if docker -H "$sock" volume inspect "$vol" >/dev/null 2>&1; then fail "$vol also on $other"; fi
done
echo "ok: $vol exists on node2 only"

# 3. A job pinned to that node archives the volume (read-only) into the share.
dm service create -d -q --name "$job" --mode replicated-job --no-resolve-image \
    --restart-condition none --constraint "node.id==$node" \
    --mount "type=volume,src=$vol,dst=/data,readonly" \
    --mount "type=bind,src=$share,dst=/backup" "$image" \
    sh -c "test -e /data/ready && tar czf /backup/.$id.tmp -C /data . && mv /backup/.$id.tmp /backup/${archive##*/}" \
    >/dev/null
read -r state jnode code < <(wait_state "$job" 'complete|failed|rejected')
if [ "$state" != complete ] || [ "$code" != 0 ]; then fail "$job: task $state, exit code $code"; fi
[ "$jnode" = "$node" ] || fail "$job ran on $jnode, not on $node"
echo "ok: $job completed on node2"

# 4. The archive, on the host.
[ -s "$archive" ] || fail "no archive $archive on the host"
gzip -t "$archive" || fail "$archive is not a whole gzip stream"
tar -xzf "$archive" -C "$work"
[ "$(cat "$work/a.txt")" = hello ] || fail "a.txt in the archive"
[ "$(cat "$work/sub/b.txt")" = "$(seq 1 1000)" ] || fail "sub/b.txt in the archive"
[ -e "$work/ready" ] || fail "ready in the archive"
echo "ok: the archive on the host holds the volume's files"
echo "PASS"
