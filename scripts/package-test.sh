#!/bin/bash
# Builds the Debian package from the tracked files, checks it with lintian
# (no errors allowed), then installs, removes and purges it in a throwaway
# copy of this system (an overlay of / in a private mount namespace), so the
# machine itself is left as it was.
#
#   scripts/package-test.sh [OUTPUT_DIR]   (default: a temporary directory)
#
# Needs root; installs debhelper, lintian and the build dependencies when missing.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" package
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
arch=$(dpkg --print-architecture)
out=${1:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/vfp-package-XXXXXX")
trap 'rm -rf "$work"' EXIT
[ -n "$out" ] || out=$work/out
mkdir -p "$out"

echo "== building vfingerprint-service $version for $arch"
src=$work/vfingerprint-service-$version
mkdir -p "$src"
git -C "$root" ls-files -z | (cd "$root" && xargs -0 cp --parents -t "$src")
(cd "$src" && dpkg-buildpackage -us -uc -b >"$work/build.log" 2>&1) || {
    tail -n 40 "$work/build.log"
    exit 1
}
deb=vfingerprint-service_${version}_$arch.deb
cp "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$out/"

echo "== lintian"
lintian "$out/vfingerprint-service_${version}_$arch.changes" | tee "$work/lintian.log"
if grep -q '^E:' "$work/lintian.log"; then
    echo "FAIL: lintian reports errors"
    exit 1
fi

echo "== install, remove and purge in a copy of this system"
mkdir -p "$work/upper/root" "$work/overlay-work" "$work/sysroot"
cp "$out/$deb" "$work/upper/root/"
# shellcheck disable=SC2016 # expanded by the inner shell
unshare --mount --propagation private -- /bin/sh -eu -c '
    w=$1 deb=$2
    mount -t overlay overlay -o "lowerdir=/,upperdir=$w/upper,workdir=$w/overlay-work" "$w/sysroot"
    for d in proc dev sys; do mount --rbind "/$d" "$w/sysroot/$d"; done
    mount -t tmpfs tmpfs "$w/sysroot/run"
    exec chroot "$w/sysroot" /bin/sh -eu -c "
        cd /
        export DEBIAN_FRONTEND=noninteractive
        apt-get install -y /root/$deb >/dev/null
        test -x /usr/libexec/vfingerprint-service
        test -f /usr/share/dbus-1/system.d/com.nimbra.test.VFingerprint.conf
        grep -q ^Exec=/usr/libexec/vfingerprint-service$ \
            /usr/share/dbus-1/system-services/com.nimbra.test.VFingerprint.service
        grep -q ^ExecStart=/usr/libexec/vfingerprint-service$ \
            /lib/systemd/system/vfingerprint-service.service
        vfingerprint-ctl --version
        dpkg -r vfingerprint-service >/dev/null
        test ! -e /usr/bin/vfingerprint-ctl
        dpkg -P vfingerprint-service >/dev/null
        if dpkg -L vfingerprint-service >/dev/null 2>&1; then exit 1; fi
        for f in /usr/libexec/vfingerprint-service /lib/systemd/system/vfingerprint-service.service \
            /usr/share/dbus-1/system.d/com.nimbra.test.VFingerprint.conf \
            /usr/share/dbus-1/system-services/com.nimbra.test.VFingerprint.service; do
            test ! -e \$f
        done
    "
' sh "$work" "$deb"
echo "PASS: $out/$deb"
