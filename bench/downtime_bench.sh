#!/usr/bin/env bash
# Downtime of stack backups and restores on this host's swarm: a stack of 3 services with a
# volume each of MIB MiB (half random bytes, half text), services that end on SIGTERM and keep
# writing a little while they run. Times `ostrell backup --stack` copied ahead (staging, the
# default) against the backup compressed while the services are stopped (staging off), and
# `ostrell restore --stack` unpacked beside the volumes before the stop (a replace restore)
# against the restore unpacked while stopped (--merge, which takes that way); both against
# the stop phase alone (the same services over volumes of a few bytes). Downtime is from
# "Stopping services in the stack" to "Services started." in the log; medians over
# interleaved rounds; peak disk use of the volumes' and the staging file systems is stated.
#   usage: downtime_bench.sh OSTRELL [ROUNDS [MIB]]   3 rounds, 300 MiB a volume by default
set -uo pipefail
OSTRELL=$(realpath "${1:?usage: downtime_bench.sh OSTRELL [ROUNDS [MIB]]}")
rounds=${2:-3}
mib=${3:-300}
root=$(cd "$(dirname "$0")/.." && pwd)
image=${OSTRELL_HELPER_IMAGE:-ostrell-helper:latest}
big=ostrellrb$$x0
tiny=ostrellrb$$x1
work=$(mktemp -d /tmp/ostrell-downtime-bench-XXXXXX)
backups=$(mktemp -d /var/tmp/ostrell-downtime-bench-XXXXXX)
staging=$(mktemp -d /var/tmp/ostrell-downtime-staging-XXXXXX)
chmod 700 "$backups"
vault_pid=

