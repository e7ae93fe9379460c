#!/usr/bin/env bash
# The demo in a real terminal: two actions in one demo run, the second (a volume restore)
# reading the zip the first (a volume backup) wrote with the demo's password; the line that
# says how to run ostrell against the demo readable between them; its manual page shown from
# the demo's prompt; the password kept for the demo folder's next demo; the Vault test server gone when the demo is left.
set -u
OSTRELL=$1
source "$(dirname "$0")/lib.sh"
root=$(cd "$here/../.." && pwd)

# A name that sorts last, so End reaches its volumes and its folder in the dialogs.
stack="zzzzzzostrelldemo$tag$$x1"
demo="$work/demo"
cleanups+=("remove_stack $stack")
start_demo() {
    start_in_tmux "env OSTRELL_DEMO_DIR=$demo OSTRELL_DEMO_STACK=$stack OSTRELL_DEMO_PROGRAM=$OSTRELL $root/scripts/demo"
}
vault_of_demo() { pgrep -f "vault_test_server.py --state $demo/vault.json"; }
data="/var/lib/docker/volumes/${stack}_db/_data"
# prompt N: waits until the demo has asked N times whether to open the menu again (the screen
# a dialog leaves shows the last question again, so they are counted in the whole history).
prompt() {
    for _ in $(seq 1 1200); do
        [ "$(tmux capture-pane -p -J -S - -t "$session" | grep -c 'Enter opens the action menu again')" -ge "$1" ] && return 0
        sleep 0.1
    done
    fail "the demo did not ask the ${1}th time whether to open the menu again"
}
running() {
    for _ in $(seq 1 60); do
        [ "$(docker service ls --filter "name=${stack}_db" --format '{{.Replicas}}')" = 1/1 ] && return 0
        sleep 0.5
    done
    return 1
}

start_demo
wait_for "Choose a service:" 90 || finish
password=$(sha256sum <"$demo/vault.json")
# First action: a volume backup of the stack's db volume (its services stop meanwhile).
keys Enter
wait_for "Select Volumes"
keys End Up Space Enter  # ..._db sorts just before ..._media
# A backup that stops services asks first, from the menu on a terminal (Yes preselected).
wait_for "Stop the services that use volume '${stack}_db' and back it up?"
keys Enter
prompt 1
check "the backup ends with status 0" bash -c "tmux capture-pane -p -J -t $session | grep -qF 'ostrell ended with status 0'"
check "the line to run ostrell against the demo is on the screen" \
    bash -c "tmux capture-pane -p -J -t $session | grep -qE 'OSTRELL_CONFIG=.*/ostrell.conf .*$OSTRELL'"
check "one zip of the db volume" bash -c "ls $demo/backups/$stack/${stack}_db/ | grep -qx '${stack}_db_backup_[0-9_]*\.zip'"
check "the db's services run again" running

# Second action in the same demo: the volume restore takes that zip back.
echo "written after the backup" >"$data/later.txt"
rm "$data/orders.csv"
keys Enter
wait_for "Choose a service:"
keys Down Down Enter
wait_for "Select Applications"
keys End Space Enter
wait_for "Select volumes"
keys End Up Space Enter
wait_for "Choose the archive to restore"
keys Enter
wait_for "Stop the services that use volume '${stack}_db'"
keys BTab BTab Enter     # No has the focus; two back is Replace
prompt 2
check "the restore ends with status 0" bash -c "test \$(tmux capture-pane -p -J -S - -t $session | grep -cF 'ostrell ended with status 0') = 2"
check "the restore read the first action's zip" grep -q coffee "$data/orders.csv"
check "what was written after the backup is gone" test ! -e "$data/later.txt"

# The manual page from the demo's prompt, as man shows it; q leaves it for the prompt again.
keys m Enter
wait_for "OSTRELL(1)"
check "the manual page names its commands" bash -c "tmux capture-pane -p -J -t $session | grep -qF 'back up and restore the named volumes'"
keys q
prompt 3

keys q Enter
check "the demo ends with status 0" test "$(wait_exit)" = 0
check "its Vault test server is gone" test -z "$(vault_of_demo)"

# The next demo of the folder keeps the token and the password: its zips stay readable.
start_demo
wait_for "Choose a service:" 90
check "the next demo keeps the password" test "$(sha256sum <"$demo/vault.json")" = "$password"
# No at a backup's question leaves the volume as it is: nothing stopped, nothing written.
keys Enter
wait_for "Select Volumes"
keys End Up Space Enter
wait_for "Stop the services that use volume '${stack}_db' and back it up?"
updated=$(docker service inspect --format '{{.UpdatedAt}}' "${stack}_db")
keys Tab Enter           # No
prompt 1
check "No leaves the volume as it is" bash -c "tmux capture-pane -p -J -t $session | grep -qF \"Volume '${stack}_db' was left as it is.\""
check "No stops nothing" test "$(docker service inspect --format '{{.UpdatedAt}}' "${stack}_db")" = "$updated"
check "No writes no zip" test "$(ls "$demo/backups/$stack/${stack}_db/" | grep -c '\.zip$')" = 1
keys Enter
wait_for "Choose a service:"
keys Tab Tab Enter   # focus Cancel
prompt 2
keys C-d
check "Ctrl+D leaves the demo" test "$(wait_exit)" = 0
finish
