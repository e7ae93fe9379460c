#!/usr/bin/env bash
# The bash completion: commands, each command's own options, nothing for a value to type.
set -u
source "$(dirname "$0")/../completion/ostrell.bash"
failures=0
expect() {
    local want=$1; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMPREPLY=()
    _ostrell
    if [ "${COMPREPLY[*]-}" != "$want" ]; then
        echo "FAIL: '$*' completes to '${COMPREPLY[*]-}', not '$want'"; failures=$((failures + 1))
    fi
}
expect "restore" ostrell re
expect "--help --version" ostrell --
expect "--stack" ostrell restore --st
expect "--keep --dry-run --help" ostrell prune ""
expect "--all-stacks" ostrell backup --al
expect "" ostrell restore --at ""
expect "" ostrell list --yes
expect "--node" ostrell restore --no
expect "" ostrell backup --no
expect "--max-age" ostrell status --m
expect "status" ostrell st
# Node names come from the engine: none from one that is not there.
DOCKER_HOST=unix:///nonexistent expect "" ostrell restore --node ""
exit $((failures > 0))
