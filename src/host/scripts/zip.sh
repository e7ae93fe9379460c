# zip ARGS...: zip with its password option read from standard input into its environment
# (ZIPOPT), so that it never appears in an argument list; umask 077. One line: the logs show it
# whole. The program gives zip its temporary file's folder (-b): the run's staging folder or the
# container's own /tmp, never the share beside the archive.
# Needs of the image: zip, cat.

umask 077; ZIPOPT=$(cat); export ZIPOPT; exec zip "$@"
