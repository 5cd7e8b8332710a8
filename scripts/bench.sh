#!/bin/sh
# Runs the benchmark (bench/vfp_bench, and bench/pam_bench and
# bench/bridge_bench for the PAM module and the fprint bridge) and writes
# docs/BENCHMARKS.md: the real service on a private bus against the simulated
# dongle, as the end-to-end tests run it, and beside it the same sources
# built with Qt 6. Needs root (the service runs in a private mount namespace).
#
#   scripts/bench.sh [--quick] [--peer] [--booted | --booted-only]
#                    [--mips64el | --mips64el-only | --report-only]
#
#   --quick           fewer runs and shorter windows (a few minutes less)
#   --peer            also measure fprintd, the field's standard fingerprint
#                     daemon, beside the x86-64 service in the same run;
#                     installs Debian's fprintd and libfprint-2-2 on this
#                     machine (for the benchmark only: neither the service
#                     nor its tests need them)
#   --mips64el        also measure the mips64el service under qemu
#   --mips64el-only   only that; the x86-64 section of the report stays
#   --report-only     measure nothing: rewrite the report from the kept
#                     sections (after editing bench/report-findings.md)
#   --booted          also measure the installed packages on a booted Debian
#                     12 in a container (scripts/system-test.sh journal-cost):
#                     journald's and the service's CPU and the unit's journal
#                     over a 60 s wait for a finger, with this tree's packages
#                     and with those of an earlier revision
#   --booted-only     only that; the other sections of the report stay
#
#   VFP_BENCH_BOOTED_BEFORE   the earlier revision (default: the one before
#                             the service learnt the journal's priorities)
#
#   VFP_BENCH_BUILD_DIR       native RelWithDebInfo build (default build-bench)
#   VFP_BENCH_QT6_BUILD_DIR   the same with Qt 6, whose service the native run
#                             measures beside this one (default build-bench-qt6;
#                             configured and built here, service only)
#   VFP_BENCH_MIPS_BUILD_DIR  RelWithDebInfo cross build whose service is
#                             measured (default build-bench-mips; configured
#                             and built here, service only)
#   VFP_MIPS_SYSROOT          as for scripts/prepare-mips64el-sysroot.sh
#
# Each section is kept in the native build directory, so a run of one build
# leaves the other's last section in the report.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${VFP_BENCH_BUILD_DIR:-$ROOT/build-bench}
BUILD_QT6=${VFP_BENCH_QT6_BUILD_DIR:-$ROOT/build-bench-qt6}
TRIPLET=mips64el-linux-gnuabi64
export VFP_MIPS_SYSROOT="${VFP_MIPS_SYSROOT:-/var/cache/vfingerprint/mips64el-sysroot}"
REPORT=$ROOT/docs/BENCHMARKS.md

quick=""
peer=""
native=1
mips=0
booted=0
for arg in "$@"; do
    case "$arg" in
    --quick) quick=--quick ;;
    --peer) peer=--peer ;;
    --booted) booted=1 ;;
    --booted-only) booted=1 native=0 ;;
    --mips64el) mips=1 ;;
    --mips64el-only) mips=1 native=0 ;;
    --report-only) mips=0 native=0 booted=0 ;;
    *)
        echo "usage: $0 [--quick] [--peer] [--booted | --booted-only]" \
            "[--mips64el | --mips64el-only | --report-only]" >&2
        exit 2
        ;;
    esac
done

log() { printf 'bench: %s\n' "$*" >&2; }

if [ "$(id -u)" != 0 ]; then
    log "needs root: the service runs in a private mount namespace"
    exit 1
fi

