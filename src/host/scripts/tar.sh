# tar ARGS...: tar with umask 077, so that the archive it writes is root's alone until the
# store gives it its mode. One line: the logs show it whole.
# Needs of the image: GNU tar (and pigz when the arguments name it).

umask 077; exec tar "$@"
