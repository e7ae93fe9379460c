# zip ARGS...: zip with its password option read from standard input into its environment
# (ZIPOPT), so that it never appears in an argument list; umask 077. One line: the logs show it
# whole.
# Needs of the image: zip, cat.

umask 077; ZIPOPT=$(cat); export ZIPOPT; exec zip "$@"
