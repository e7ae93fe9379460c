#!/usr/bin/env bash
# The action menu, the token prompt and the selection dialogs in a real terminal.
set -u
OSTRELL=$1
source "$(dirname "$0")/lib.sh"

start_vault "tui-password"
prefix="ostrelltui$tag$$x1"

# The token prompt masks what is typed; a refused token ends the run without a second prompt.
start_ostrell -u VAULT_TOKEN
wait_for "Valult root token :"
keys "not-the-token"
check "typed token is masked" bash -c "! tmux capture-pane -p -t $session | grep -q not-the-token"
check "one star per character" bash -c "tmux capture-pane -p -t $session | grep -qF 'Valult root token : *************'"
keys Enter
check "refused token ends with status 1" test "$(wait_exit)" = 1
check "refusal message" grep -qx "Failed to authenticate with Vault" "$work/stderr"
check "prompt shown once" test "$(screen | grep -c 'Valult root token')" = 1

# `ostrell check` on a terminal asks for a missing token the same way, masked, and checks it
# (the backup root on a share of its own: a root on the root file system fails the check).
mount -t tmpfs -o size=16m tmpfs "$work/backups" || fail "no tmpfs for the backup root"
cleanups+=("umount '$work/backups'")
start_in_tmux "env -u VAULT_TOKEN VAULT_ADDR=$VAULT_ADDR OSTRELL_BACKUP_DIR=$work/backups OSTRELL_STAGING_DIR=$work/staging $OSTRELL check 2>$work/stderr"
wait_for "Valult root token :"
keys "tui-token"
check "check's typed token is masked" bash -c "! tmux capture-pane -p -t $session | grep -q tui-token"
keys Enter
check "check on a terminal exits 0" test "$(wait_exit)" = 0
check "check's Vault line" bash -c "tmux capture-pane -p -t $session | grep -q '^OK      Vault: '"
check "check shows no password" bash -c "! tmux capture-pane -p -t $session | grep -q tui-password"
umount "$work/backups"

# Cancel at the action menu: no flow, "Operation complete.", status 0.
start_ostrell VAULT_TOKEN=tui-token
wait_for "Select one service - version: 0.0.22"
check "menu lists the four actions in order" bash -c "tmux capture-pane -p -t $session | grep -oE '(Backup|Restore) a Docker (volume|application)' | tr '\n' '|' | grep -qx 'Backup a Docker volume|Backup a Docker application|Restore a Docker volume|Restore a Docker application|'"
keys Tab Tab Enter   # focus Cancel
check "cancelled menu exits 0" test "$(wait_exit)" = 0
check "cancel logs Operation complete." grep -qE '^[0-9-]{10} [0-9:]{8},[0-9]{3} - INFO - Operation complete\.$' "$work/stderr"

# TERM=dumb: newt cannot draw there; the menu takes its plain line form on the terminal.
start_ostrell VAULT_TOKEN=tui-token TERM=dumb
wait_for "Enter one number (1-4):"
check "plain menu lists the actions" bash -c "tmux capture-pane -p -t $session | grep -qx '  4) Restore a Docker application'"
keys C-d
check "end of input at the plain menu exits 0" test "$(wait_exit)" = 0

# The volume dialog: real volumes, sorted by character code, hash and runner- names hidden,
# 200 entries with 64-character names, scrolling to the last one.
long=$(printf 'zzzz%s_%s' "$prefix" "$(printf 'x%.0s' $(seq 1 64))" | cut -c1-61)
names=()
for i in $(seq 100 299); do names+=("${long}$i"); done
names+=("${prefix}_B" "${prefix}_a" "runner-$prefix")
hash=$(printf '%s' "$prefix" | sha256sum | cut -c1-64)
names+=("$hash")
printf '%s\n' "${names[@]}" | xargs -P 8 -n 20 sh -c 'for v; do docker volume create "$v" >/dev/null; done' sh
cleanups+=("printf '%s\n' ${names[*]} | xargs -n 50 docker volume rm")
check "64-character volume names" test "${#long}" = 61

open_action "" "Select Volumes"
check "hash-named volume hidden" bash -c "! tmux capture-pane -p -t $session | grep -q $hash"
check "[Select ALL] first" bash -c "tmux capture-pane -p -t $session | grep -qF '[ ] [Select ALL]'"
check "capitals sort before small letters" bash -c "tmux capture-pane -p -t $session | grep -oE '${prefix}_(B|a)\b' | tr '\n' ' ' | grep -q '^${prefix}_B ${prefix}_a'"
check "runner- volume is not listed" bash -c "! tmux capture-pane -p -t $session | grep -q runner-$prefix"
keys End
keys Space
check "last of 200 volumes reached by scrolling and ticked" bash -c "tmux capture-pane -p -t $session | grep -qF '[*] ${long}299'"
keys Escape
check "Esc cancels the volume dialog, run completes" test "$(wait_exit)" = 0

# The application dialog lists the stacks in the listing's order.
for s in b a; do
    cat >"$work/$s.yml" <<YML
version: "3.8"
services:
  app:
    image: ostrell-helper:latest
    command: ["sleep", "100000"]
    deploy:
      replicas: 0
YML
    docker stack deploy -c "$work/$s.yml" "${prefix}$s" >/dev/null
    cleanups+=("docker stack rm ${prefix}$s")
done
expected=$(docker stack ls --format '{{.Name}}' | grep "^$prefix" | tr '\n' ' ')
open_action "Down" "Select Applications"
shown=$(screen | grep -oE "${prefix}[ab]" | tr '\n' ' ')
check "stacks in listing order ($expected)" test "$shown" = "$expected"
keys Tab Tab Tab Enter   # Cancel button
check "cancelled application dialog completes" test "$(wait_exit)" = 0

# Ctrl+C at the menu ends the run with 130.
start_ostrell VAULT_TOKEN=tui-token
wait_for "Choose a service:"
keys C-c
check "Ctrl+C exits 130" test "$(wait_exit)" = 130

finish
