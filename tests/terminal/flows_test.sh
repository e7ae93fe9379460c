#!/usr/bin/env bash
# The flows in a real terminal: Ctrl+C during an archive, the live helper line, the restore confirmation and the folder-name prompt.
set -u
OSTRELL=$1
source "$(dirname "$0")/lib.sh"

start_vault "tui-password"
# Names that sort last, so End reaches them in the dialogs.
stack="zzzzostrellint$tag$$x1"
loose="zzzzzostrellloose$tag$$x2"
fresh="ostrellfresh$tag$$x3"
cat >"$work/stack.yml" <<YML
version: "3.8"
services:
  app:
    image: ${OSTRELL_HELPER_IMAGE:-ostrell-helper:latest}
    command: ["sleep", "100000"]
    init: true
    stop_grace_period: 1s
    deploy:
      replicas: 2
    volumes:
      - data:/data
volumes:
  data:
YML
docker stack deploy -c "$work/stack.yml" "$stack" >/dev/null 2>&1
cleanups+=("remove_stack $stack $loose $fresh")
converged() {
    for _ in $(seq 1 120); do
        [ "$(docker service ls --filter name=${stack}_app --format '{{.Replicas}}')" = "2/2" ] && return 0
        sleep 0.5
    done
    return 1
}
converged || { fail "stack $stack did not come up"; finish; }
# Enough incompressible data that the archive takes a while.
head -c 300000000 /dev/urandom >"/var/lib/docker/volumes/${stack}_data/_data/big.bin"
replicas() { docker service inspect --format '{{.Spec.Mode.Replicated.Replicas}}' "${stack}_app"; }

# A helper image whose tar goes on writing its archive for 20 s more, so that the Ctrl+C
# below always finds it at work, however fast the compression; its copy ahead of the stop
# fails, so that the volume is copied whole while the services are stopped.
image=${OSTRELL_HELPER_IMAGE:-ostrell-helper:latest}
slow="ostrell-slowtui$tag$$:test"
maker=$(docker create "$image" true)
docker cp "$maker:/usr/bin/tar" "$work/tar.real" >/dev/null
printf '%s\n' '#!/bin/sh' 'case " $* " in *" -cf - "*) exit 2 ;; *" -cf "*|*" czf "*) /usr/bin/tar.real "$@" & sleep 20; wait $!; exit $? ;; esac' \
    'exec /usr/bin/tar.real "$@"' >"$work/tar"
chmod 755 "$work/tar"
docker cp "$work/tar.real" "$maker:/usr/bin/tar.real" >/dev/null
docker cp "$work/tar" "$maker:/usr/bin/tar" >/dev/null
printf '%s\n' '#!/bin/sh' 'exit 2' >"$work/rsync"
chmod 755 "$work/rsync"
docker cp "$work/rsync" "$maker:/usr/bin/rsync" >/dev/null
docker commit "$maker" "$slow" >/dev/null
docker rm "$maker" >/dev/null
cleanups+=("docker rmi -f $slow")

