# The node check of a helper job on another node: says "ready", then where the node's engine
# keeps its data (from the job's own overlay mount), for the jobs that bind a volume's folder.
# One line.
# Needs of the image: sed, head, and /proc.

echo ready; sed -n 's/.*upperdir=\([^,]*\)\/overlay2\/.*/\1/p' /proc/self/mountinfo | head -n 1
