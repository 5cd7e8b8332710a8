#!/bin/sh
# Runs a command in a private mount namespace in which TARGET is HOST_DIR:
# /usr/share is overlaid (changes land in SCRATCH), TARGET is created there
# and HOST_DIR is bind-mounted onto it. The host's /usr/share stays as it is,
# and the mounts vanish with the namespace when the command ends.
#
#   run-in-namespace.sh SCRATCH HOST_DIR TARGET COMMAND [ARG...]
#
# Needs CAP_SYS_ADMIN. The command replaces this shell (same process id).
set -eu

if [ $# -lt 4 ]; then
    echo "usage: $0 SCRATCH HOST_DIR TARGET COMMAND [ARG...]" >&2
    exit 2
fi

if [ "${VFP_NS_INSIDE:-}" != 1 ]; then
    export VFP_NS_INSIDE=1
    exec unshare --mount --propagation private "$0" "$@"
fi
unset VFP_NS_INSIDE

scratch=$1
host_dir=$2
target=$3
shift 3

mkdir -p "$scratch/upper" "$scratch/work"
mount -t overlay overlay -o "lowerdir=/usr/share,upperdir=$scratch/upper,workdir=$scratch/work" /usr/share
mkdir -p "$target"
mount --bind "$host_dir" "$target"
exec "$@"
