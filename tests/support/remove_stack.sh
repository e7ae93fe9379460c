#!/usr/bin/env bash
# remove_stack.sh NAME [VOLUME...]: removes the stack, then, once its containers are gone, its
# volumes and the ones named. A task the engine was starting as the stack went can still make
# its container (and so its volume again) a moment after the list was empty: the removal is
# done once a second look finds neither. Removing a stack that is not there does nothing.
set -u
stack=$1; shift
label="label=com.docker.stack.namespace=$stack"
docker stack rm "$stack" >/dev/null 2>&1
for _ in 1 2 3 4 5; do
    for _ in $(seq 1 120); do
        [ -z "$(docker ps -aq --filter "$label")" ] && break
        sleep 0.5
    done
    # shellcheck disable=SC2046 # one name per line
    docker volume rm -f "$@" $(docker volume ls -q --filter "$label") >/dev/null 2>&1
    sleep 0.5
    [ -z "$(docker ps -aq --filter "$label")" ] && [ -z "$(docker volume ls -q --filter "$label")" ] && exit 0
done
exit 1
