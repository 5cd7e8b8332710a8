#!/bin/bash
# Builds the Debian packages from the tracked files, checks them with lintian
# (no errors allowed) and starts what they ship:
#   amd64     installed in a throwaway copy of this system (an overlay of / in
#             a private mount namespace): the bus-interface end-to-end tests
#             and one enrollment and verification run against the installed
#             program, on a private bus with the installed bus policy in
#             force, and the installed PAM module passes an enrolled finger
#             with pamtester; then remove and purge, and nothing may be left;
#   mips64el  cross-built against the mips64el sysroot, unpacked, and the same
#             tests run against its program and its PAM module under qemu with
#             its bus policy.
# The machine itself is left as it was.
#
#   scripts/package-test.sh [OUTPUT_DIR]   (default: a temporary directory)
#
#   VFP_BUILD_DIR      native test build whose end-to-end tests drive the
#                      packaged program (default build; configured and the
#                      tests built here when needed)
#   VFP_PACKAGE_MIPS   0: leave out the mips64el package (default 1)
#   VFP_MIPS_SYSROOT   as for scripts/prepare-mips64el-sysroot.sh
#
# Needs root; installs debhelper, lintian and the build dependencies when missing.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VFP_BUILD_DIR:-$root/build}
export VFP_MIPS_SYSROOT="${VFP_MIPS_SYSROOT:-/var/cache/vfingerprint/mips64el-sysroot}"
"$root/scripts/install-deps.sh" package
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
arch=$(dpkg --print-architecture)
out=${1:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/vfp-package-XXXXXX")
trap 'rm -rf "$work"' EXIT
[ -n "$out" ] || out=$work/out
mkdir -p "$out"

# The end-to-end tests that run against a packaged program, and the PAM
# module's pass with an enrolled finger.
e2e_targets="e2e_bus_interface_test e2e_enroll_then_verify_test pam_module_table_test"
e2e_tests='^e2e\.(BusInterface|BusInterfaceWithoutModesParent|BusInterfaceStartedByTest|EnrollThenVerify)\.'
pam_tests='^pam\.Pam/ModuleTable\.Authenticates/enrolled_finger_passes( |$)'

step() { printf '== %s (%s)\n' "$1" "$(date +%T)"; }

run_lintian() {
    lintian "$out/vfingerprint-service_${version}_$1.changes" | tee "$work/lintian-$1.log"
    if grep -q '^E:' "$work/lintian-$1.log"; then
        echo "FAIL: lintian reports errors for $1"
        return 1
    fi
}

# A private bus with the defaults of a system bus and the given policy file on
# top, as the system bus reads the installed policy.
write_bus_config() { # OUTPUT POLICY_FILE
    sed "s|<include>.*</include>|<include>$2</include>|" \
        "$root/tests/reliability/policy-bus.conf" >"$1"
    grep -qF "<include>$2</include>" "$1"
}

step "building vfingerprint-service $version for $arch"
"$root/scripts/build-packages.sh" "$out"
deb=vfingerprint-service_${version}_$arch.deb
pam_deb=libpam-vfingerprint_${version}_$arch.deb

step "lintian ($arch)"
run_lintian "$arch"

step "building the end-to-end tests that drive the packaged program"
[ -f "$build/CMakeCache.txt" ] ||
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DVFP_BUILD_TESTS=ON >/dev/null
# shellcheck disable=SC2086 # a list of targets
cmake --build "$build" -j"$(nproc)" --target $e2e_targets >"$work/e2e-build.log" 2>&1 || {
    tail -n 40 "$work/e2e-build.log"
    exit 1
}

step "install, start, remove and purge in a copy of this system"
mkdir -p "$work/upper/root" "$work/overlay-work" "$work/sysroot"
cp "$out/$deb" "$out/$pam_deb" "$work/upper/root/"
write_bus_config "$work/upper/root/installed-policy-bus.conf" \
    /usr/share/dbus-1/system.d/com.nimbra.test.VFingerprint.conf
# The sources and the test build are seen at their own paths inside the copy.
binds=("$root")
case "$build/" in
"$root"/*) ;;
*) binds+=("$build") ;;
esac
# shellcheck disable=SC2016 # expanded by the inner shell
unshare --mount --propagation private -- /bin/sh -eu -c '
    w=$1 deb=$2 pam_deb=$3 build=$4 tests=$5 pam_tests=$6
    shift 6
    mount -t overlay overlay -o "lowerdir=/,upperdir=$w/upper,workdir=$w/overlay-work" "$w/sysroot"
    for d in proc dev sys; do mount --rbind "/$d" "$w/sysroot/$d"; done
    mount -t tmpfs tmpfs "$w/sysroot/run"
    # The tests mount overlays, whose upper layer cannot be on an overlay.
    mount -t tmpfs tmpfs "$w/sysroot/tmp"
    for d in "$@"; do
        mkdir -p "$w/sysroot$d"
        mount --bind "$d" "$w/sysroot$d"
    done
    exec chroot "$w/sysroot" "$0" "/root/$deb" /root/installed-policy-bus.conf "$build" "$tests" \
        "/root/$pam_deb" "$pam_tests"
' "$root/scripts/package-installed-test.sh" "$work" "$deb" "$pam_deb" "$build" "$e2e_tests" \
    "$pam_tests" "${binds[@]}"
echo "PASS: $out/$deb"

if [ "${VFP_PACKAGE_MIPS:-1}" = 0 ]; then
    exit 0
fi

"$root/scripts/prepare-mips64el-sysroot.sh"
step "building vfingerprint-service $version for mips64el"
"$root/scripts/build-packages.sh" "$out" -a mips64el -d
mips_deb=vfingerprint-service_${version}_mips64el.deb
mips_pam_deb=libpam-vfingerprint_${version}_mips64el.deb

step "lintian (mips64el)"
run_lintian mips64el

step "the mips64el package's program under qemu with its bus policy"
unpacked=$work/mips64el-root
dpkg-deb -x "$out/$mips_deb" "$unpacked"
dpkg-deb -x "$out/$mips_pam_deb" "$unpacked"
service=$unpacked/usr/libexec/vfingerprint-service
file -b "$service" | grep -q 'ELF 64-bit LSB.*MIPS, MIPS64' || {
    echo "FAIL: $service is not a mips64el program: $(file -b "$service")"
    exit 1
}
write_bus_config "$work/mips64el-policy-bus.conf" \
    "$unpacked/usr/share/dbus-1/system.d/com.nimbra.test.VFingerprint.conf"
# The emulator command line of scripts/test-mips64el.sh.
libdir=$VFP_MIPS_SYSROOT/usr/lib/mips64el-linux-gnuabi64
VFP_SERVICE_BINARY=$service \
    VFP_SERVICE_EMULATOR="qemu-mips64el -E LD_PRELOAD=libumockdev-preload.so.0 $libdir/ld.so.1 --library-path $libdir" \
    VFP_TEST_BUS_CONFIG=$work/mips64el-policy-bus.conf VFP_TIMEOUT_SCALE="${VFP_TIMEOUT_SCALE:-3}" \
    ctest --no-tests=error --test-dir "$build" -L e2e -R "$e2e_tests" -j4 --timeout 600 --output-on-failure
module=$unpacked/usr/lib/mips64el-linux-gnuabi64/security/pam_vfingerprint.so
file -b "$module" | grep -q 'ELF 64-bit LSB.*MIPS, MIPS64' || {
    echo "FAIL: $module is not a mips64el module: $(file -b "$module")"
    exit 1
}
VFP_SERVICE_BINARY=$service \
    VFP_SERVICE_EMULATOR="qemu-mips64el -E LD_PRELOAD=libumockdev-preload.so.0 $libdir/ld.so.1 --library-path $libdir" \
    VFP_PAM_MODULE=$module VFP_PAM_EMULATOR="qemu-mips64el $libdir/ld.so.1 --library-path $libdir" \
    VFP_PAMTESTER="$VFP_MIPS_SYSROOT/usr/bin/pamtester" \
    VFP_TEST_BUS_CONFIG=$work/mips64el-policy-bus.conf VFP_TIMEOUT_SCALE="${VFP_TIMEOUT_SCALE:-3}" \
    ctest --no-tests=error --test-dir "$build" -L pam -R "$pam_tests" --timeout 600 --output-on-failure
echo "PASS: $out/$mips_deb $out/$mips_pam_deb"
