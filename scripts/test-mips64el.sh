#!/bin/sh
# Cross-builds the project for mips64el (n64) and runs the test suite against
# that build under qemu user-mode emulation:
#  - the unit tests are mips64el programs, run by CTest through the emulator;
#  - the end-to-end tests are host programs that start the mips64el service
#    under the emulator (VFP_SERVICE_BINARY, VFP_SERVICE_EMULATOR);
#  - the PAM module's tests are host programs too: the emulated pamtester of
#    the sysroot loads the mips64el module (VFP_PAM_MODULE, VFP_PAM_EMULATOR,
#    VFP_PAMTESTER) and talks to the emulated service. The tests that run the
#    host's sudo and su, or load the module into a host program, skip;
#  - the fprint bridge's tests are host programs too: they start the
#    mips64el bridge and service under the emulator (VFP_BRIDGE_BINARY,
#    VFP_BRIDGE_EMULATOR), and the field's clients (the fprintd tools,
#    pam_fprintd, polkitd) are the host's.
#
#   VFP_MIPS_SYSROOT      sysroot (default /var/cache/vfingerprint/mips64el-sysroot)
#   VFP_MIPS_BUILD_DIR    cross build (default build-mips)
#   VFP_MIPS_HOST_BUILD_DIR  host build whose end-to-end tests drive the
#                         emulated service: the native test build when given,
#                         else build-mips-host (configured here)
#   VFP_TIMEOUT_SCALE     how much longer the tests wait under emulation (default 3)
#   VFP_TEST_JOBS         tests run at once (default 4)
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
TRIPLET=mips64el-linux-gnuabi64
export VFP_MIPS_SYSROOT="${VFP_MIPS_SYSROOT:-/var/cache/vfingerprint/mips64el-sysroot}"
CROSS_DIR=${VFP_MIPS_BUILD_DIR:-$ROOT/build-mips}
HOST_DIR=${VFP_MIPS_HOST_BUILD_DIR:-$ROOT/build-mips-host}
export VFP_TIMEOUT_SCALE="${VFP_TIMEOUT_SCALE:-3}"
JOBS=${VFP_TEST_JOBS:-4}
TEST_TIMEOUT=$(awk -v s="$VFP_TIMEOUT_SCALE" 'BEGIN { printf "%d", 120 * (s > 1 ? s : 1) }')
BUILD_JOBS=$(nproc)

log() { printf 'test-mips64el: %s\n' "$*" >&2; }
elapsed() { echo $(($(date +%s) - $1))s; }

start=$(date +%s)
"$ROOT/scripts/prepare-mips64el-sysroot.sh"
log "sysroot ready after $(elapsed "$start")"

step=$(date +%s)
cmake -S "$ROOT" -B "$CROSS_DIR" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mips64el-toolchain.cmake" \
    -DVFP_MIPS_SYSROOT="$VFP_MIPS_SYSROOT" -DVFP_TEST_TIMEOUT="$TEST_TIMEOUT"
cmake --build "$CROSS_DIR" -j"$BUILD_JOBS"
log "cross build done after $(elapsed "$step")"

service="$CROSS_DIR/service/vfingerprint-service"
description=$(file -b "$service")
log "$service: $description"
case "$description" in
*"ELF 64-bit LSB"*"MIPS, MIPS64"*"interpreter /lib64/ld.so.1"*) ;;
*)
    log "not a little-endian MIPS64 n64 program"
    exit 1
    ;;
esac

# The guest loads its libraries, the umockdev preload included, through the
# sysroot's loader; the preload goes to the guest only.
libdir="$VFP_MIPS_SYSROOT/usr/lib/$TRIPLET"
emulator="qemu-mips64el -E LD_PRELOAD=libumockdev-preload.so.0 $libdir/ld.so.1 --library-path $libdir"

step=$(date +%s)
e2e_targets=$(for f in "$ROOT"/tests/e2e/*_test.cpp; do
    [ -e "$f" ] && basename "$f" .cpp | sed 's/^/e2e_/'
done)
pam_targets=$(for f in "$ROOT"/tests/pam/*_test.cpp; do
    [ -e "$f" ] && basename "$f" .cpp | sed 's/^/pam_/'
done)
bridge_targets=$(for f in "$ROOT"/tests/bridge/*_e2e_test.cpp; do
    [ -e "$f" ] && basename "$f" .cpp | sed 's/^/bridge_/'
done)
if [ -n "$e2e_targets" ]; then
    [ -f "$HOST_DIR/CMakeCache.txt" ] ||
        cmake -S "$ROOT" -B "$HOST_DIR" -DCMAKE_BUILD_TYPE=Debug -DVFP_TEST_TIMEOUT="$TEST_TIMEOUT"
    # shellcheck disable=SC2086
    cmake --build "$HOST_DIR" -j"$BUILD_JOBS" --target $e2e_targets $pam_targets $bridge_targets
fi
log "host build of the end-to-end tests done after $(elapsed "$step")"

status=0
step=$(date +%s)
ctest --test-dir "$CROSS_DIR" -L unit -j"$JOBS" --output-on-failure || status=1
log "unit tests under emulation done after $(elapsed "$step")"
if [ -n "$e2e_targets" ]; then
    step=$(date +%s)
    VFP_SERVICE_BINARY="$service" VFP_SERVICE_EMULATOR="$emulator" \
        ctest --test-dir "$HOST_DIR" -L e2e -j"$JOBS" --output-on-failure || status=1
    log "end-to-end tests against the emulated service done after $(elapsed "$step")"
fi
if [ -n "$pam_targets" ]; then
    step=$(date +%s)
    VFP_SERVICE_BINARY="$service" VFP_SERVICE_EMULATOR="$emulator" \
        VFP_PAM_MODULE="$CROSS_DIR/pam/pam_vfingerprint.so" \
        VFP_PAM_EMULATOR="qemu-mips64el $libdir/ld.so.1 --library-path $libdir" \
        VFP_PAMTESTER="$VFP_MIPS_SYSROOT/usr/bin/pamtester" \
        ctest --test-dir "$HOST_DIR" -L pam -j"$JOBS" --output-on-failure || status=1
    log "PAM module tests, emulated module and service, done after $(elapsed "$step")"
fi
if [ -n "$bridge_targets" ]; then
    step=$(date +%s)
    bridge="$CROSS_DIR/bridge/vfingerprint-fprint-bridge"
    file -b "$bridge" | grep -q 'ELF 64-bit LSB.*MIPS, MIPS64' || {
        log "$bridge is not a mips64el program"
        exit 1
    }
    VFP_SERVICE_BINARY="$service" VFP_SERVICE_EMULATOR="$emulator" \
        VFP_BRIDGE_BINARY="$bridge" VFP_BRIDGE_EMULATOR="$emulator" \
        ctest --test-dir "$HOST_DIR" -L bridge -j"$JOBS" --output-on-failure || status=1
    log "fprint bridge tests, emulated bridge and service, done after $(elapsed "$step")"
fi
log "total $(elapsed "$start")"
exit $status
