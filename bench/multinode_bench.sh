#!/usr/bin/env bash
# Stack backup on the multi-node bed (scripts/multinode up): a stack of two services with a
# volume of random bytes each, once with both services pinned to the workers (node2, node3),
# so that each volume is staged and compressed by helper jobs on its node, and once with both pinned to the
# manager (node1), where local helpers read them. Times `ostrell backup --stack` for each and
# the services' downtime (from "Stopping services" to "Services started." in its log), medians
# over interleaved rounds, and prints the ratios workers/manager. Skipped (77) without a bed.
#   usage: multinode_bench.sh OSTRELL [ROUNDS [MIB]]   3 rounds, 200 MiB a volume by default
set -uo pipefail
OSTRELL=$(realpath "${1:?usage: multinode_bench.sh OSTRELL [ROUNDS [MIB]]}")
rounds=${2:-3}
mib=${3:-200}
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../tests/multinode/lib.sh
source "$root/tests/multinode/lib.sh"
mn_require_bed
base=ostrellbn$$x0
workers=${base}w
manager=${base}m
work=$(mktemp -d /tmp/ostrell-mn-bench-XXXXXX)
staging=$(mktemp -d /var/tmp/ostrell-mn-bench-XXXXXX)
backups=$(mktemp -d "$OSTRELL_MN_SHARE/ostrell-bench-XXXXXX")
chmod 700 "$backups"
vault_pid=

cleanup() {
    mn_remove_stacks "$workers" "$manager"
    local host
    for host in "${mn_hosts[@]}"; do
        # The job containers the engine keeps on the nodes that mount this run's backup root.
        docker -H "$host" container ls -aq --filter status=exited --filter status=created |
            xargs -r docker -H "$host" container inspect --format '{{.ID}}{{range .Mounts}} {{.Source}}{{end}}' |
            awk -v root="$backups/" '{ for (i = 2; i <= NF; i++) if (index($i, root) == 1) { print $1; next } }' |
            xargs -r docker -H "$host" container rm >/dev/null 2>&1
    done
    mn_remove_volumes "${workers}_one" "${workers}_two" "${manager}_one" "${manager}_two"
    docker config rm "ostrell-bench-$$" >/dev/null 2>&1
    [ -n "$vault_pid" ] && kill "$vault_pid" 2>/dev/null
    rm -rf "$work" "$staging" "$backups"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
# shellcheck source=lib.sh
source "$root/bench/lib.sh"

mn_start_vault "$work" bench-token "bench password"

# A stack whose service one keeps the volume one on NODE_ONE, two the volume two on NODE_TWO.
deploy() {
    local name=$1 node_one=$2 node_two=$3
    cat >"$work/$name.yml" <<YML
version: "3.8"
services:
  one:
    image: $image
    command: ["sleep", "100000"]
    stop_grace_period: 1s
    deploy:
      placement:
        constraints: [node.hostname == $node_one]
    volumes:
      - one:/data
  two:
    image: $image
    command: ["sleep", "100000"]
    stop_grace_period: 1s
    deploy:
      placement:
        constraints: [node.hostname == $node_two]
    volumes:
      - two:/data
volumes:
  one:
  two:
YML
    docker stack deploy --resolve-image never -c "$work/$name.yml" "$name" >/dev/null 2>&1 || die "deploy $name"
}
replicas() { docker service ls --filter "name=$1" --format '{{.Replicas}}'; }
node_host() { local var="OSTRELL_MN_NODE${1#node}_HOST"; echo "${!var}"; }
# Random bytes into the volume, through its folder on its node.
fill() {
    local folder
    folder=$(docker -H "$(node_host "$1")" volume inspect --format '{{.Mountpoint}}' "$2")
    [ -d "$folder" ] || die "no folder for $2 on $1"
    head -c $((mib * 1024 * 1024)) /dev/urandom >"$folder/random.bin"
}

deploy "$workers" node2 node3
deploy "$manager" node1 node1
for _ in $(seq 1 120); do
    [ "$(replicas "${workers}_one")" = "1/1" ] && [ "$(replicas "${workers}_two")" = "1/1" ] &&
        [ "$(replicas "${manager}_one")" = "1/1" ] && [ "$(replicas "${manager}_two")" = "1/1" ] && break
    sleep 0.5
done
[ "$(replicas "${workers}_two")" = "1/1" ] && [ "$(replicas "${manager}_two")" = "1/1" ] || die "the stacks did not come up"
fill node2 "${workers}_one"
fill node3 "${workers}_two"
fill node1 "${manager}_one"
fill node1 "${manager}_two"

# One backup of STACK: "total downtime" in seconds.
measure() {
    local stack=$1 start end down up
    sync
    start=$(date +%s.%N)
    env VAULT_ADDR="http://127.0.0.1:${line##* }" VAULT_TOKEN=bench-token OSTRELL_BACKUP_DIR="$backups" \
        OSTRELL_LOCK_FILE="$work/lock/lock" OSTRELL_STAGING_DIR="$staging" OSTRELL_RUN_CLAIM="ostrell-bench-$$" \
        OSTRELL_HELPER_IMAGE="$image" "$OSTRELL" backup --stack "$stack" </dev/null >"$work/out" 2>&1 ||
        die "backup --stack $stack: $(cat "$work/out")"
    end=$(date +%s.%N)
    down=$(line_time "Stopping services in the stack") && up=$(line_time "Services started.") ||
        die "no stop or start line in: $(cat "$work/out")"
    rm -rf "${backups:?}/$stack"
    awk -v s="$start" -v e="$end" -v d="$down" -v u="$up" 'BEGIN { printf "%.3f %.3f\n", e - s, u - d }'
}

: >"$work/workers" && : >"$work/manager"
for round in $(seq 1 "$rounds"); do
    w=$(measure "$workers") && m=$(measure "$manager") || exit 1
    echo "$w" >>"$work/workers"
    echo "$m" >>"$work/manager"
    echo "round $round: workers total ${w% *} s, down ${w#* } s; manager total ${m% *} s, down ${m#* } s"
done
wt=$(cut -d' ' -f1 "$work/workers" | median)
wd=$(cut -d' ' -f2 "$work/workers" | median)
mt=$(cut -d' ' -f1 "$work/manager" | median)
md=$(cut -d' ' -f2 "$work/manager" | median)
echo "stack backup, 2 volumes of $mib MiB of random bytes, median of $rounds rounds:"
printf '  on the workers (node2, node3, helper jobs): total %6.2f s, services down %6.2f s\n' "$wt" "$wd"
printf '  on the manager (node1, local helpers):      total %6.2f s, services down %6.2f s\n' "$mt" "$md"
awk -v wt="$wt" -v wd="$wd" -v mt="$mt" -v md="$md" \
    'BEGIN { printf "  workers/manager: total %.2f, services down %.2f\n", wt / mt, (md > 0 ? wd / md : 0) }'
