# What the stack benchmarks share, sourced by them: failing, medians, the log's time stamps,
# and the stack of three services whose volumes they fill.

die() { echo "FAIL: $*" >&2; exit 1; }

# The median of the numbers on standard input, one a line.
median() { sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Seconds since the epoch of a log line LINE ("2027-01-04 16:04:09,338 - ..."); fails for "".
stamp_seconds() { [ -n "$1" ] && date -d "$(cut -c1-23 <<<"${1/,/.}")" +%s.%N; }

# Seconds since the epoch of the first line of "$work/out" that holds TEXT.
line_time() { stamp_seconds "$(grep -m1 -F -- "$1" "$work/out")"; }

# write_stack_file FILE IMAGE: a stack of the services one, two and three of IMAGE, each with a
# volume of its name at /data, ending on SIGTERM and appending a line to /data/app.log a second.
write_stack_file() {
    local file=$1 image=$2 service
    {
        echo 'version: "3.8"'
        echo 'services:'
        for service in one two three; do
            cat <<YML
  $service:
    image: $image
    command: ["sh", "-c", "trap 'exit 0' TERM; i=0; while true; do i=\$\$((i+1)); echo \"entry \$\$i\" >>/data/app.log; sleep 1 & wait; done"]
    volumes:
      - $service:/data
YML
        done
        echo 'volumes:'
        for service in one two three; do echo "  $service:"; done
    } >"$file"
}

# fill_volume VOLUME MIB WHAT: MIB MiB in the volume, half random bytes, half lines of text.
fill_volume() {
    local folder
    folder=$(docker volume inspect --format '{{.Mountpoint}}' "$1") || die "no volume $1"
    head -c $(($2 * 512 * 1024)) /dev/urandom >"$folder/random.bin"
    yes "line of text for the $3 benchmark, volume $1" | head -c $(($2 * 512 * 1024)) >"$folder/text.txt"
}
