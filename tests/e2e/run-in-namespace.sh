#!/bin/sh
# Runs a command in a private mount namespace in which TARGET is HOST_DIR:
# /usr/share is overlaid (changes land in SCRATCH), TARGET is created there
# and HOST_DIR is bind-mounted onto it. /var/lib is overlaid the same way, and
# the service's state directory /var/lib/vfingerprint-service is
# VFP_NS_STATE_DIR when that is set (a directory of the caller's, kept across
# runs), else a directory in SCRATCH. With VFP_NS_PASSWD, that file is
# /etc/passwd. The host's /usr/share, /var/lib and /etc stay as they are, and
# the mounts vanish with the namespace when the command ends.
#
#   [VFP_NS_STATE_DIR=DIR] [VFP_NS_PASSWD=FILE] run-in-namespace.sh SCRATCH HOST_DIR TARGET COMMAND [ARG...]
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
state=${VFP_NS_STATE_DIR:-$scratch/state}
unset VFP_NS_STATE_DIR

overlay() { # DIR NAME
    mkdir -p "$scratch/$2-upper" "$scratch/$2-work"
    mount -t overlay overlay -o "lowerdir=$1,upperdir=$scratch/$2-upper,workdir=$scratch/$2-work" "$1"
}

overlay /usr/share share
mkdir -p "$target"
# Recursive: a file system the caller mounted inside HOST_DIR comes along.
mount --rbind "$host_dir" "$target"

overlay /var/lib varlib
mkdir -p "$state" /var/lib/vfingerprint-service
mount --bind "$state" /var/lib/vfingerprint-service
if [ -n "${VFP_NS_PASSWD:-}" ]; then
    mount --bind "$VFP_NS_PASSWD" /etc/passwd
fi
unset VFP_NS_PASSWD
exec "$@"
