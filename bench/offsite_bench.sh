#!/usr/bin/env bash
# What encryption and the off-site copy cost a stack backup on this host's swarm: a stack of 3
# services with a volume each of MIB MiB (half random bytes, half text), services that end on
# SIGTERM and keep writing a little while they run. Times `ostrell backup --stack` (staging, the
# default) plain, encrypted with age (OSTRELL_AGE_RECIPIENTS, a key made for the run), and
# encrypted and copied off-site (OSTRELL_REMOTES) to `rclone serve sftp` on loopback. Each
# configuration has a backup root of its own, so the off-site run's catch-up finds only its own
# runs. Downtime is from "Stopping services in the stack" to "Services started." in the log; the
# off-site copy from the log line before the first "Copied off-site" line to the last one;
# medians over interleaved rounds, and the ratios encrypted/plain.
#   usage: offsite_bench.sh OSTRELL [ROUNDS [MIB]]   3 rounds, 300 MiB a volume by default
set -uo pipefail
OSTRELL=$(realpath "${1:?usage: offsite_bench.sh OSTRELL [ROUNDS [MIB]]}")
rounds=${2:-3}
mib=${3:-300}
root=$(cd "$(dirname "$0")/.." && pwd)
image=${OSTRELL_HELPER_IMAGE:-ostrell-helper:latest}
stack=ostrellob$$x0
work=$(mktemp -d /tmp/ostrell-offsite-bench-XXXXXX)
stores=$(mktemp -d /var/tmp/ostrell-offsite-bench-XXXXXX)
staging=$(mktemp -d /var/tmp/ostrell-offsite-staging-XXXXXX)
served=$(mktemp -d /var/tmp/ostrell-offsite-sftp-XXXXXX)
chmod 700 "$stores" "$served"
vault_pid=
sftp_pid=