cleanup() {
    docker stack rm "$big" "$tiny" >/dev/null 2>&1
    for _ in $(seq 1 120); do
        [ -z "$(docker ps -aq --filter "label=com.docker.stack.namespace=$big")$(docker ps -aq --filter "label=com.docker.stack.namespace=$tiny")" ] && break
        sleep 0.5
    done
    for v in one two three; do docker volume rm "${big}_$v" "${tiny}_$v" >/dev/null 2>&1; done
    docker config rm "ostrell-bench-$$" >/dev/null 2>&1
    [ -n "$vault_pid" ] && kill "$vault_pid" 2>/dev/null
    rm -rf "$work" "$backups" "$staging"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# shellcheck source=lib.sh
source "$root/bench/lib.sh"

cat >"$work/vault.json" <<JSON
{"tokens": {"bench-token": {}}, "secrets": {"docker/backup": [{"data": {"password": "bench password"}}]}}
JSON
coproc VAULT { exec python3 "$root/tests/vault/vault_test_server.py" --state "$work/vault.json"; }
vault_pid=$VAULT_PID
read -r line <&"${VAULT[0]}"

deploy() {
    local name=$1
    write_stack_file "$work/$name.yml" "$image"
    docker stack deploy --resolve-image never -c "$work/$name.yml" "$name" >/dev/null 2>&1 || die "deploy $name"
}
deploy "$big"
deploy "$tiny"
for _ in $(seq 1 120); do
    [ "$(docker service ls --filter "label=com.docker.stack.namespace=$big" --format '{{.Replicas}}' | grep -c 1/1)" = 3 ] &&
        [ "$(docker service ls --filter "label=com.docker.stack.namespace=$tiny" --format '{{.Replicas}}' | grep -c 1/1)" = 3 ] &&
        break
    sleep 0.5
done
for v in one two three; do
    fill_volume "${big}_$v" "$mib" restore
    echo small >"$(docker volume inspect --format '{{.Mountpoint}}' "${tiny}_$v")/small.txt"
done

staging_dir=$staging
restore_ahead=on
ostrell() {
    env VAULT_ADDR="http://127.0.0.1:${line##* }" VAULT_TOKEN=bench-token OSTRELL_BACKUP_DIR="$backups" \
        OSTRELL_LOCK_FILE="$work/lock/lock" OSTRELL_RUN_CLAIM="ostrell-bench-$$" OSTRELL_STAGING_DIR="$staging_dir" OSTRELL_RESTORE_AHEAD="$restore_ahead" \
        OSTRELL_HELPER_IMAGE="$image" "$OSTRELL" "$@" </dev/null >"$work/out" 2>&1
}
ostrell backup --stack "$big" "$tiny" || die "backup: $(cat "$work/out")"

# The lowest free space of the volumes' and the staging file systems while a run goes, in MiB
# (counted once when they are one).
free_now() {
    if [ "$(stat -c %d /var/lib/docker/volumes)" = "$(stat -c %d "$staging")" ]; then
        df -m --output=avail /var/lib/docker/volumes | tail -1
    else
        echo $(($(df -m --output=avail /var/lib/docker/volumes | tail -1) + $(df -m --output=avail "$staging" | tail -1)))
    fi
}
watch_free() {
    local low=999999999 free
    while [ -e "$work/watching" ]; do
        free=$(free_now)
        [ "$free" -lt "$low" ] && low=$free && echo "$low" >"$work/low"
        sleep 0.2
    done
}
# One run of ACTION (backup or restore) on STACK with OPTIONS: "total downtime used" (seconds,
# seconds, MiB at peak).
measure() {
    local action=$1 stack=$2 start end down up before
    shift 2
    sync
    before=$(free_now)
    : >"$work/watching"
    watch_free &
    local watcher=$!
    start=$(date +%s.%N)
    if [ "$action" = restore ]; then
        ostrell restore --stack "$stack" --yes "$@" || die "restore --stack $stack $*: $(cat "$work/out")"
    else
        ostrell backup --stack "$stack" "$@" || die "backup --stack $stack: $(cat "$work/out")"
    fi
    end=$(date +%s.%N)
    rm -f "$work/watching"
    wait "$watcher"
    down=$(line_time "Stopping services in the stack") && up=$(line_time "Services started.") ||
        die "no stop or start line in: $(cat "$work/out")"
    awk -v s="$start" -v e="$end" -v d="$down" -v u="$up" -v b="$before" -v l="$(cat "$work/low")" \
        'BEGIN { printf "%.3f %.3f %d\n", e - s, u - d, b - l }'
}

: >"$work/b_ahead" && : >"$work/b_stopped" && : >"$work/b_floor"
: >"$work/r_ahead" && : >"$work/r_stopped" && : >"$work/r_floor"
for round in $(seq 1 "$rounds"); do
    staging_dir=$staging
    a=$(measure backup "$big") && grep -q "while the services still run" "$work/out" || die "no copy ahead: $(cat "$work/out")"
    f=$(measure backup "$tiny") || exit 1
    staging_dir=off
    s=$(measure backup "$big") || exit 1
    staging_dir=$staging
    echo "$a" >>"$work/b_ahead"; echo "$s" >>"$work/b_stopped"; echo "$f" >>"$work/b_floor"
    echo "round $round backup: copied ahead down $(cut -d' ' -f2 <<<"$a") s of ${a%% *} s;" \
        "compressed while stopped down $(cut -d' ' -f2 <<<"$s") s of ${s%% *} s; stop phase alone down $(cut -d' ' -f2 <<<"$f") s"
    a=$(measure restore "$big") && grep -q "Volume Unpack" "$work/out" || die "no unpacking ahead: $(cat "$work/out")"
    restore_ahead=off
    s=$(measure restore "$big") || exit 1
    restore_ahead=on
    f=$(measure restore "$tiny") || exit 1
    echo "$a" >>"$work/r_ahead"; echo "$s" >>"$work/r_stopped"; echo "$f" >>"$work/r_floor"
    echo "round $round restore: unpacked ahead down $(cut -d' ' -f2 <<<"$a") s of ${a%% *} s;" \
        "unpacked while stopped down $(cut -d' ' -f2 <<<"$s") s of ${s%% *} s; stop phase alone down $(cut -d' ' -f2 <<<"$f") s"
done
col() { cut -d' ' -f"$2" "$work/$1" | median; }
report() {
    local what=$1 at ad ap st sd sp fd
    at=$(col "${what}_ahead" 1); ad=$(col "${what}_ahead" 2); ap=$(col "${what}_ahead" 3)
    st=$(col "${what}_stopped" 1); sd=$(col "${what}_stopped" 2); sp=$(col "${what}_stopped" 3)
    fd=$(col "${what}_floor" 2)
    printf '  %s ahead:         total %6.2f s, services down %6.2f s, peak disk use %.0f MiB\n' "$2" "$at" "$ad" "$ap"
    printf '  %s while stopped: total %6.2f s, services down %6.2f s, peak disk use %.0f MiB\n' "$2" "$st" "$sd" "$sp"
    printf '  stop phase alone:                     services down %6.2f s\n' "$fd"
    awk -v at="$at" -v ad="$ad" -v st="$st" -v sd="$sd" -v fd="$fd" 'BEGIN {
        printf "  ahead/while stopped: down %.2f, total %.2f; ahead/stop phase alone: down %.2f\n", ad / sd, at / st, ad / fd }'
}
echo "3 volumes of $mib MiB (half random, half text), median of $rounds rounds:"
echo "stack backup:"
report b "copied  "
echo "stack restore:"
report r "unpacked"
