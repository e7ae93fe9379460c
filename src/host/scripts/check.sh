# check ARCHIVE [volume]: says "sha256 HASH", the SHA-256 of the archive's bytes (the program
# compares it with its ".sha256" and its run's manifest), and every member reads: a .tar.gz
# through the end of the compressed stream, a .zip with its password option from standard input ("password refused" on standard output when that password does
# not open it). An encrypted one (.tar.gz.age, .zip.age) is opened with the age identity on
# standard input, after a zip's password option as zip_option reads it ("identity refused" on
# standard output when the identity does not open it, "identity unreadable" when age cannot
# read it): a .tar.gz.age read as a stream, never written in the clear, a .zip.age (encrypted
# with its password) decrypted into /tmp. Then "unpacked BYTES ENTRIES" (the bytes of the tar
# stream or of the zip's files, and its members), "room BLOCKS CONTENT" (the 4 KiB blocks its
# folders and non-empty files take once unpacked, and the bytes of its files) and, with "volume"
# (the volume read-only at /data), "absent N": the
# entries the volume holds now that the archive does not, and "free BYTES" on its file system.
# Member names are compared as tar and unzip list them ("./" and "data/" taken off, no
# trailing "/"); an entry whose name either escapes may be counted as absent.
# Needs of the image: GNU tar and gzip, unzip (with zipinfo, -Z), sha256sum, sed, sort, uniq,
# wc, cat, dd, find, df, awk, tee, mkfifo, age, and a writable /tmp.

set -eu
h=$(sha256sum <"$1")
echo "sha256 ${h%% *}"
# zip_option: the zip's password option ahead of an identity: its length in bytes on a line, then
# the option itself.
zip_option() { read -r n; dd bs=1 count="$n" 2>/dev/null; }
# opened: the end of a decryption that failed.
opened() {
  case "$(cat /tmp/age)" in
    *"no identity matched"*) echo "identity refused" ;;
    *'reading "-"'*) echo "identity unreadable" ;;
  esac
  cat /tmp/age >&2
  exit 1
}
# room F: "room BLOCKS CONTENT" of a verbose listing on standard input (the mode in field 1, the
# size in field F): a folder takes a block, a file its size in whole blocks, links and empty files
# none.
room() {
  awk -v f="$1" '{ t = substr($1, 1, 1) }
    t == "d" { r += 4096 }
    t == "-" && $f > 0 { c += $f; r += int(($f + 4095) / 4096) * 4096 }
    END { printf "room %.0f %.0f\n", r, c }'
}
# listing: the gzip stream of a tar on standard input listed once for its names (/tmp/names, tar's
# totals in /tmp/totals; the status is that tar's) and beside it, through a fifo, for room 3
# (/tmp/room), read once.
listing() {
  rm -f /tmp/long
  mkfifo /tmp/long
  { tar -tvz -f - 2>/dev/null | room 3 >/tmp/room; cat >/dev/null; } </tmp/long &
  y=0
  tee /tmp/long | tar -tzf - --totals >/tmp/names 2>/tmp/totals || y=1
  wait
  return $y
}
a=$1
case "$a" in
  *.zip.age)
    zo=$(zip_option)
    age -d -i - -o /tmp/opened.zip "$a" 2>/tmp/age || opened
    a=/tmp/opened.zip ;;
esac
case "$a" in
  *.tar.gz.age)
    rm -f /tmp/age-failed
    x=0
    { age -d -i - "$a" 2>/tmp/age || echo failed >/tmp/age-failed; } | listing || x=1
    if [ -e /tmp/age-failed ]; then opened; fi
    if [ $x != 0 ]; then cat /tmp/totals >&2; exit 1; fi
    bytes=$(sed -n 's/^Total bytes read: \([0-9]*\).*/\1/p' /tmp/totals)
    sed -e 's|^\./||' -e 's|/$||' -e '/^\.\{0,1\}$/d' /tmp/names | sort -u >/tmp/members ;;
  *.tar.gz)
    listing <"$a" || { cat /tmp/totals >&2; exit 1; }
    bytes=$(sed -n 's/^Total bytes read: \([0-9]*\).*/\1/p' /tmp/totals)
    sed -e 's|^\./||' -e 's|/$||' -e '/^\.\{0,1\}$/d' /tmp/names | sort -u >/tmp/members ;;
  *.zip)
    UNZIP=${zo-$(cat)}; export UNZIP
    if ! unzip -tq "$a" >/tmp/test 2>&1; then
      case "$(cat /tmp/test)" in *"incorrect password"*) echo "password refused" ;; esac
      cat /tmp/test >&2
      exit 1
    fi
    unset UNZIP
    bytes=$(unzip -Z -t "$a" | sed -n 's/.* files*, \([0-9]*\) bytes uncompressed.*/\1/p')
    unzip -Z "$a" | room 4 >/tmp/room
    unzip -Z1 "$a" >/tmp/names
    sed -n -e 's|^data/||p' /tmp/names | sed -e 's|/$||' -e '/^$/d' | sort -u >/tmp/members ;;
esac
echo "unpacked ${bytes:-0} $(wc -l </tmp/members)"
cat /tmp/room
if [ "${2:-}" = volume ]; then
  (cd /data && find . -mindepth 1) | sed 's|^\./||' | sort >/tmp/present
  echo "absent $(sort /tmp/members /tmp/members /tmp/present | uniq -u | wc -l)"
  # shellcheck disable=SC2046 # df's last line, split into its fields
  set -- $(df -Pk /data | sed -n '$p')
  echo "free $(($4 * 1024))"
fi