cleanup() {
    docker stack rm "$stack" >/dev/null 2>&1
    for _ in $(seq 1 120); do
        [ -z "$(docker ps -aq --filter "label=com.docker.stack.namespace=$stack")" ] && break
        sleep 0.5
    done
    for v in one two three; do docker volume rm "${stack}_$v" >/dev/null 2>&1; done
    docker config rm "ostrell-bench-$$" >/dev/null 2>&1
    [ -n "$vault_pid" ] && kill "$vault_pid" 2>/dev/null
    [ -n "$sftp_pid" ] && kill "$sftp_pid" 2>/dev/null && wait "$sftp_pid" 2>/dev/null
    rm -rf "$work" "$stores" "$staging" "$served"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# shellcheck source=lib.sh
source "$root/bench/lib.sh"
for tool in age-keygen rclone; do command -v "$tool" >/dev/null || die "$tool is not installed"; done
docker run --rm --entrypoint age "$image" --version >/dev/null 2>&1 || die "the helper image $image has no age (scripts/build-helper-image)"

cat >"$work/vault.json" <<JSON
{"tokens": {"bench-token": {}}, "secrets": {"docker/backup": [{"data": {"password": "bench password"}}]}}
JSON
coproc VAULT { exec python3 "$root/tests/vault/vault_test_server.py" --state "$work/vault.json"; }
vault_pid=$VAULT_PID
read -r line <&"${VAULT[0]}"

# The run's age key (its identity stays in $work) and the SFTP server with a password of the run.
age-keygen -o "$work/identity.txt" 2>/dev/null || die "age-keygen"
recipient=$(age-keygen -y "$work/identity.txt") || die "age-keygen -y"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
: >"$work/rclone.conf"
: >"$work/server.conf"
rclone serve sftp "$served" --addr "127.0.0.1:$port" --user bench --pass "$password" \
    --config "$work/server.conf" --cache-dir "$work/cache" </dev/null >"$work/sftp.log" 2>&1 &
sftp_pid=$!
for _ in $(seq 1 600); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    kill -0 "$sftp_pid" 2>/dev/null || die "rclone serve sftp ended: $(cat "$work/sftp.log")"
    sleep 0.1
done
(exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || die "rclone serve sftp does not answer: $(cat "$work/sftp.log")"
obscured=$(printf '%s' "$password" | rclone obscure -) || die "rclone obscure"

write_stack_file "$work/$stack.yml" "$image"
docker stack deploy --resolve-image never -c "$work/$stack.yml" "$stack" >"$work/deploy.log" 2>&1 || die "deploy $stack: $(cat "$work/deploy.log")"
for _ in $(seq 1 120); do
    [ "$(docker service ls --filter "label=com.docker.stack.namespace=$stack" --format '{{.Replicas}}' | grep -c 1/1)" = 3 ] && break
    sleep 0.5
done
for v in one two three; do
    fill_volume "${stack}_$v" "$mib" off-site
done

# One backup of the stack in configuration $1: plain, encrypted, or offsite (encrypted and copied).
ostrell() {
    local how=$1 recipients='' remotes=''
    shift
    [ "$how" != plain ] && recipients=$recipient
    [ "$how" = offsite ] && remotes=sftpbench:copies
    mkdir -p "$stores/$how"
    env VAULT_ADDR="http://127.0.0.1:${line##* }" VAULT_TOKEN=bench-token OSTRELL_BACKUP_DIR="$stores/$how" \
        OSTRELL_LOCK_FILE="$work/lock/lock" OSTRELL_RUN_CLAIM="ostrell-bench-$$" OSTRELL_STAGING_DIR="$staging" \
        OSTRELL_HELPER_IMAGE="$image" OSTRELL_AGE_RECIPIENTS="$recipients" OSTRELL_REMOTES="$remotes" \
        RCLONE_CONFIG="$work/rclone.conf" RCLONE_CONFIG_SFTPBENCH_TYPE=sftp RCLONE_CONFIG_SFTPBENCH_HOST=127.0.0.1 \
        RCLONE_CONFIG_SFTPBENCH_PORT="$port" RCLONE_CONFIG_SFTPBENCH_USER=bench RCLONE_CONFIG_SFTPBENCH_PASS="$obscured" \
        "$OSTRELL" "$@" </dev/null >"$work/out" 2>&1
}
# The first run of each configuration is not timed: it warms the caches, and the off-site one's
# remote folder then holds a run, as it does for an operator's every backup but the first.
for how in plain encrypted offsite; do
    ostrell "$how" backup --stack "$stack" || die "backup ($how): $(cat "$work/out")"
done

count() { find "$1" -type f -name "$2" | wc -l; }
# One backup in configuration HOW: "total downtime compression offsite" (seconds; offsite 0
# without remotes).
measure() {
    local how=$1 start end down up packed first last=0 kind=tar.gz before_local before_remote=0
    [ "$how" != plain ] && kind=tar.gz.age
    before_local=$(count "$stores/$how" "*_backup_*.$kind")
    [ "$how" = offsite ] && before_remote=$(count "$served" "*_backup_*.tar.gz.age")
    sync
    start=$(date +%s.%N)
    ostrell "$how" backup --stack "$stack" || die "backup ($how) exited $?: $(cat "$work/out")"
    end=$(date +%s.%N)
    down=$(line_time "Stopping services in the stack") && up=$(line_time "Services started.") ||
        die "no stop or start line in: $(cat "$work/out")"
    packed=$(stamp_seconds "$(grep -F "Volume Backup successful." "$work/out" | tail -1)") ||
        die "no compression line in: $(cat "$work/out")"
    [ "$(count "$stores/$how" "*_backup_*.$kind")" = $((before_local + 3)) ] ||
        die "the $how backup did not write 3 .$kind archives: $(cat "$work/out")"
    [ "$how" = plain ] || [ "$(count "$stores/$how" "*_backup_*.tar.gz")" = 0 ] ||
        die "the $how backup wrote a plain archive"
    if [ "$how" = offsite ]; then
        [ "$(count "$served" "*_backup_*.tar.gz.age")" = $((before_remote + 3)) ] ||
            die "the SFTP server's folder did not get 3 new .tar.gz.age archives: $(cat "$work/out")"
        [ "$(count "$served" "*.partial")" = 0 ] || die "a .partial was left on the SFTP server"
        # From the line before the first copy (the last step of the stack before it) to the last copy.
        first=$(stamp_seconds "$(grep -B1 -m1 -F "Copied off-site" "$work/out" | head -1)") &&
            last=$(stamp_seconds "$(grep -F "Copied off-site" "$work/out" | tail -1)") ||
            die "no \"Copied off-site\" line in: $(cat "$work/out")"
        # One line for the run; a second would be the catch-up copying what the last run left undone.
        [ "$(grep -c -F "Copied off-site" "$work/out")" = 1 ] || die "not one off-site copy: $(cat "$work/out")"
    else
        first=0
        ! grep -q -F "Copied off-site" "$work/out" || die "the $how backup copied off-site"
    fi
    awk -v s="$start" -v e="$end" -v d="$down" -v u="$up" -v p="$packed" -v f="$first" -v l="$last" \
        'BEGIN { printf "%.3f %.3f %.3f %.3f\n", e - s, u - d, p - u, l - f }'
}

: >"$work/plain" && : >"$work/encrypted" && : >"$work/offsite"
for round in $(seq 1 "$rounds"); do
    report_line="round $round:"
    for how in plain encrypted offsite; do
        m=$(measure "$how") || exit 1
        echo "$m" >>"$work/$how"
        report_line+=" $how down $(cut -d' ' -f2 <<<"$m") s, compressed in $(cut -d' ' -f3 <<<"$m") s, of ${m%% *} s;"
    done
    echo "$report_line off-site copy $(cut -d' ' -f4 <<<"$m") s"
done
col() { cut -d' ' -f"$2" "$work/$1" | median; }
pt=$(col plain 1); pd=$(col plain 2); pc=$(col plain 3)
et=$(col encrypted 1); ed=$(col encrypted 2); ec=$(col encrypted 3)
ot=$(col offsite 1); od=$(col offsite 2); oc=$(col offsite 3); oo=$(col offsite 4)
echo "3 volumes of $mib MiB (half random, half text), median of $rounds rounds, age to one recipient, SFTP on loopback:"
printf '  plain:                 total %6.2f s, services down %6.2f s, compressed after %6.2f s\n' "$pt" "$pd" "$pc"
printf '  encrypted:             total %6.2f s, services down %6.2f s, compressed after %6.2f s\n' "$et" "$ed" "$ec"
printf '  encrypted + off-site:  total %6.2f s, services down %6.2f s, compressed after %6.2f s, off-site copy %6.2f s\n' \
    "$ot" "$od" "$oc" "$oo"
awk -v pt="$pt" -v pd="$pd" -v pc="$pc" -v et="$et" -v ed="$ed" -v ec="$ec" -v ot="$ot" -v od="$od" 'BEGIN {
    printf "  encrypted/plain: total %.2f, down %.2f, compression %.2f; encrypted + off-site/plain: total %.2f, down %.2f\n",
        et / pt, ed / pd, ec / pc, ot / pt, od / pd }'