build_type() { sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$1/CMakeCache.txt"; }
# A directory as the report names it: relative to the repository, else by its
# own name only (the report names no path of the machine that ran it).
shown_dir() {
    case "$1" in
    "$ROOT"/*) printf '%s' "${1#"$ROOT"/}" ;;
    *) basename "$1" ;;
    esac
}
# The C++ compiler a configured build uses (also when a toolchain file chose it).
compiler() { sed -n 's/^set(CMAKE_CXX_COMPILER "\(.*\)")$/\1/p' "$1"/CMakeFiles/*/CMakeCXXCompiler.cmake | head -n 1; }

# What a section says about the machine and the build it measured.
section_head() { # TITLE BUILD_DIR COMPILER [EMULATOR]
    printf '## %s\n\n' "$1"
    printf -- '- Date: %s\n' "$(date -u '+%Y-%m-%d %H:%M UTC')"
    printf -- '- Machine: %s, %s cores, Linux %s\n' \
        "$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)" "$(nproc)" "$(uname -r)"
    printf -- '- Build: %s, %s\n' "$(build_type "$2")" "$(shown_dir "$2")"
    printf -- '- Compiler: %s\n' "$("$3" --version | head -n 1)"
    if [ $# -ge 4 ]; then
        printf -- '- Emulator: %s\n' "$("$4" --version | head -n 1)"
    fi
    printf -- '- Load average before the run: %s\n\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
}

# The program's own heading is replaced by the section's.
run_bench() { # SECTION_FILE EXTRA_OPTION TITLE BUILD_DIR COMPILER [EMULATOR]
    out=$1
    extra=$2
    shift 2
    raw=$BUILD/bench-raw.md
    head=$(section_head "$@")
    log "running the benchmark for $1 (uptime: $(uptime))"
    status=0
    # shellcheck disable=SC2086 # empty options vanish
    "$BUILD/bench/vfp_bench" $quick $extra --label "$1" --out "$raw" || status=$?
    { printf '%s\n\n' "$head"; sed '1{/^## /{N;d;};}' "$raw"; } >"$out"
    [ $status = 0 ] || log "the benchmark reported problems (status $status); see $out"
}

if [ $native = 1 ] || [ $mips = 1 ] || [ $booted = 1 ]; then
    cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVFP_BUILD_TESTS=ON \
        -DVFP_BUILD_BENCH=ON >/dev/null
    cmake --build "$BUILD" -j2 --target vfp_bench pam_bench pam_vfingerprint bridge_bench
fi
if [ $native = 1 ]; then
    cmake -S "$ROOT" -B "$BUILD_QT6" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVFP_QT_MAJOR=6 \
        -DVFP_BUILD_TESTS=OFF >/dev/null
    cmake --build "$BUILD_QT6" -j2 --target vfingerprint-service
fi

if [ -n "$peer" ] && [ $native = 1 ]; then
    # Only here, on the bench machine: never a build or runtime dependency.
    for p in fprintd libfprint-2-2; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
            log "installing fprintd and libfprint-2-2 for the side-by-side measurement"
            apt-get update -q >/dev/null
            DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
                fprintd libfprint-2-2 >/dev/null
            break
        fi
    done
fi

if [ $native = 1 ]; then
    run_bench "$BUILD/bench-x86-64.md" "$peer --qt6 $BUILD_QT6/service/vfingerprint-service" \
        "x86-64" "$BUILD" "$(compiler "$BUILD")"
    # The PAM module, loaded through libpam in the benchmark's own process.
    log "running the PAM module's benchmark"
    # shellcheck disable=SC2086 # empty options vanish
    "$BUILD/bench/pam_bench" $quick --label "x86-64" --out "$BUILD/bench-pam.md" ||
        log "the PAM benchmark reported problems; see $BUILD/bench-pam.md"
    # The fprint bridge in front of the service; under umockdev's preload, so
    # that unplugging the simulated dongle reaches the bridge through udev.
    log "running the fprint bridge's benchmark"
    # shellcheck disable=SC2086 # empty options vanish
    LD_PRELOAD=libumockdev-preload.so.0 "$BUILD/bench/bridge_bench" $quick --label "x86-64" \
        --out "$BUILD/bench-bridge.md" ||
        log "the bridge's benchmark reported problems; see $BUILD/bench-bridge.md"
fi

if [ $mips = 1 ]; then
    # Another session may be preparing the sysroot or cross-building: wait for
    # it rather than running the same steps at the same time.
    while pgrep -f prepare-mips64el-sysroot.sh >/dev/null; do
        log "waiting for a running sysroot preparation"
        sleep 15
    done
    # A build of its own, of the same type as the native one, brought up to
    # date here: a test build's service may be of another type or older.
    CROSS=${VFP_BENCH_MIPS_BUILD_DIR:-$ROOT/build-bench-mips}
    "$ROOT/scripts/prepare-mips64el-sysroot.sh"
    cmake -S "$ROOT" -B "$CROSS" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mips64el-toolchain.cmake" \
        -DVFP_MIPS_SYSROOT="$VFP_MIPS_SYSROOT" >/dev/null
    cmake --build "$CROSS" -j2 --target vfingerprint-service
    service=$CROSS/service/vfingerprint-service
    libdir=$VFP_MIPS_SYSROOT/usr/lib/$TRIPLET
    export VFP_SERVICE_BINARY="$service"
    export VFP_SERVICE_EMULATOR="qemu-mips64el -E LD_PRELOAD=libumockdev-preload.so.0 $libdir/ld.so.1 --library-path $libdir"
    export VFP_TIMEOUT_SCALE="${VFP_TIMEOUT_SCALE:-3}"
    run_bench "$BUILD/bench-mips64el.md" "" "mips64el under qemu user-mode emulation" "$CROSS" \
        "$(compiler "$CROSS")" qemu-mips64el
    unset VFP_SERVICE_BINARY VFP_SERVICE_EMULATOR
fi

# One revision's packages, built from its tracked files the way
# scripts/build-packages.sh builds this tree's (kept by revision).
packages_of() { # REVISION OUTPUT_DIR
    [ ! -f "$2/.complete" ] || return 0
    src=$(mktemp -d "${TMPDIR:-/tmp}/vfp-bench-src-XXXXXX")
    mkdir -p "$src/tree" "$2"
    git -C "$ROOT" archive "$1" | tar -x -C "$src/tree"
    (cd "$src/tree" && dpkg-buildpackage -us -uc -b >"$src/build.log" 2>&1) || {
        tail -n 40 "$src/build.log" >&2
        rm -rf "$src"
        return 1
    }
    cp "$src"/*.deb "$2/"
    rm -rf "$src"
    touch "$2/.complete"
}

# A figure of a journal-cost run: KEY from LOG_DIR/journal-cost.figures.
figure() { sed -n "s/^$2=//p" "$1/journal-cost.figures"; }
# A share of one core in percent: NANOSECONDS over SECONDS.
core_percent() { awk -v ns="$1" -v s="$2" 'BEGIN { printf "%.3f", ns / (s * 1e7) }'; }
per_second() { awk -v n="$1" -v s="$2" -v d="${3:-2}" 'BEGIN { printf "%.*f", d, n / s }'; }

booted_row() { # LABEL LOG_DIR
    s=$(figure "$2" seconds)
    printf '| %s | %s | %s | %s | %s | %s | %s | %s |\n' "$1" "$s" "$(figure "$2" polls)" \
        "$(figure "$2" entries)" "$(per_second "$(figure "$2" entries)" "$s")" \
        "$(per_second "$(figure "$2" export_bytes)" "$s" 0)" \
        "$(core_percent "$(figure "$2" journald_cpu_ns)" "$s")" \
        "$(core_percent "$(figure "$2" service_cpu_ns)" "$s")"
}

# The section, from the figures and the notes a --booted run kept.
booted_section() { # META_FILE
    before=$(sed -n 's/^before=//p' "$1")
    printf '## The installed unit on a booted Debian 12: the journal while a finger is awaited\n\n'
    sed -n 's/^head=//p' "$1"
    printf '\n%s\n\n' "The packages installed in a Debian 12 container booted with systemd \
(scripts/system-test.sh journal-cost), the service started by the bus through its unit, \
the simulated dongle holding one finger: a verification waits for a finger, and over \
60 s of that wait the unit's journal entries and their size (journalctl -o export), \
and the on-CPU time (schedstat) of systemd-journald and of the service, in percent \
of one core. Revision $before is the service before it learnt the journal's \
priorities (every line of every poll); this tree's is the service as it is now."
    printf '| Packages | Window s | Touch polls | Journal entries | Entries/s | Bytes/s (export) | journald CPU %% | service CPU %% |\n'
    printf '|---|---|---|---|---|---|---|---|\n'
    booted_row "revision $before" "$BUILD/booted-$before"
    booted_row "this tree" "$BUILD/booted-this-tree"
    printf '\n'
}

if [ $booted = 1 ]; then
    "$ROOT/scripts/install-deps.sh" package system
    first=$(git -C "$ROOT" log --diff-filter=A --format=%H -- log/log_sink.cpp | tail -n 1)
    before=$(git -C "$ROOT" rev-parse --short "${VFP_BENCH_BOOTED_BEFORE:-$first^}")
    log "building the packages of this tree and of $before"
    rm -rf "$BUILD/booted-packages/this-tree"
    "$ROOT/scripts/build-packages.sh" "$BUILD/booted-packages/this-tree"
    packages_of "$before" "$BUILD/booted-packages/$before"
    {
        echo "before=$before"
        echo "head=- Date: $(date -u '+%Y-%m-%d %H:%M UTC')"
        echo "head=- Machine: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1), $(nproc) cores, Linux $(uname -r)"
        echo "head=- Load average before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
    } >"$BUILD/booted-meta.new"
    for which in "$before" this-tree; do
        log "a 60 s wait for a finger on a booted system, packages of $which"
        VFP_PACKAGE_DIR=$BUILD/booted-packages/$which VFP_SYSTEM_LOG_DIR=$BUILD/booted-$which \
            VFP_BUILD_DIR=$BUILD "$ROOT/scripts/system-test.sh" journal-cost
    done
    mv "$BUILD/booted-meta.new" "$BUILD/booted-meta"
fi
if [ -f "$BUILD/booted-meta" ]; then
    booted_section "$BUILD/booted-meta" >"$BUILD/bench-booted.md"
fi

{
    cat "$ROOT/bench/report-head.md"
    for section in "$BUILD/bench-x86-64.md" "$BUILD/bench-pam.md" "$BUILD/bench-bridge.md" \
        "$BUILD/bench-booted.md" \
        "$BUILD/bench-mips64el.md"; do
        if [ -f "$section" ]; then
            cat "$section"
        fi
    done
    cat "$ROOT/bench/report-findings.md"
} >"$REPORT"
log "report written to $REPORT"
