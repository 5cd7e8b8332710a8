#!/bin/bash
# Builds the Debian packages from a copy of the tracked files (what a clean
# checkout would build) and puts the .deb, .changes and .buildinfo files and
# the build's log (.build) into OUTPUT_DIR. Further arguments go to dpkg-buildpackage, e.g. "-a mips64el -d"
# for the cross build or "-Ppkg.vfingerprint-service.qt6" for Qt 6 (see
# docs/packaging.md). The binary packages only (-b), unless an argument names
# another build type, e.g. -F for the source package too (its .dsc and
# tarball then land in OUTPUT_DIR as well).
#
#   scripts/build-packages.sh OUTPUT_DIR [DPKG_BUILDPACKAGE_ARGUMENT...]
#
# Outside a git checkout (a copy of the tracked files, as the booted system
# test hands to a container) it takes every file but build directories.
# Needs the build dependencies (scripts/install-deps.sh package).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=$1
shift
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
work=$(mktemp -d "${TMPDIR:-/tmp}/vfp-build-package-XXXXXX")
trap 'rm -rf "$work"' EXIT

src=$work/vfingerprint-service-$version
mkdir -p "$src" "$out"
"$root/scripts/tracked-files.sh" "$src"
build_type=(-b)
for a in "$@"; do
    case "$a" in
    -b | -B | -A | -S | -F | -G | -g | --build=*) build_type=() ;;
    esac
done
(cd "$src" && dpkg-buildpackage -us -uc "${build_type[@]}" "$@" >"$work/build.log" 2>&1) || {
    # The first errors say more than the end (CMake ends with its cache).
    grep -m 5 -n -A 10 -E 'CMake Error|error:|Error [0-9]|unmet|Unmet' "$work/build.log" || true
    echo "-- the end of the build's log (all of it in $out/build-failed.log):"
    tail -n 20 "$work/build.log"
    cp "$work/build.log" "$out/build-failed.log"
    exit 1
}
shopt -s nullglob
# The build's log beside its .changes, under the name dpkg's tools give it.
for changes in "$work"/*.changes; do
    cp "$work/build.log" "${changes%.changes}.build"
done
cp "$work"/*.build "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$work"/*.dsc "$work"/*.tar.* "$out/"
