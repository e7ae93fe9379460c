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

// The options are those of the direct backup's tar command line: the same stream, not compressed.
// The staging folder is root's alone already (0700); the copies in it are too.
// The listing of a volume's entries for the copy of the change: "INODE CTIME MODE PATH" per
// entry (PATH as "./..."; the top folder "."), a restore's state folders left out, after a
// first line that is not an entry. A name that holds a line break cannot be listed so: then
// nothing is and the function fails. X: how a copy's tar stream is unpacked into a tree.
const char* const LISTING_FUNCTIONS = R"sh(X='--xattrs --xattrs-include=* --acls --numeric-owner'
# clean TAR: the copy of a volume and everything beside it.
clean() { rm -rf "$1" "$1.tree" "$1.t0" "$1.l0" "$1.l1" "$1.read" "$1.staged" "$1.s1list" "$1.gone" "$1.renew" "$1.renewing"; }
listable() { [ -z "$(find "$1" -name '*
*' | head -n 1)" ]; }
listing() {
  echo "# ostrell listing" >"$2"
  (cd "$1" && find . -path './.ostrell-restore*' -prune -o -exec stat -c '%i %Z %f %n' {} +) >>"$2"
}
)sh";

// Copies while the services run: the first copy's start (the mtime of {TAR}.t0), the listing,
// then the backup's tar stream unpacked into the tree {TAR}.tree; a tar that saw files change
// as it read them ends with status 1: those files changed after the start and are copied
// again while the services are stopped. A file system that cannot hold what the stream holds
// (extended attributes, ACLs) fails the unpacking.
const std::string PRECOPY_SCRIPT = "set -u\nset -f\numask 077\nM='" + joined(BACKUP_TAR_OPTIONS) + "'\n" +
                                   LISTING_FUNCTIONS + R"sh(for v in "$@"; do
  t=/staging/$v.tar
  clean "$t"
  if ! listable "/data/$v"; then echo "not copied ahead: a name in volume $v holds a line break"; continue; fi
  : >"$t.t0"
  listing "/data/$v" "$t.l0" && mkdir "$t.tree" || { clean "$t"; continue; }
  { tar -cf - $M -C "/data/$v" .; echo $? >"$t.read"; } | tar -xf - $X -C "$t.tree"
  s=$?
  if [ "$s" = 0 ] && [ "$(cat "$t.read")" -le 1 ]; then
    echo "copied ahead $v"
  else
    clean "$t"
  fi
done
exit 0
)sh";

// The options are those of the direct backup's tar command line: the same stream, not compressed.
// The staging folder is root's alone already (0700); the copies in it are too.
// With a copy made ahead (precopy), only what changed since its start is copied into its tree:
// every entry whose inode changed at or after it (one second's margin), or that is another
// inode than the listing then had at that path, or new, with every folder above it (so that
// the folders' times are set after their content). Before that, what is gone or replaced is
// removed from the tree, and a folder whose own attributes changed is made anew around its
// entries (so that none it lost stays).
const std::string STAGE_SCRIPT = "set -u\nset -f\numask 077\nM='" + joined(BACKUP_TAR_OPTIONS) + "'\n" +
                                 LISTING_FUNCTIONS + R"sh(# into FROM TO: every entry at the top of FROM renamed into TO.
into() {
  find "$1" -mindepth 1 -maxdepth 1 -exec sh -c 't=$0; for e; do mv -f "$e" "$t/${e##*/}" || exit 1; done' "$2" {} +
}
change() {
  t=$1
  listable "$2" || return 1
  listing "$2" "$t.l1" || return 1
  t0=$(stat -c %Y "$t.t0") || return 1
  (cd "$t.tree" && find . -path './.ostrell-restore*' -prune -o -print) >"$t.staged" || return 1
  # s1list: what is copied; gone: removed from the tree first; renew: folders made anew.
  awk -v t0="$t0" -v out="$t" '
    function path(line) { sub(/^[^ ]* [^ ]* [^ ]* /, "", line); return line }
    FNR == 1 { f++ }
    f == 1 { if (FNR > 1) { p = path($0); ino[p] = $1 }; next }
    f == 2 {
      if (FNR == 1) next
      p = path($0); live[p] = 1; order[++n] = p
      if (!(p in ino) || ino[p] != $1 || $2 + 1 >= t0) {
        if (substr($3, 1, 1) == "4" && length($3) == 4 && (p in ino) && ino[p] == $1) renew[p] = 1
        else gone[p] = 1
        q = p
        while (!(q in mark)) { mark[q] = 1; if (q == ".") break; r = q; sub(/\/[^\/]*$/, "", r); if (r == q) break; q = r }
      }
      next
    }
    { if (!($0 in live)) gone[$0] = 1 }
    END {
      mark["."] = 1
      for (i = 1; i <= n; i++) {
        p = order[i]
        if (p in mark) print p > (out ".s1list")
        if (p in renew) print p > (out ".renew")
      }
      for (p in gone) if (p != ".") print p > (out ".gone")
      close(out ".s1list")
    }
  ' "$t.l0" "$t.l1" "$t.staged" || return 1
  if [ -e "$t.gone" ]; then
    while IFS= read -r p; do rm -rf "$t.tree/$p" || return 1; done <"$t.gone"
  fi
  if [ -e "$t.renew" ]; then
    while IFS= read -r p; do
      d=$t.tree/$p
      if [ "$p" = . ]; then d=$t.tree; fi
      [ -d "$d" ] || continue
      mv "$d" "$t.renewing" && mkdir "$d" && into "$t.renewing" "$d" && rmdir "$t.renewing" || return 1
    done <"$t.renew"
  fi
  # Status 1 of the reading tar: a file changed as it was read (a service that keeps running).
  { tar -cf - $M --no-recursion --verbatim-files-from --no-unquote -C "$2" -T "$t.s1list"; echo $? >"$t.read"; } |
    tar -xf - $X -C "$t.tree" || return 1
  [ "$(cat "$t.read")" -le 1 ]
}
status=0
for v in "$@"; do
  t=/staging/$v.tar
  if [ -d "$t.tree" ] && change "$t" "/data/$v"; then
    rm -f "$t.l0" "$t.l1" "$t.t0" "$t.staged" "$t.s1list" "$t.gone" "$t.renew" "$t.read"
    echo "staged $v"
    continue
  fi
  clean "$t"
  if tar -cf "$t" $M -C "/data/$v" .; then
    echo "staged $v"
  else
    echo "the copy of volume $v failed" >&2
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
