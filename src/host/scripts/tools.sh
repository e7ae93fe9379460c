# tools TOOL...: prints "missing TOOL" for each TOOL the image does not provide, then
# "checked"; ends with status 10 + the place of the first missing one (1 for the first TOOL)
# when any is missing, so that a job, whose output does not come back, answers by its status.
# Needs of the image: sh.

n=0
first=0
for t; do
  n=$((n + 1))
  if ! command -v "$t" >/dev/null 2>&1; then
    echo "missing $t"
    [ "$first" -ne 0 ] || first=$n
  fi
done
echo checked
[ "$first" -eq 0 ] || exit $((first + 10))
