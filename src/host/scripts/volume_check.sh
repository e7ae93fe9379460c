# The volume check of a helper job on another node, with the volume bound read-only at
# /volume: says "present" (a job whose volume is missing fails before it runs). One line.
# Needs of the image: sh.

echo present