# First Ctrl+C while the helper copies the volume to the staging folder: helper stopped,
# services back, the copy removed, no archive, status 130.
OSTRELL_HELPER_IMAGE=$slow
open_action "Down" "Select Applications"
keys End Space Enter
wait_for "Stop the services of stack"
check "the plan names the service and its scale" bash -c "tmux capture-pane -p -J -S - -t $session | grep -q 'services to stop: ${stack}_app (2)'"
keys Enter              # Yes has the focus
wait_for "Volume Copy ${stack}_data: " 60   # the copy while stopped (the copy ahead's line says "Ahead")
check "the failed copy ahead is said" bash -c "tmux capture-pane -p -J -S - -t $session | grep -q \"Volume '${stack}_data' could not be copied ahead of the stop; it is copied whole\""
check "progress row left on screen" bash -c "tmux capture-pane -p -t $session | grep -q '${stack}_app stopped .* 100% '"
check "live line names the volume" bash -c "tmux capture-pane -p -t $session | grep -q 'Volume Copy ${stack}_data: 0:00:0[0-9], .* written'"
wait_for " left, " 20   # once the copy has written something
check "live line says how much of the volume was read" bash -c "tmux capture-pane -p -t $session | grep -qE 'Volume Copy ${stack}_data: [0-9:]+, [0-9]+% of [0-9.]+ MiB read, about [0-9:]+ left, .* written'"
check "the services are stopped while the volume is copied" test "$(replicas)" = 0
keys C-c
check "interrupted backup exits 130" test "$(wait_exit)" = 130
check "services back at their scale" test "$(replicas)" = 2
check "services were brought back" bash -c "tmux capture-pane -p -t $session | grep -q 'Bringing stopped services back'"
check "the staging copy is removed" test -z "$(ls -A "$work/staging")"
check "no .partial" bash -c "! ls $work/backups/$stack/${stack}_data/ | grep -q '\.partial$'"
check "no finished archive" bash -c "! ls $work/backups/$stack/${stack}_data/ | grep -q '\.tar\.gz$'"

OSTRELL_HELPER_IMAGE=$image

# The next stack restore finds no archive for the volume: status 1, services never stopped.
updated=$(docker service inspect --format '{{.UpdatedAt}}' "${stack}_app")
open_action "Down Down Down" "Select Applications"
keys End Space Enter
wait_for "Choose the point in time to restore"
keys Enter              # a stack without backup runs: each volume's newest archive
check "restore without archive exits 1" test "$(wait_exit)" = 1
check "no archive found for the volume" grep -q "ERROR - No backup archive found for volume '${stack}_data'" "$work/stderr"
check "the services were never stopped" test "$(docker service inspect --format '{{.UpdatedAt}}' "${stack}_app")" = "$updated"

rm -f "/var/lib/docker/volumes/${stack}_data/_data/big.bin"

# Volume restore: its two dialogs, the archive, then the plan's dialog on the terminal.
mkdir -p "$work/src" "$work/backups/app/$fresh"
echo "restored in a terminal" >"$work/src/hello.txt"
tar czf "$work/backups/app/$fresh/${fresh}_backup_20260101_000000.tar.gz" -C "$work/src" .
open_action "Down Down" "Select Applications"
keys Down Space Enter   # app sorts before the stack folder
wait_for "Select volumes"
keys Down Space Enter
wait_for "Choose the archive to restore"
keys Enter              # the newest
wait_for "Stop the services that use volume '$fresh'"
check "the plan dialog names the archive" bash -c "tmux capture-pane -p -J -t $session | grep -qF \"${fresh}_backup_20260101_000000.tar.gz\""
check "the plan dialog offers Replace, Merge and No" bash -c "tmux capture-pane -p -t $session | grep -qE 'Replace.*Merge.*No'"
keys BTab BTab Enter     # No has the focus; two back is Replace
check "restore exits 0" test "$(wait_exit)" = 0
check "archive extracted into the new volume" grep -q "restored in a terminal" "/var/lib/docker/volumes/$fresh/_data/hello.txt"

# Volume backup of a volume no service mounts: the folder-name prompt on the terminal.
docker volume create "$loose" >/dev/null
echo "loose data" >"/var/lib/docker/volumes/$loose/_data/file.txt"
to_folder_prompt() {
    open_action "" "Select Volumes"
    keys End Space Enter
    wait_for "Please enter a name for backup folder:"
}
to_folder_prompt
keys "mine" Enter
check "volume backup exits 0" test "$(wait_exit)" = 0
check "archive under the folder given" bash -c "ls $work/backups/mine/$loose/ | grep -q '^${loose}_backup_[0-9]\{8\}_[0-9]\{6\}\.zip$'"

# Ctrl+C at the folder-name prompt ends the run at once.
to_folder_prompt
keys C-c
check "Ctrl+C at the folder prompt exits 130" test "$(wait_exit 100)" = 130

finish
