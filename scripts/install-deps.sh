#!/bin/sh
# Installs the Debian 12 packages that building and testing vfingerprint-service
# need, when one of them is missing. Needs root (or sudo) only then.
#
#   scripts/install-deps.sh [reliability] [package] [system]
#
# Without arguments: what the build, the test suite and the demo need (the
# suite builds the sources with Qt 5.15 and again with Qt 6; the PAM
# module's tests run real sudo and su, pamtester and valgrind).
# "reliability" adds clang with its sanitizer and fuzzer runtimes;
# "package" adds what building and checking the Debian package needs;
# "system" what booting a Debian root in a container takes (debootstrap,
# systemd-nspawn).
# (The mips64el cross tools come with scripts/prepare-mips64el-sysroot.sh.)
set -eu

PACKAGES="
build-essential
cmake
pkg-config
qtbase5-dev
libqt5dbus5
qt6-base-dev
qt6-base-dev-tools
libusb-1.0-0-dev
libglib2.0-dev
umockdev
libumockdev-dev
libgtest-dev
libgmock-dev
dbus-daemon
dbus-bin
clang-format
util-linux
mount
git
libsystemd-dev
libpam0g-dev
libpam-modules
libpam-runtime
pamtester
sudo
valgrind
"
for set in "$@"; do
    case "$set" in
    reliability) PACKAGES="$PACKAGES clang libclang-rt-14-dev" ;;
    package) PACKAGES="$PACKAGES debhelper dpkg-dev fakeroot lintian file" ;;
    system) PACKAGES="$PACKAGES debootstrap systemd-container" ;;
    *)
        echo "install-deps: unknown set $set" >&2
        exit 2
        ;;
    esac
done

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
        missing="$missing $p"
    fi
done

if [ -z "$missing" ]; then
    exit 0
fi

echo "install-deps: installing$missing" >&2
as_root=""
if [ "$(id -u)" -ne 0 ]; then
    as_root="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$as_root apt-get -o DPkg::Lock::Timeout=900 update
# shellcheck disable=SC2086
$as_root apt-get -o DPkg::Lock::Timeout=900 install -y --no-install-recommends $missing
