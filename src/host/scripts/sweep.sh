# sweep IMAGE SOCKET, with the node engine's socket at /var/run/docker.sock: removes the
# containers that ended jobs of ostrell left on the node, says "removed N", and leaves its own
# to a plain container of IMAGE (with SOCKET, the engine's socket on the node) that waits for it
# to end. The containers of swarm tasks are named "{service}.{slot}.{task}"; those of ostrell's
# jobs begin with "ostrell-job-". The one of this helper's own task (its host name is its
# container's id) is left to that container.
# Needs of the image: the docker command line, cat.

set -u
me=${HOSTNAME:-$(cat /etc/hostname)}
n=0
for c in $(docker container ls -aq --filter name=ostrell-job- --filter status=exited --filter status=created \
  --filter status=dead); do
  case "$me" in "$c"*) continue ;; esac
  if docker container rm -v "$c" >/dev/null; then n=$((n + 1)); fi
done
echo "removed $n"
docker run -d --rm --network none -v "$2:/var/run/docker.sock" --entrypoint sh "$1" \
  -c 'docker container wait "$0" >/dev/null 2>&1; docker container rm -v "$0" >/dev/null 2>&1' "$me" >/dev/null
