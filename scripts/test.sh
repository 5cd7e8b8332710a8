#!/bin/bash
# Installs what is missing, builds vfingerprint-service with its tests, checks
# the formatting and runs the whole test suite.
#
#   VFP_BUILD_DIR   build directory (default: build)
#   VFP_BUILD_TYPE  CMake build type (default: Debug)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VFP_BUILD_DIR:-$root/build}
jobs=$(nproc)

"$root/scripts/install-deps.sh"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="${VFP_BUILD_TYPE:-Debug}" -DVFP_BUILD_TESTS=ON
cmake --build "$build" -j"$jobs"

# The formatting check covers the tracked sources (all of them outside a checkout).
cd "$root"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z -- '*.cpp' '*.h' | xargs -0 -r clang-format --dry-run -Werror
else
    find . -path './build*' -prune -o \( -name '*.cpp' -o -name '*.h' \) -print0 |
        xargs -0 -r clang-format --dry-run -Werror
fi

ctest --test-dir "$build" -j4 --output-on-failure
