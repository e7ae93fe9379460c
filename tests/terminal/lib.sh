# Shared helpers of the terminal tests: a Vault test server, a tmux session, checks.
# Source it; set OSTRELL to the program under test first.

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d /tmp/ostrell-tui-XXXXXX)
mkdir -p "$work/backups"   # the backup root must exist: the program never creates it
mkdir -p "$work/staging"   # where stack backups copy volumes before compressing them
session="ostrell-tui-$$"
# A tmux server of this test's own (its socket in $work): never the terminal's it was started
# from, nor another test's, whose last session ending takes its server away.
unset TMUX
export TMUX_TMPDIR="$work"
# This build's test tag, in the name of everything the test makes on the swarm (scripts/test
# clears the leftovers of its own build's tag alone).
tag=${OSTRELL_TEST_TAG:-$(cat "$(dirname "$OSTRELL")/test-tag" 2>/dev/null)}
# Runs of other tests go on at the same time on the same swarm: this test's runs take a claim
# of their own.
claim="ostrell-test-$tag-$$"
failures=0
cleanups=()

cleanup() {
    [ -n "${watchdog:-}" ] && kill "$watchdog" 2>/dev/null
    tmux kill-server 2>/dev/null
    [ -n "${vault_pid:-}" ] && kill "$vault_pid" 2>/dev/null
    docker config rm "$claim" >/dev/null 2>&1
    for c in "${cleanups[@]}"; do eval "$c" >/dev/null 2>&1; done
    rm -rf "$work"
}
trap cleanup EXIT
# A test that runs out of time still removes what it deployed: its watchdog ends it (TERM runs
# the clean-up) half a minute before CTest's timeout (OSTRELL_TEST_TIMEOUT) would kill it.
trap 'echo "FAIL: out of time"; exit 143' TERM
if [ -n "${OSTRELL_TEST_TIMEOUT:-}" ]; then
    (
        trap 'kill "$nap" 2>/dev/null; exit 0' TERM
        sleep $((OSTRELL_TEST_TIMEOUT > 60 ? OSTRELL_TEST_TIMEOUT - 30 : OSTRELL_TEST_TIMEOUT / 2)) & nap=$!
        wait "$nap" && kill -TERM $$
    ) >/dev/null 2>&1 &
    watchdog=$!
fi

# remove_stack NAME [VOLUME...]: the stack and its volumes (and the ones named) removed.
remove_stack() { bash "$here/../support/remove_stack.sh" "$@"; }

# start_vault PASSWORD: a Vault test server holding docker/backup; sets VAULT_ADDR.
start_vault() {
    cat >"$work/vault.json" <<JSON
{"tokens": {"tui-token": {}}, "secrets": {"docker/backup": [{"data": {"password": "$1"}}]}}
JSON
    coproc VAULT { exec python3 "$here/../vault/vault_test_server.py" --state "$work/vault.json"; }
    vault_pid=$VAULT_PID
    read -r line <&"${VAULT[0]}"
    VAULT_ADDR="http://127.0.0.1:${line##* }"
}

# start_ostrell [ENV=VALUE ...]: runs the program in a fresh tmux session; its exit status
# lands in $work/status, its standard error in $work/stderr.
start_ostrell() {
    start_in_tmux "env $* VAULT_ADDR=$VAULT_ADDR OSTRELL_BACKUP_DIR=$work/backups OSTRELL_STAGING_DIR=$work/staging $OSTRELL 2>$work/stderr"
}

# start_in_tmux COMMAND: runs the shell command in a fresh tmux session with this test's run
# claim, lock file and helper image; its exit status lands in $work/status.
start_in_tmux() {
    tmux kill-session -t "$session" 2>/dev/null
    rm -f "$work/status" "$work/stderr"
    tmux new-session -d -s "$session" -x 160 -y 50 \
        "export OSTRELL_RUN_CLAIM=$claim OSTRELL_LOCK_FILE=$work/lock OSTRELL_HELPER_IMAGE=${OSTRELL_HELPER_IMAGE:-ostrell-helper:latest}; $1; echo \$? >$work/status; sleep 600"
}

screen() { tmux capture-pane -p -t "$session"; }

# open_action "MOVES" TITLE: starts the program with the test token, moves through the action
# menu with MOVES (tmux key names, "" for the first action), presses Enter and waits for TITLE.
open_action() {
    start_ostrell VAULT_TOKEN=tui-token
    wait_for "Choose a service:"
    # shellcheck disable=SC2086 # the moves are several key names
    keys $1 Enter
    wait_for "$2"
}
# keys KEY...: sends the keys, then waits until the screen has changed and holds still for a
# moment (at most a second: a key that changes nothing, or whose answer is slower, is waited
# for by the next wait_for).
keys() {
    local before now last
    before=$(screen)
    tmux send-keys -t "$session" "$@"
    for _ in $(seq 1 20); do
        sleep 0.05
        now=$(screen)
        if [ "$now" != "$before" ]; then
            [ "$now" = "${last:-}" ] && return 0
            last=$now
        fi
    done
}

# wait_for TEXT [SECONDS]: waits until the screen shows TEXT.
wait_for() {
    local limit=$(( ${2:-20} * 10 ))
    for ((i = 0; i < limit; i++)); do
        screen | grep -qF -- "$1" && return 0
        sleep 0.1
    done
    fail "screen never showed: $1"
    return 1
}

# wait_exit: waits for the program to end and prints its status.
wait_exit() {
    for ((i = 0; i < ${1:-600}; i++)); do
        [ -s "$work/status" ] && { cat "$work/status"; return 0; }
        sleep 0.1
    done
    echo "timeout"
}

fail() {
    echo "FAIL: $*"
    echo "---- screen ----"; screen; echo "---- stderr ----"; cat "$work/stderr" 2>/dev/null
    failures=$((failures + 1))
}

check() { # check DESCRIPTION COMMAND...
    local what=$1; shift
    if "$@"; then echo "ok: $what"; else fail "$what"; fi
}

finish() {
    if [ "$failures" -ne 0 ]; then echo "$failures check(s) failed"; exit 1; fi
    echo "all checks passed"
}
