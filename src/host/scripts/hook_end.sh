# end ID, in a service's container (not the helper image): ends the processes of the hook ID in
# its task, those whose environment holds its mark (OSTRELL_HOOK=ID), with their process
# groups (an exec'd hook leads a session of its own): TERM, then KILL those left after 5
# seconds. Nothing left is no failure. The mark is HOOK_MARK (archive/runner.hpp), as in
# hook.sh. The hook helper's command line holds it as an argument (END), which the logs show
# whole.
# Needs of the container: sh, cat, kill, sleep and /proc.

id=$1
marked() {
  for d in /proc/[0-9]*; do
    case "$(cat "$d/environ" 2>/dev/null)" in *"OSTRELL_HOOK=$id"*) echo "${d#/proc/}" ;; esac
  done
}
signal() { for p in $(marked); do kill -"$1" "-$p" 2>/dev/null; kill -"$1" "$p" 2>/dev/null; done; }
signal TERM
i=0
while [ $i -lt 5 ] && [ -n "$(marked)" ]; do sleep 1; i=$((i+1)); done
signal KILL
exit 0
