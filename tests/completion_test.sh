#!/usr/bin/env bash
# The bash completion: commands, the options of the form a command takes, the archive names of
# the volume's folder, the rclone names of OSTRELL_REMOTES, nothing for a value to type.
set -u
source "$(dirname "$0")/../completion/ostrell.bash"
export OSTRELL_CONFIG=/nonexistent/ostrell.conf # no settings file but the one a case names
failures=0
expect() {
    local want=$1; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMPREPLY=()
    _ostrell
    if [ "${COMPREPLY[*]-}" != "$want" ]; then
        echo "FAIL: '$*' completes to '${COMPREPLY[*]-}', not '$want'"; failures=$((failures + 1))
    fi
}
expect "restore recover" ostrell re
expect "restore" ostrell res
expect "--help --version" ostrell --
expect "--stack" ostrell restore --st
expect "--keep --remote --dry-run --help" ostrell prune ""
expect "--all-stacks" ostrell backup --al
expect "" ostrell restore --at ""
expect "" ostrell list --yes
expect "--node" ostrell restore --no
expect "" ostrell backup --no
expect "--max-age" ostrell status --m
expect "status" ostrell st
expect "--forget" ostrell status --f
expect "--help" ostrell status --forget x ""
expect "--max-age --help" ostrell status --stack s ""
expect "check" ostrell ch
expect "--help" ostrell check ""
expect "recover" ostrell rec
expect "--help" ostrell recover ""
# Each form's own options, none given twice.
expect "--from --archive --node --from-remote --merge --yes --help" ostrell restore --volume v ""
expect "--at --node --from-remote --merge --yes --help" ostrell restore --stack a b ""
expect "--archive --node --from-remote --yes --help" ostrell restore --volume=v --from f --merge ""
expect "--at --node --merge --yes --help" ostrell restore --stack s --from-remote nas ""
expect "--stack --help" ostrell list --remote nas ""
expect "--keep --dry-run --help" ostrell prune --remote nas ""
expect "--exclude-stack --keep --dry-run --help" ostrell backup --all-stacks ""
expect "--exclude-stack" ostrell backup --all-stacks --ex
expect "--keep --dry-run --help" ostrell backup --stack s ""
expect "--folder" ostrell backup --volume v --f
expect "--dry-run --help" ostrell backup --stack s --keep 3 ""
expect "" ostrell restore --stack s --ar
# --archive: the archives of the volume's folder below the backup root (--from's, else the
# name up to its first "_"), not partial files, checksums or folders.
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/shop/shop_db/sub" "$root/old/shop_db"
touch "$root/shop/shop_db/shop_db_backup_20261201_010000.tar.gz" "$root/shop/shop_db/shop_db_backup_20261202_010000.zip" \
    "$root/shop/shop_db/shop_db_backup_20261202_010000.zip.sha256" "$root/shop/shop_db/x.zip.partial" \
    "$root/old/shop_db/shop_db_backup_20250101_010000.zip"
export OSTRELL_BACKUP_DIR=$root/
expect "shop_db_backup_20261201_010000.tar.gz shop_db_backup_20261202_010000.zip" ostrell restore --volume shop_db --archive ""
expect "shop_db_backup_20261202_010000.zip" ostrell restore --volume shop_db --archive "shop_db_backup_20261202"
expect "shop_db_backup_20250101_010000.zip" ostrell restore --from old --volume shop_db --archive ""
vault="$root/vault/vault_db"
mkdir -p "$vault"
touch "$vault/vault_db_backup_20261201_010000.tar.gz" "$vault/vault_db_backup_20261201_010000.tar.gz.age" \
    "$vault/vault_db_backup_20261202_010000.zip.age" "$vault/vault_db_backup_20261202_010000.zip.age.sha256" \
    "$vault/vault_db_backup_20261203_010000.tar.gz.age.partial"
expect "vault_db_backup_20261201_010000.tar.gz vault_db_backup_20261201_010000.tar.gz.age \
vault_db_backup_20261202_010000.zip.age" ostrell restore --volume vault_db --archive ""
expect "" ostrell restore --volume other_db --archive ""
expect "" ostrell restore --archive ""
# restore --stack also offers the store's stacks with a backup run (not deployed, made again);
# backup --stack only the engine's.
touch "$root/shop/shop_run_20261201_010000.json" "$root/old/old_notes.json"
DOCKER_HOST=unix:///nonexistent expect "shop" ostrell restore --stack ""
DOCKER_HOST=unix:///nonexistent expect "" ostrell backup --stack ""
DOCKER_HOST=unix:///nonexistent expect "" ostrell backup --all-stacks --exclude-stack ""
# --from-remote and --remote: the rclone names of OSTRELL_REMOTES, each once (blanks and empty
# entries left out); nothing without it.
expect "" ostrell restore --stack s --from-remote ""
expect "" ostrell list --remote ""
export OSTRELL_REMOTES=" offsite:acme-backups/ostrell,, nas:/srv/backup ,offsite:other,my.box-2:"
expect "my.box-2 nas offsite" ostrell restore --stack s --from-remote ""
expect "offsite" ostrell restore --volume v --from-remote o
expect "nas" ostrell prune --keep 3 --remote n
expect "my.box-2 nas offsite" ostrell list --stack s --remote ""
expect "" ostrell list --remote x
unset OSTRELL_REMOTES
# status --forget: the stacks of the status record, and STACK/VOLUME of its volumes.
cat >"$root/.ostrell-status.json" <<'RECORD'
{
 "entries": [
  {
   "action": "backup",
   "last_attempt": 1,
   "result": "failed",
   "stack": "ncshopp",
   "volume": ""
  },
  {
   "action": "backup",
   "last_attempt": 1,
   "result": "ok",
   "stack": "shop",
   "volume": "shop_db"
  }
 ]
}
RECORD
expect "ncshopp shop shop/shop_db" ostrell status --forget ""
expect "shop/shop_db" ostrell status --forget shop/
# Without them in the environment, the settings file's, as the program reads it.
printf '# settings\n OSTRELL_REMOTES = "cold:ostrell, nas:/srv/backup"  \nOSTRELL_BACKUP_DIR=%s\n' "$root" >"$root/ostrell.conf"
OSTRELL_CONFIG=$root/ostrell.conf expect "cold nas" ostrell list --remote ""
OSTRELL_BACKUP_DIR= OSTRELL_CONFIG=$root/ostrell.conf expect "shop_db_backup_20250101_010000.zip" \
    ostrell restore --from old --volume shop_db --archive ""
OSTRELL_REMOTES=nas:x OSTRELL_CONFIG=$root/ostrell.conf expect "nas" ostrell list --remote "" # the environment wins
# Node names come from the engine: none from one that is not there.
DOCKER_HOST=unix:///nonexistent expect "" ostrell restore --node ""
exit $((failures > 0))
