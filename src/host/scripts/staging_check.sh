# staging-check, the staging folder at /staging: says "unwritable" when a file cannot be made
# there, else "attributes" or "no attributes" as holds_attributes finds (its probe file is
# made and removed again); nothing else is left there.
# Runs after copy_functions.sh.
# Needs of the image: rm, and what holds_attributes needs.

f=$S/.ostrell-check.$$
if ! (: >"$f") 2>/dev/null; then echo unwritable; exit 0; fi
rm -f "$f"
if holds_attributes; then echo attributes; else echo "no attributes"; fi
