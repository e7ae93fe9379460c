# Sourced by the multi-node bed's tests and benchmark (with `root` set to the project's
# folder): the bed's environment, the Vault test server, and the removal of what a script
# deployed on the nodes.

# Exits 77 unless a bed of three nodes is up; exports its environment (DOCKER_HOST of the
# manager, OSTRELL_MN_NODE{1,2,3}_HOST, OSTRELL_MN_SHARE) and sets `image` and `mn_hosts`.
mn_require_bed() {
    if ! "$root/scripts/multinode" status >/dev/null 2>&1; then
        echo "SKIP: no multi-node bed is up (scripts/multinode up)"
        exit 77
    fi
    set -a
    eval "$("$root/scripts/multinode" env)"
    set +a
    if [ -z "${OSTRELL_MN_NODE3_HOST:-}" ]; then
        echo "SKIP: the bed has no node3"
        exit 77
    fi
    image=${OSTRELL_HELPER_IMAGE:-ostrell-helper:latest}
    mn_hosts=("$OSTRELL_MN_NODE1_HOST" "$OSTRELL_MN_NODE2_HOST" "$OSTRELL_MN_NODE3_HOST")
}

# Starts the Vault test server in the folder $1 with token $2 and zip password $3; sets
# `vault_pid` and `line` (the server's first line, which ends in its port).
mn_start_vault() {
    cat >"$1/vault.json" <<JSON
{"tokens": {"$2": {}}, "secrets": {"docker/backup": [{"data": {"password": "$3"}}]}}
JSON
    coproc VAULT { exec python3 "$root/tests/vault/vault_test_server.py" --state "$1/vault.json"; }
    vault_pid=$VAULT_PID
    read -r line <&"${VAULT[0]}"
}

# Removes the stacks and waits until their services are gone.
mn_remove_stacks() {
    local stack gone
    docker stack rm "$@" >/dev/null 2>&1
    for _ in $(seq 1 120); do
        gone=yes
        for stack in "$@"; do
            [ -z "$(docker service ls -q --filter "label=com.docker.stack.namespace=$stack")" ] || gone=
        done
        [ -n "$gone" ] && break
        sleep 0.5
    done
}

# Removes the volumes from every node, first the exited containers of finished jobs that the
# engine keeps there and that may hold them.
mn_remove_volumes() {
    local host volume
    for host in "${mn_hosts[@]}"; do
        for volume in "$@"; do
            docker -H "$host" container ls -aq --filter "volume=$volume" |
                xargs -r docker -H "$host" container rm -f >/dev/null 2>&1
        done
        for _ in $(seq 1 60); do
            docker -H "$host" volume rm -f "$@" >/dev/null 2>&1 && break
            sleep 0.5
        done
    done
}

# Kills the guardian of the run with process $1 and waits until it is gone (a zombie of the run's has
# no arguments left): for the tests of what the next start puts right. False when none was found.
mn_kill_guardian() {
    local guardian=
    for _ in $(seq 1 100); do
        guardian=$(pgrep -f -- "--guardian .*pid=$1 " | head -n 1)
        [ -n "$guardian" ] && break
        sleep 0.1
    done
    [ -n "$guardian" ] || return 1
    kill -KILL "$guardian"
    while [ -n "$(tr -d '\0' <"/proc/$guardian/cmdline" 2>/dev/null)" ]; do
        sleep 0.1
    done
}

# True once no helper job or secret of a run is left (waiting up to 30 s).
mn_no_job_left() {
    for _ in $(seq 1 60); do
        [ -z "$(docker service ls -q --filter label=ostrell.run)" ] &&
            [ -z "$(docker secret ls -q --filter label=ostrell.run)" ] && return 0
        sleep 0.5
    done
    return 1
}
