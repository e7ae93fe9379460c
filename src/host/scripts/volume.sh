# volume make NAME STACK DRIVER | volume remove NAME | volume label NAME, with the node engine's
# socket at /var/run/docker.sock and L the label `docker stack deploy` gives a stack's volumes:
# label says "labels JSON", the volume's labels as the engine gives them ("absent NAME", status 3,
# when the node has no such volume); make
# makes the volume NAME on the node's engine with DRIVER and the label L=STACK, as a task of the
# deployed stack would, and says "made NAME" (one that exists already is left as it is: "exists
# NAME", status 3); remove removes it and says "removed NAME" (one gone already is no failure),
# with the containers that ended jobs of ostrell left on the node holding it (named
# "ostrell-job-...", as sweep.sh finds them), which keep it in use.
# Needs of the image: the docker command line.

engine() { docker -H unix:///var/run/docker.sock "$@"; }
case $1 in
make)
  if engine volume inspect "$2" >/dev/null 2>&1; then echo "exists $2"; exit 3; fi
  engine volume create --driver "$4" --label "$L=$3" "$2" >/dev/null || exit 1
  echo "made $2" ;;
label)
  l=$(engine volume inspect --format '{{json .Labels}}' "$2" 2>/dev/null) || { echo "absent $2"; exit 3; }
  echo "labels $l" ;;
remove)
  for c in $(engine container ls -aq --filter "volume=$2" --filter name=ostrell-job- --filter status=exited \
    --filter status=created --filter status=dead); do
    engine container rm -v "$c" >/dev/null || exit 1
  done
  if engine volume inspect "$2" >/dev/null 2>&1; then engine volume rm "$2" >/dev/null || exit 1; fi
  echo "removed $2" ;;
*)
  echo "volume: no step $1" >&2; exit 2 ;;
esac
