# encrypt PARTIAL tar|zip RECIPIENT...: a function, put before the scripts that write an
# encrypted archive. Its standard input encrypted with age to the recipients (lines of age's
# recipients file) into PARTIAL; with "tar", the gzip-compressed tar stream is also listed on its
# way into /tmp/members, as seal.sh lists an archive it reads back, so that an encrypted archive
# is read back without the identity that opens it. Fails when any stage fails or the stream does
# not end as a tar.gz ends.
# Needs of the image: age, GNU tar and gzip, tee, mkfifo, cat, and a writable /tmp.

encrypt() {
  e_partial=$1 e_kind=$2
  shift 2
  : >/tmp/recipients
  for e_r in "$@"; do printf '%s\n' "$e_r" >>/tmp/recipients; done
  rm -f /tmp/encrypt-failed /tmp/stream
  if [ "$e_kind" = tar ]; then
    mkfifo /tmp/stream
    tar -tzf - </tmp/stream >/tmp/members 2>/tmp/listing &
    e_lister=$!
    { tee /tmp/stream || echo tee >>/tmp/encrypt-failed; } |
      { age -R /tmp/recipients || echo age >>/tmp/encrypt-failed; } >"$e_partial"
    if ! wait "$e_lister"; then
      cat /tmp/listing >&2
      echo "the archive's stream does not read as a tar.gz" >&2
      return 1
    fi
  else
    age -R /tmp/recipients >"$e_partial" || echo age >>/tmp/encrypt-failed
  fi
  if [ -e /tmp/encrypt-failed ]; then echo "the archive could not be encrypted with age" >&2; return 1; fi
}
