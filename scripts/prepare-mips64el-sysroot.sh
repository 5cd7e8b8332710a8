#!/bin/sh
# Prepares the mips64el (n64) sysroot the cross build compiles against and the
# emulated programs load their libraries from. Does nothing when the sysroot
# is complete for the current package list.
#
#   VFP_MIPS_SYSROOT  where the sysroot goes
#                     (default /var/cache/vfingerprint/mips64el-sysroot)
#
# The packages come from the Debian mirror the host's apt sources name, for
# the host's release. Needs root (apt-get, mmdebstrap in root mode).
set -eu

SYSROOT=${VFP_MIPS_SYSROOT:-/var/cache/vfingerprint/mips64el-sysroot}
TRIPLET=mips64el-linux-gnuabi64

# Extracted with their dependencies. The PAM module builds against sd-bus and
# libpam, and its tests run the emulated pamtester, which loads it.
PACKAGES="libc6-dev libstdc++-12-dev libqt5core5a libqt5dbus5 libusb-1.0-0-dev
libglib2.0-dev libumockdev-dev umockdev libgtest-dev libgmock-dev libsystemd-dev
libpam0g-dev pamtester"
# Unpacked alone: their dependencies (GL, X11, ...) are not needed for QtCore
# and QtDBus, and qt5-qmake carries the mkspecs Qt's CMake files refer to.
LONE_PACKAGES="qtbase5-dev qt5-qmake"
QT_HOST_TOOLS="moc rcc uic qdbuscpp2xml qdbusxml2cpp qmake"
HOST_PACKAGES="g++-$TRIPLET qemu-user mmdebstrap qtbase5-dev-tools qt5-qmake file"

STAMP="$SYSROOT/.vfp-sysroot-complete"
STAMP_TEXT=$(printf '%s\n' "$PACKAGES" "$LONE_PACKAGES" "$QT_HOST_TOOLS")

log() { printf 'prepare-mips64el-sysroot: %s\n' "$*" >&2; }

apt_get() {
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 "$@"
}

install_host_packages() {
    missing=""
    for p in $HOST_PACKAGES; do
        status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
        [ "$status" = "install ok installed" ] || missing="$missing $p"
    done
    [ -z "$missing" ] && return 0
    log "installing host packages:$missing"
    apt_get update -q
    # shellcheck disable=SC2086
    apt_get install -y -q --no-install-recommends $missing
}

# "deb URI SUITE main" for the host's release and its updates suite, taken
# from apt's view of the host's sources (both sources.list and deb822 files).
mirror_lines() {
    . /etc/os-release
    codename=${VERSION_CODENAME:?no VERSION_CODENAME in /etc/os-release}
    for suite in "$codename" "$codename-updates"; do
        apt-get indextargets --format '$(REPO_URI)' \
            "Identifier: Packages" "Release: $suite" "Component: main" | head -n 1 |
            while read -r uri; do
                printf 'deb %s %s main\n' "$uri" "$suite"
            done
    done
}

# Absolute links point into the host's root; rewrite them relative to the
# sysroot so the loader and the libraries resolve inside it.
relativize_links() {
    find "$1" -type l -lname '/*' | while read -r link; do
        target=$(readlink "$link")
        ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$1$target")" "$link"
    done
}

# Qt's CMake files look for moc and friends beside the target's Qt; the
# host's tools produce target-independent sources.
link_qt_host_tools() {
    mkdir -p "$1/usr/lib/qt5/bin"
    for tool in $QT_HOST_TOOLS; do
        ln -sfn "/usr/lib/qt5/bin/$tool" "$1/usr/lib/qt5/bin/$tool"
    done
}

build_sysroot() {
    work="$SYSROOT.tmp"
    rm -rf "$work"
    mkdir -p "$(dirname "$SYSROOT")"
    mirrors=$(mirror_lines)
    [ -n "$mirrors" ] || {
        log "no Debian mirror for the host's release in the apt sources"
        exit 1
    }
    log "building $SYSROOT from: $(echo "$mirrors" | tr '\n' ';')"
    # shellcheck disable=SC2016 # $1 and the MMDEBSTRAP variable belong to the hook
    lone_hook='set -e; d=$(mktemp -d); chmod 755 "$d"; cd "$d";
        APT_CONFIG="$MMDEBSTRAP_APT_CONFIG" apt-get download '"$LONE_PACKAGES"';
        for f in ./*.deb; do dpkg-deb -x "$f" "$1"; done; cd /; rm -rf "$d"'
    echo "$mirrors" | mmdebstrap --mode=root --variant=extract --architectures=mips64el \
        --hook-dir=/usr/share/mmdebstrap/hooks/merged-usr \
        --include="$(echo $PACKAGES | tr ' ' ',')" \
        --extract-hook="$lone_hook" \
        "$(. /etc/os-release && echo "$VERSION_CODENAME")" "$work" -
    relativize_links "$work"
    link_qt_host_tools "$work"
    printf '%s\n' "$STAMP_TEXT" >"$work/.vfp-sysroot-complete"
    rm -rf "$SYSROOT"
    mv "$work" "$SYSROOT"
}

install_host_packages
if [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "$STAMP_TEXT" ]; then
    exit 0
fi
build_sysroot
log "sysroot ready: $SYSROOT"
