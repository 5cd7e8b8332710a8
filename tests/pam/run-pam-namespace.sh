#!/bin/sh
# Runs a command in a private mount namespace that looks like a machine of
# the test's own, so real PAM programs (pamtester, sudo, su) read the test's
# configuration and reach the test's bus, while the host stays as it is:
#  - /etc/pam.d is ETC_DIR/pam.d; passwd, group, shadow and sudoers are
#    ETC_DIR's where it has them;
#  - /run is empty but for BUS_SOCKET at /run/dbus/system_bus_socket, where
#    setuid programs look for the system bus (they ignore
#    DBUS_SYSTEM_BUS_ADDRESS);
#  - /dev holds the usual character devices and pseudo-terminals, and
#    LOG_SOCKET as /dev/log, so the test reads what goes to syslog;
#  - VFP_PAM_NS_BINDS, blank-separated SRC=DST pairs, puts further
#    directories of the test over the machine's own (e.g. polkit's rules).
#
#   run-pam-namespace.sh ETC_DIR BUS_SOCKET LOG_SOCKET COMMAND [ARG...]
#
# BUS_SOCKET "-": no system bus; LOG_SOCKET "-": no /dev/log. Needs CAP_SYS_ADMIN. The command replaces
# this shell (same process id), so signals sent to it reach the command.
set -eu

if [ $# -lt 4 ]; then
    echo "usage: $0 ETC_DIR BUS_SOCKET LOG_SOCKET COMMAND [ARG...]" >&2
    exit 2
fi

if [ "${VFP_PAM_NS_INSIDE:-}" != 1 ]; then
    export VFP_PAM_NS_INSIDE=1
    exec unshare --mount --propagation private "$0" "$@"
fi
unset VFP_PAM_NS_INSIDE

etc=$1
bus=$2
log=$3
shift 3

mount --bind "$etc/pam.d" /etc/pam.d
for file in passwd group shadow sudoers; do
    if [ -e "$etc/$file" ]; then
        mount --bind "$etc/$file" "/etc/$file"
    fi
done

for pair in ${VFP_PAM_NS_BINDS:-}; do
    mount --bind "${pair%%=*}" "${pair#*=}"
done
unset VFP_PAM_NS_BINDS

mount -t tmpfs -o mode=755 vfp-run /run
mkdir -p /run/dbus
if [ "$bus" != - ]; then
    touch /run/dbus/system_bus_socket
    mount --bind "$bus" /run/dbus/system_bus_socket
fi

# A /dev of its own: the host's /dev/log (or its absence) must not decide
# where the module's log lines go.
mkdir /run/host-dev
mount --rbind /dev /run/host-dev
mount -t tmpfs -o mode=755 vfp-dev /dev
for node in null zero full random urandom tty; do
    if [ -e "/run/host-dev/$node" ]; then
        touch "/dev/$node"
        mount --bind "/run/host-dev/$node" "/dev/$node"
    fi
done
mkdir /dev/pts /dev/shm
mount --rbind /run/host-dev/pts /dev/pts
mount -t tmpfs -o mode=1777 vfp-shm /dev/shm
ln -s pts/ptmx /dev/ptmx
ln -s /proc/self/fd /dev/fd
ln -s /proc/self/fd/0 /dev/stdin
ln -s /proc/self/fd/1 /dev/stdout
ln -s /proc/self/fd/2 /dev/stderr
if [ "$log" != - ]; then
    touch /dev/log
    mount --bind "$log" /dev/log
fi

exec "$@"
