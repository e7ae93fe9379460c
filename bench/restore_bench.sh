#!/usr/bin/env bash
# Stack restore on this host's swarm: a stack of 3 services with a volume each of MIB MiB (half
# random bytes, half text), services that end on SIGTERM. Times `ostrell restore --stack`
# with the archive unpacked beside the volumes before the stop (a replace restore) against the
# same restore unpacked while the services are stopped (--merge, which takes that way), and
# against the stop phase alone (the same services over volumes of a few bytes). Downtime is
# from "Stopping services in the stack" to "Services started." in the log; medians over
# interleaved rounds; peak disk use of the volumes' file system is stated.
#   usage: restore_bench.sh OSTRELL [ROUNDS [MIB]]   3 rounds, 300 MiB a volume by default
set -uo pipefail
OSTRELL=$(realpath "${1:?usage: restore_bench.sh OSTRELL [ROUNDS [MIB]]}")
rounds=${2:-3}
mib=${3:-300}
root=$(cd "$(dirname "$0")/.." && pwd)
image=${OSTRELL_HELPER_IMAGE:-ostrell-helper:latest}
big=ostrellrb$$x0
tiny=ostrellrb$$x1
work=$(mktemp -d /tmp/ostrell-restore-bench-XXXXXX)
backups=$(mktemp -d /var/tmp/ostrell-restore-bench-XXXXXX)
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
    rm -rf "$work" "$backups"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
die() { echo "FAIL: $*" >&2; exit 1; }

cat >"$work/vault.json" <<JSON
{"tokens": {"bench-token": {}}, "secrets": {"docker/backup": [{"data": {"password": "bench password"}}]}}
JSON
coproc VAULT { exec python3 "$root/tests/vault/vault_test_server.py" --state "$work/vault.json"; }
vault_pid=$VAULT_PID
read -r line <&"${VAULT[0]}"

deploy() {
    local name=$1 service
    {
        echo 'version: "3.8"'
        echo 'services:'
        for service in one two three; do
            cat <<YML
  $service:
    image: $image
    command: ["sh", "-c", "trap 'exit 0' TERM; while true; do sleep 1 & wait; done"]
    volumes:
      - $service:/data
YML
        done
        echo 'volumes:'
        for service in one two three; do echo "  $service:"; done
    } >"$work/$name.yml"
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
    folder=$(docker volume inspect --format '{{.Mountpoint}}' "${big}_$v")
    head -c $((mib * 512 * 1024)) /dev/urandom >"$folder/random.bin"
    yes "line of text for the restore benchmark, volume $v" | head -c $((mib * 512 * 1024)) >"$folder/text.txt"
    echo small >"$(docker volume inspect --format '{{.Mountpoint}}' "${tiny}_$v")/small.txt"
done

ostrell() {
    env VAULT_ADDR="http://127.0.0.1:${line##* }" VAULT_TOKEN=bench-token OSTRELL_BACKUP_DIR="$backups" \
        OSTRELL_LOCK_FILE="$work/lock/lock" OSTRELL_RUN_CLAIM="ostrell-bench-$$" \
        OSTRELL_HELPER_IMAGE="$image" "$OSTRELL" "$@" </dev/null >"$work/out" 2>&1
}
ostrell backup --stack "$big" "$tiny" || die "backup: $(cat "$work/out")"

line_time() {
    local stamp
    stamp=$(grep -m1 -F -- "$1" "$work/out" | cut -c1-23)
    [ -n "$stamp" ] && date -d "${stamp/,/.}" +%s.%N
}
# The lowest free space of the volumes' file system while a restore runs, in MiB.
watch_free() {
    local low=999999999 free
    while [ -e "$work/watching" ]; do
        free=$(df -m --output=avail /var/lib/docker/volumes | tail -1)
        [ "$free" -lt "$low" ] && low=$free && echo "$low" >"$work/low"
        sleep 0.2
    done
}
# One restore of STACK with OPTIONS: "total downtime used" (seconds, seconds, MiB at peak).
measure() {
    local stack=$1 start end down up before
    shift
    sync
    before=$(df -m --output=avail /var/lib/docker/volumes | tail -1)
    : >"$work/watching"
    watch_free &
    local watcher=$!
    start=$(date +%s.%N)
    ostrell restore --stack "$stack" --yes "$@" || die "restore --stack $stack $*: $(cat "$work/out")"
    end=$(date +%s.%N)
    rm -f "$work/watching"
    wait "$watcher"
    down=$(line_time "Stopping services in the stack") && up=$(line_time "Services started.") ||
        die "no stop or start line in: $(cat "$work/out")"
    awk -v s="$start" -v e="$end" -v d="$down" -v u="$up" -v b="$before" -v l="$(cat "$work/low")" \
        'BEGIN { printf "%.3f %.3f %d\n", e - s, u - d, b - l }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: >"$work/ahead" && : >"$work/stopped" && : >"$work/floor"
for round in $(seq 1 "$rounds"); do
    a=$(measure "$big") && grep -q "Volume Unpack" "$work/out" || die "no unpacking ahead: $(cat "$work/out")"
    s=$(measure "$big" --merge) && f=$(measure "$tiny") || exit 1
    echo "$a" >>"$work/ahead"
    echo "$s" >>"$work/stopped"
    echo "$f" >>"$work/floor"
    echo "round $round: ahead total ${a% * *} s, down $(cut -d' ' -f2 <<<"$a") s;" \
        "unpacked while stopped total ${s% * *} s, down $(cut -d' ' -f2 <<<"$s") s; stop phase alone down $(cut -d' ' -f2 <<<"$f") s"
done
at=$(cut -d' ' -f1 "$work/ahead" | median); ad=$(cut -d' ' -f2 "$work/ahead" | median); ap=$(cut -d' ' -f3 "$work/ahead" | median)
st=$(cut -d' ' -f1 "$work/stopped" | median); sd=$(cut -d' ' -f2 "$work/stopped" | median); sp=$(cut -d' ' -f3 "$work/stopped" | median)
fd=$(cut -d' ' -f2 "$work/floor" | median)
echo "stack restore, 3 volumes of $mib MiB (half random, half text), median of $rounds rounds:"
printf '  unpacked before the stop:  total %6.2f s, services down %6.2f s, peak disk use %d MiB\n' "$at" "$ad" "$ap"
printf '  unpacked while stopped:    total %6.2f s, services down %6.2f s, peak disk use %d MiB\n' "$st" "$sd" "$sp"
printf '  stop phase alone:                         services down %6.2f s\n' "$fd"
awk -v at="$at" -v ad="$ad" -v st="$st" -v sd="$sd" -v fd="$fd" 'BEGIN {
    printf "  ahead/while stopped: down %.2f, total %.2f; ahead/stop phase alone: down %.2f\n", ad / sd, at / st, ad / fd }'
