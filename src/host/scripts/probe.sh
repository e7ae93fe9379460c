# probe PROGRAM: prints "yes" when the image provides PROGRAM, "no" when not (anything else: no
# helper of it ran). One line: the logs show it whole.
# Needs of the image: sh.

if command -v "$1" >/dev/null; then echo yes; else echo no; fi
