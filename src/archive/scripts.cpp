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
  (cd /data && find . -mindepth 1) | sed 's|^\./||' | sort >/tmp/present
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

const std::vector<std::string> BACKUP_TAR_OPTIONS{"--exclude=backups/", "--xattrs", "--xattrs-include=*",
                                                   "--acls",             "--numeric-owner", "--sparse"};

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

// What the copies ahead share. A volume's copy is the tree {TAR}.tree (TAR being
// {staging}/{VOLUME}.tar), made by rsync with every attribute the backup's tar keeps: modes,
// numeric owners, times, links, hard link groups, devices, xattrs, ACLs and holes. rsync never
// follows a symbolic link in the copy, so no entry of one volume can reach another's copy.
// The listing of a volume is "INODE CTIME TYPE PATH" per entry (the ctime to the nanosecond, as
// the volume's own kernel stamped it; PATH as "./..."); a name that holds a line break cannot be
// listed so, and such a volume is copied whole while the services are stopped.
// OSTRELL_STAGING and OSTRELL_VOLUMES (instead of /staging and /data) serve the tests; no helper
// sets them.
const char* const COPY_FUNCTIONS = R"sh(export LC_ALL=C
S=${OSTRELL_STAGING:-/staging}
V=${OSTRELL_VOLUMES:-/data}
R='-aHAXS --numeric-ids'
# clean TAR: the copy of a volume and everything beside it (with the names earlier versions used).
clean() {
  rm -rf "$1" "$1.tree" "$1.l0" "$1.l1" "$1.s0" "$1.s1" "$1.force" "$1.proof" \
    "$1.t0" "$1.read" "$1.staged" "$1.s1list" "$1.gone" "$1.renew" "$1.renewing"
}
listable() { [ -z "$(find "$1" -name '*
*' | head -n 1)" ]; }
listing() { (cd "$1" && find . -printf '%i %C@ %y %p\n') >"$2"; }
# holds_attributes: whether the staging folder keeps a user.* extended attribute and an ACL.
holds_attributes() {
  f=$S/.ostrell-probe.$$
  rm -f "$f"
  : >"$f" || return 1
  held=1
  if setfattr -n user.ostrell -v probe "$f" && [ "$(getfattr --only-values -n user.ostrell "$f")" = probe ] &&
    setfacl -m u:65533:r "$f"; then
    case "$(getfacl -cn "$f")" in *user:65533:r--*) held=0 ;; esac
  fi 2>/dev/null
  rm -f "$f"
  return $held
}
)sh";

// Copies while the services run: the listing first, then (a tick of the kernel's clock later,
// so that a change made after rsync read an entry never keeps the ctime the listing saw) the
// copy. Entries that change or vanish meanwhile are set right by the copy of the change.
const std::string PRECOPY_SCRIPT = std::string("set -u\nset -f\numask 077\n") + COPY_FUNCTIONS + R"sh(held=yes
holds_attributes || held=
for v in "$@"; do
  t=$S/$v.tar
  clean "$t"
  if [ -z "$held" ]; then
    echo "not copied ahead $v: the staging folder cannot hold extended attributes and ACLs"
    continue
  fi
  if ! listable "$V/$v"; then echo "not copied ahead $v: a name in it holds a line break"; continue; fi
  listing "$V/$v" "$t.l0" || { clean "$t"; continue; }
  sleep 0.1
  rsync $R "$V/$v/" "$t.tree/"
  s=$?
  if [ "$s" = 0 ] || [ "$s" = 24 ]; then
    echo "copied ahead $v"
  else
    echo "not copied ahead $v: rsync ended with status $s"
    clean "$t"
  fi
done
exit 0
)sh";

// While the services are stopped. A copy made ahead is brought to the volume's state in three
// steps: rsync with --delete for the structure (what is gone or of another type removed, what
// is new or differs in size or mtime copied, every attribute set); rsync again for the content
// of every regular file whose line in the listing changed (another inode, another ctime, or new),
// whatever its size and mtime say; then the proof, a dry run that compares the metadata of
// every entry of copy and volume (type, mode, owners, size, mtime, link target, xattrs, ACLs,
// hard link groups). A copy that differs, or any step that fails, is dropped and the volume
// copied whole, with one line saying why ("copied whole VOLUME: REASON").
const std::string STAGE_SCRIPT = "set -u\nset -f\numask 077\nM='" + joined(BACKUP_TAR_OPTIONS) + "'\n" +
                                 COPY_FUNCTIONS + R"sh(# change TAR DIR: the copy made ahead brought to DIR's state and proven; else the reason on standard output.
change() {
  t=$1
  if ! listable "$2"; then echo "a name in it now holds a line break"; return 1; fi
  listing "$2" "$t.l1" && sort "$t.l0" >"$t.s0" && sort "$t.l1" >"$t.s1" || { echo "it could not be listed"; return 1; }
  comm -13 "$t.s0" "$t.s1" | sed -n 's/^[^ ]* [^ ]* f //p' | tr '\n' '\0' >"$t.force" || {
    echo "its change could not be listed"; return 1
  }
  rsync $R --delete "$2/" "$t.tree/" >&2 || { echo "rsync ended with status $? on its change"; return 1; }
  rsync $R --no-r -I --files-from="$t.force" --from0 "$2/" "$t.tree/" >&2 || {
    echo "rsync ended with status $? on its changed files"; return 1
  }
  rsync $R --delete -n -i "$2/" "$t.tree/" >"$t.proof" || { echo "its copy could not be compared with it"; return 1; }
  if [ -s "$t.proof" ]; then
    echo "its copy differed from it in $(wc -l <"$t.proof") entries, the first: $(head -n 1 "$t.proof")"
    return 1
  fi
}
status=0
for v in "$@"; do
  t=$S/$v.tar
  if [ -d "$t.tree" ] && [ -f "$t.l0" ]; then
    if why=$(change "$t" "$V/$v"); then
      rm -f "$t.l0" "$t.l1" "$t.s0" "$t.s1" "$t.force" "$t.proof"
      echo "staged $v"
      continue
    fi
    echo "copied whole $v: $why"
  fi
  clean "$t"
  tar -cf "$t" $M -C "$V/$v" .
  s=$?
  if [ "$s" = 0 ]; then
    echo "staged $v"
  else
    # Status 1: a file changed as tar read it (a service that keeps running); the copy may hold
    # it torn, so it fails as a direct backup does.
    if [ "$s" = 1 ]; then
      echo "the copy of volume $v failed: files changed while they were read" >&2
    else
      echo "the copy of volume $v failed" >&2
    fi
    rm -f "$t"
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

const std::string COMPRESS_SCRIPT = "set -eu\nset -f\numask 077\nM='" + joined(BACKUP_TAR_OPTIONS) + "'\n" + R"sh(if [ -d "$2.tree" ]; then
  # A copy made ahead, with its change: the backup's tar stream read from its tree.
  { tar -cf - $M -C "$2.tree" . || echo failed >/tmp/tree-read; } | "$1" -c >"$3"
  if [ -e /tmp/tree-read ]; then echo "the staged copy could not be read" >&2; exit 1; fi
else
  "$1" -c <"$2" >"$3"
fi
shift 2
)sh" + SEAL_SCRIPT;

const char* const ZIP_SCRIPT = R"sh(umask 077; ZIPOPT=$(cat); export ZIPOPT; exec zip "$@")sh";

const char* const TAR_SCRIPT = R"sh(umask 077; exec tar "$@")sh";

} // namespace ostrell::archive
