# staging-check, the staging folder at /staging: says "unwritable" (status 4) when a file
# cannot be made there, else "attributes" (status 0) or "no attributes" (status 3) as
# holds_attributes finds (its probe file is made and removed again); nothing else is left
# there. The status alone answers for a job, whose output does not come back.
# Runs after copy_functions.sh.
# Needs of the image: rm, and what holds_attributes needs.

f=$S/.ostrell-check.$$
if ! (: >"$f") 2>/dev/null; then echo unwritable; exit 4; fi
rm -f "$f"
if holds_attributes; then echo attributes; else echo "no attributes"; exit 3; fi
