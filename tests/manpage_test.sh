#!/usr/bin/env bash
# The manual page: it renders without a warning, its synopsis is the --help text's, it lists
# every option --help lists and every variable the program reads, and `cmake --install`
# puts it, the program and the bash completion where man and bash look for them.
# Arguments: the program, the made page, the build folder, src/settings.hpp.
set -u
program=$1 page=$2 build=$3 settings=$4
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man -l warns: $warnings"
rendered=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$page" 2>/dev/null | col -b)
[ -n "$rendered" ] || fail "man -l renders nothing"
help=$("$program" --help)

for option in $(grep -o -- '--[a-z][a-z-]*' <<<"$help" | sort -u); do
    grep -q -- "$option\b" <<<"$rendered" || fail "the page does not list $option"
done
# The synopsis: each "ostrell ..." line of --help (joined with its continuation) is one of the page's.
synopsis=$(sed -n '/^SYNOPSIS/,/^[A-Z]/p' <<<"$rendered" | sed 's/^ *//; s/  */ /g')
while IFS= read -r line; do
    grep -qxF -- "$line" <<<"$synopsis" || fail "the synopsis lacks '$line'"
done < <(awk 'NR == 1 { next } /^$/ { exit } { sub(/^ +/, "") }
              /^ostrell/ { if (line) print line; line = $0; next } { line = line " " $0 } END { print line }' <<<"$help" |
         sed 's/   *the action menu$//; s/  */ /g')
environment=$(sed -n '/^ENVIRONMENT/,/^FILES/p' <<<"$rendered")
for variable in $(grep -o '{"[A-Z_]*",' "$settings" | tr -d '{",'); do
    grep -q "\b$variable\b" <<<"$environment" || fail "ENVIRONMENT does not list $variable"
done
for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" ENVIRONMENT FILES EXAMPLES; do
    grep -qx "$section" <<<"$rendered" || fail "no section $section"
done
grep -qF 'ostrell backup --all-stacks >>/var/log/ostrell.log' <<<"$rendered" || fail "EXAMPLES lacks the cron line"

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null || fail "cmake --install failed"
for installed in bin/ostrell share/man/man1/ostrell.1 share/bash-completion/completions/ostrell; do
    [ -f "$prefix/$installed" ] || fail "cmake --install does not install $installed"
done
MANPATH=$prefix/share/man man -w ostrell 2>/dev/null | grep -qF "$prefix/share/man/man1/ostrell.1" ||
    fail "man does not find the installed page"
exit $((failures > 0))
