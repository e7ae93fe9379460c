#include "archive/scripts.hpp"

namespace ostrell::archive {

// Member names are compared as tar and unzip list them ("./" and "data/" taken off, no
// trailing "/"); an entry whose name either escapes may be counted as absent.
const char* const CHECK_SCRIPT = R"sh(set -eu
if [ -f "$1.sha256" ]; then
  read -r want name <"$1.sha256"
  h=$(sha256sum <"$1")
  if [ "${h%% *}" != "$want" ]; then echo "$1 does not match its checksum" >&2; exit 1; fi
fi
case "$1" in
  *.tar.gz)
    tar -tzf "$1" --totals >/tmp/names 2>/tmp/totals || { cat /tmp/totals >&2; exit 1; }
    bytes=$(sed -n 's/^Total bytes read: \([0-9]*\).*/\1/p' /tmp/totals)
    sed -e 's|^\./||' -e 's|/$||' -e '/^\.\{0,1\}$/d' /tmp/names | sort -u >/tmp/members ;;
  *.zip)
    UNZIP=$(cat); export UNZIP
    if ! unzip -tq "$1" >/tmp/test 2>&1; then
      case "$(cat /tmp/test)" in *"incorrect password"*) echo "password refused" ;; esac
      cat /tmp/test >&2
      exit 1
    fi
    unset UNZIP
    bytes=$(unzip -Z -t "$1" | sed -n 's/.* files*, \([0-9]*\) bytes uncompressed.*/\1/p')
    unzip -Z1 "$1" >/tmp/names
    sed -n -e 's|^data/||p' /tmp/names | sed -e 's|/$||' -e '/^$/d' | sort -u >/tmp/members ;;
esac
echo "unpacked ${bytes:-0} $(wc -l </tmp/members)"
if [ "${2:-}" = volume ]; then
  (cd /data && find . -mindepth 1 ! -path './.ostrell-restore*') | sed 's|^\./||' | sort >/tmp/present
  echo "absent $(sort /tmp/members /tmp/members /tmp/present | uniq -u | wc -l)"
  set -- $(df -Pk /data | sed -n '$p')
  echo "free $(($4 * 1024))"
fi
)sh";

const char* const SEAL_SCRIPT = R"sh(set -eu
umask 077
if [ "$3" = tar ]; then
  tar -tzf "$1" >/tmp/members
else
  UNZIP=$(cat); export UNZIP
  unzip -tqq "$1"
  unset UNZIP
  unzip -Z1 "$1" >/tmp/members
fi
if [ "$(wc -l </tmp/members)" -le 1 ] && [ -n "$(ls -A /data)" ]; then
  echo "$1 holds no file, but the volume does" >&2; exit 1
fi
h=$(sha256sum <"$1")
printf '%s  %s\n' "${h%% *}" "$2" >"$1.sha256"
)sh";

const std::vector<std::string> BACKUP_TAR_OPTIONS{"--exclude=backups/",   "--anchored",
                                                   "--exclude=./" + std::string(RESTORE_STATE) + "*",
                                                   "--xattrs",             "--xattrs-include=*",
                                                   "--acls",               "--numeric-owner",
                                                   "--sparse"};

namespace {

std::string joined(const std::vector<std::string>& words)
{
  std::string text;
  for (const auto& word : words) {
    text += (text.empty() ? "" : " ") + word;
  }
  return text;
}

} // namespace

// The options are those of the direct backup's tar command line: the same stream, not compressed.
// The staging folder is root's alone already (0700); the copies in it are too.
const std::string STAGE_SCRIPT = "set -u\nset -f\numask 077\nM='" + joined(BACKUP_TAR_OPTIONS) + "'\n" + R"sh(status=0
for v in "$@"; do
  if tar -cf "/staging/$v.tar" $M -C "/data/$v" .; then
    echo "staged $v"
  else
    echo "the copy of volume $v failed" >&2
    rm -f "/staging/$v.tar"
    status=1
  fi
done
exit $status
)sh";

// Sizes as the plan counts them on this host: the bytes of regular files and every entry
// below the top. The folder is made with mkdir's own mode, never over an existing one.
const char* const STAGING_PROBE_SCRIPT = R"sh(set -eu
umask 077
case "$1" in ostrell-staging-*/*|*..*) echo "bad folder name $1" >&2; exit 2 ;; ostrell-staging-*) ;; *) exit 2 ;; esac
mkdir -m 700 "/staging-root/$1"
echo made
shift
df -P -B1 /staging-root | sed -n '2s/^[^ ]* *\([0-9]*\) *[0-9]* *\([0-9]*\) .*/space \2 \1/p'
for v in "$@"; do
  bytes=0
  for s in $(find "/data/$v" -type f -exec stat -c %s {} +); do bytes=$((bytes + s)); done
  entries=$(find "/data/$v" -mindepth 1 | wc -l)
  echo "usage $v $bytes $entries"
done
)sh";

const char* const UNSTAGE_SCRIPT = R"sh(set -eu
case "$1" in ostrell-staging-*/*|*..*) echo "bad folder name $1" >&2; exit 2 ;; ostrell-staging-*) ;; *) exit 2 ;; esac
rm -rf "/staging-root/$1"
)sh";

const std::string COMPRESS_SCRIPT = std::string(R"sh(set -eu
umask 077
"$1" -c <"$2" >"$3"
shift 2
)sh") + SEAL_SCRIPT;

const char* const ZIP_SCRIPT = R"sh(umask 077; ZIPOPT=$(cat); export ZIPOPT; exec zip "$@")sh";

const char* const TAR_SCRIPT = R"sh(umask 077; exec tar "$@")sh";

} // namespace ostrell::archive
