#!/bin/bash
# The whole test suite. Installs what is missing, then runs, in order:
#   native       build with tests, formatting check, CTest (without the long
#                "reliability" runs); then the same sources built with Qt 6
#                in a second directory, CTest again against that build, with
#                the comparison of its program with the Qt 5 one
#   mips64el     cross build, the suite again against the mips64el build under
#                qemu (scripts/test-mips64el.sh)
#   reliability  fault matrix, garbled replies under sanitizers, storm, crash
#                safety, soak, valgrind, access, fuzzing (scripts/reliability.sh)
#   package      Debian packages for amd64 and mips64el, lintian, and the
#                end-to-end tests against each package's program (the amd64
#                one installed, then removed; scripts/package-test.sh)
#   system       the amd64 packages on a booted Debian 12 in a container:
#                bus activation through systemd, the main job, stop and kill,
#                reboot, logins through the system's PAM stack, the unit's
#                exposure, the service's log in the journal
#                (scripts/system-test.sh; it takes the package
#                part's packages when that part ran before it)
#   debian13     the same checks on a booted Debian 13, whose packages are
#                built (Qt 6), linted and installed in its own root, with the
#                simulator built there too (VFP_SYSTEM_RELEASE=trixie
#                scripts/system-test.sh)
# Every part runs even when an earlier one failed (but native must build);
# the exit status says whether all passed.
#
#   scripts/test.sh [PART...]   (default: all six; e.g. "scripts/test.sh native")
#   VFP_BUILD_DIR   native build directory (default: build)
#   VFP_QT6_BUILD_DIR  the native Qt 6 build (default: the same with "-qt6")
#   VFP_BUILD_TYPE  CMake build type (default: Debug)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VFP_BUILD_DIR:-$root/build}
build_qt6=${VFP_QT6_BUILD_DIR:-$build-qt6}
jobs=$(nproc)
parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(native mips64el reliability package system debian13)
# The package part's packages, for the system part of the same run.
packages=$build/packages
packages_built=0

step() { printf '\n=== test.sh: %s (%s)\n' "$1" "$(date +%T)"; }

native() {
    "$root/scripts/install-deps.sh" || return 1
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="${VFP_BUILD_TYPE:-Debug}" -DVFP_BUILD_TESTS=ON \
        -DVFP_QT_MAJOR=5 || return 1
    cmake --build "$build" -j"$jobs" || return 1

    # The formatting check covers the tracked sources (all of them outside a checkout).
    local status=0
    if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        (cd "$root" && git ls-files -z -- '*.cpp' '*.h' | xargs -0 -r clang-format --dry-run -Werror) ||
            status=1
    else
        (cd "$root" && find . -path './build*' -prune -o \( -name '*.cpp' -o -name '*.h' \) -print0 |
            xargs -0 -r clang-format --dry-run -Werror) || status=1
    fi

    ctest --test-dir "$build" -LE reliability -j4 --output-on-failure || status=1

    # The same sources with Qt 6, so that no change builds or behaves with one
    # Qt only; its comparison test runs one session against both programs.
    step "native, Qt 6"
    cmake -S "$root" -B "$build_qt6" -DCMAKE_BUILD_TYPE="${VFP_BUILD_TYPE:-Debug}" \
        -DVFP_BUILD_TESTS=ON -DVFP_QT_MAJOR=6 \
        -DVFP_COMPARED_SERVICE_BINARY="$build/service/vfingerprint-service" || return 1
    cmake --build "$build_qt6" -j"$jobs" || return 1
    ctest --test-dir "$build_qt6" -LE reliability -j4 --output-on-failure || status=1
    return $status
}

failed=()
for part in "${parts[@]}"; do
    step "$part"
    case "$part" in
    native) native || { failed+=(native); break; } ;;
    # The end-to-end tests of the native build drive the emulated service.
    mips64el) VFP_MIPS_HOST_BUILD_DIR="$build" "$root/scripts/test-mips64el.sh" || failed+=(mips64el) ;;
    reliability) "$root/scripts/reliability.sh" "$build" || failed+=(reliability) ;;
    # Its end-to-end tests come from the native build.
    package)
        rm -rf "$packages"
        VFP_BUILD_DIR="$build" "$root/scripts/package-test.sh" "$packages" || failed+=(package)
        packages_built=1
        ;;
    # Without the package part before it, it builds the packages itself.
    system)
        if [ $packages_built = 1 ] && [ -d "$packages" ]; then
            VFP_PACKAGE_DIR=$packages VFP_BUILD_DIR="$build" "$root/scripts/system-test.sh" ||
                failed+=(system)
        else
            VFP_BUILD_DIR="$build" "$root/scripts/system-test.sh" || failed+=(system)
        fi
        ;;
    # Builds what it tests in its own root: it needs no other part.
    debian13)
        VFP_SYSTEM_RELEASE=trixie VFP_BUILD_DIR="$build" "$root/scripts/system-test.sh" ||
            failed+=(debian13)
        ;;
    *)
        echo "test.sh: unknown part $part (native, mips64el, reliability, package, system, debian13)" >&2
        exit 2
        ;;
    esac
done

step "done"
if [ ${#failed[@]} -gt 0 ]; then
    echo "test.sh: FAILED: ${failed[*]}"
    exit 1
fi
echo "test.sh: all passed: ${parts[*]}"
