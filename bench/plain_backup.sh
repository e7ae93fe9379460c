#!/usr/bin/env bash
# The work of a stack backup with staging, done with plain docker commands: scale the stack's
# replicated services to 0 (all at once), copy each volume as a tar into a staging folder,
# scale them back (all at once), then compress each copy with pigz into the store, read it
# back and write its checksum. The baseline the backup benchmark compares the tool with.
# Prints "downtime SECONDS" and "total SECONDS".
#   usage: plain_backup.sh STACK STORE_FOLDER STAGING_FOLDER IMAGE
set -euo pipefail
stack=$1 store=$2 staging_root=$3 image=$4
now() { date +%s.%N; }
start=$(now)
staging=$(mktemp -d "$staging_root/plain-staging-XXXXXX")
trap 'rm -rf "$staging"' EXIT
declare -A scale
while read -r name mode replicas; do
  [ "$mode" = replicated ] && scale[$name]=${replicas#*/}
done < <(docker service ls --filter "label=com.docker.stack.namespace=$stack" --format '{{.Name}} {{.Mode}} {{.Replicas}}')
mapfile -t volumes < <(docker volume ls --filter "label=com.docker.stack.namespace=$stack" --format '{{.Name}}')
# scale_all 0|back: every service updated at once (detached), then waits until the engine
# counts the wanted tasks of each as running; the CLI's own wait adds a 5 s stability check.
scale_all() {
  local service args=()
  for service in "${!scale[@]}"; do
    args+=("$service=$([ "$1" = 0 ] && echo 0 || echo "${scale[$service]}")")
  done
  docker service scale -d "${args[@]}" >/dev/null
  for service in "${!scale[@]}"; do
    local want=$([ "$1" = 0 ] && echo 0 || echo "${scale[$service]}")
    until [ "$(docker service ls --filter "name=$service" --format '{{.Replicas}}' | head -n 1)" = "$want/$want" ]; do
      sleep 0.15
    done
  done
}
down=$(now)
scale_all 0
for volume in "${volumes[@]}"; do
  docker run --rm --init -v "$volume:/data:ro" -v "$staging:/staging" "$image" tar -cf "/staging/$volume.tar" \
    --exclude=backups/ --xattrs --xattrs-include='*' --acls --numeric-owner --sparse -C /data .
done
scale_all back
up=$(now)
for volume in "${volumes[@]}"; do
  docker run --rm --init -v "$staging:/staging:ro" -v "$store:/backup" "$image" \
    sh -c 'pigz -c <"$1" >"$2"' compress "/staging/$volume.tar" "/backup/$volume.tar.gz"
  docker run --rm --init -v "$volume:/data:ro" -v "$store:/backup" "$image" \
    sh -c 'tar -tzf "$1" >/dev/null && h=$(sha256sum <"$1") && echo "${h%% *}  $2" >"$1.sha256"' seal \
    "/backup/$volume.tar.gz" "$volume.tar.gz"
  rm -f "$staging/$volume.tar"
done
end=$(now)
awk -v a="$down" -v b="$up" 'BEGIN { print "downtime", b - a }'
awk -v a="$start" -v b="$end" 'BEGIN { print "total", b - a }'
