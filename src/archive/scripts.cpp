#include "archive/scripts.hpp"

namespace ostrell::archive {

// The state of a restore lives in /data/.ostrell-restore, on the volume's own file system so
// that every move is a rename:
//   root.tar  the top folder's own mode, owners, times, xattrs and ACLs (a tar of "." alone)
//   before/   the volume's entries, moved here unchanged (same inodes)
//   moved     present once every entry is in before/ and the tree in /data is a copy
//   done      present once the archive is unpacked; only the clean-up is left
// GNU tar and unzip unlink a file before they write one of the same name, so the hard-linked
// copies never change the inodes kept in before/. Without "moved" the entries still in /data are
// originals and are left in place; with it, /data is all copy and is cleared first.
const char* const RESTORE_SCRIPT = R"sh(set -eu
set -f
S=/data/.ostrell-restore
M='--xattrs --xattrs-include=* --acls --numeric-owner'
others() { find /data -mindepth 1 -maxdepth 1 ! -path "$S" "$@"; }
undo() {
  [ -d "$S" ] || return 0
  if [ -e "$S/done" ]; then rm -rf "$S"; return 0; fi
  if [ -e "$S/moved" ]; then others -exec rm -rf {} +; fi
  if [ -d "$S/before" ]; then find "$S/before" -mindepth 1 -maxdepth 1 -exec sh -c 'mv -f "$@" /data/' mv {} +; fi
  rm -f /tmp/root.tar
  if [ -f "$S/root.tar" ]; then cp "$S/root.tar" /tmp/root.tar; fi
  rm -rf "$S"
  if [ -f /tmp/root.tar ]; then tar -xf /tmp/root.tar $M -C /data; fi
  echo "the volume was put back as it was before the restore"
}
if [ "$1" = undo ]; then undo; exit 0; fi
undo
tar -c --no-recursion $M -f /tmp/root.tar -C /data .
mkdir -m 700 "$S" "$S/before"
cp /tmp/root.tar "$S/root.tar"
others -exec sh -c 'mv "$@" "$0/before/"' "$S" {} +
if [ -n "$(others)" ]; then echo "the volume's entries could not all be set aside" >&2; exit 1; fi
: >"$S/moved"
find "$S/before" -mindepth 1 -maxdepth 1 -exec sh -c 'cp -al "$@" /data/' cp {} +
case "$2" in
  *.zip)
    # A zip of the volume backup holds "data/..."; its password option comes on standard input.
    UNZIP=$(cat); export UNZIP
    unzip -qo "$2" 'data/*' -x 'data/.ostrell-restore' 'data/.ostrell-restore/*' -d /
    unset UNZIP ;;
  *)
    # pigz, where the image has it, decompresses in a thread of its own beside tar.
    if command -v pigz >/dev/null 2>&1; then Z='-I pigz'; else Z=-z; fi
    tar -x $Z -f "$2" $M --anchored --exclude=./.ostrell-restore --exclude=.ostrell-restore -C /data ;;
esac
: >"$S/done"
rm -rf "$S"
)sh";

const char* const CHECK_SCRIPT = R"sh(set -eu
if [ -f "$1.sha256" ]; then
  read -r want name <"$1.sha256"
  h=$(sha256sum <"$1")
  if [ "${h%% *}" != "$want" ]; then echo "$1 does not match its checksum" >&2; exit 1; fi
fi
case "$1" in
  *.tar.gz) tar -tzf "$1" >/dev/null ;;
  *.zip) UNZIP=$(cat); export UNZIP; unzip -tqq "$1" ;;
esac
)sh";

const char* const SEAL_SCRIPT = R"sh(set -eu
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

const std::vector<std::string> BACKUP_TAR_OPTIONS{"--exclude=backups/", "--xattrs", "--xattrs-include=*", "--acls",
                                                   "--numeric-owner", "--sparse"};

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
const std::string STAGE_SCRIPT = "set -u\nset -f\nM='" + joined(BACKUP_TAR_OPTIONS) + "'\n" + R"sh(status=0
for v in "$@"; do
  if tar -cf "/staging/$v.tar" $M -C "/data/$v" .; then
    : >"/staging/$v.tar.done"
  else
    echo "the copy of volume $v failed" >&2
    rm -f "/staging/$v.tar"
    status=1
  fi
done
exit $status
)sh";

const std::string COMPRESS_SCRIPT = std::string(R"sh(set -eu
"$1" -c <"$2" >"$3"
shift 2
)sh") + SEAL_SCRIPT;

const char* const ZIP_SCRIPT = R"sh(ZIPOPT=$(cat); export ZIPOPT; exec zip "$@")sh";

} // namespace ostrell::archive
