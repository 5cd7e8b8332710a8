#!/bin/bash
# Builds the Debian packages from a copy of the tracked files (what a clean
# checkout would build) and puts the .deb, .changes and .buildinfo files into
# OUTPUT_DIR. Further arguments go to dpkg-buildpackage, e.g. "-a mips64el -d"
# for the cross build (see docs/packaging.md).
#
#   scripts/build-packages.sh OUTPUT_DIR [DPKG_BUILDPACKAGE_ARGUMENT...]
#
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
git -C "$root" ls-files -z | (cd "$root" && xargs -0 cp --parents -t "$src")
(cd "$src" && dpkg-buildpackage -us -uc -b "$@" >"$work/build.log" 2>&1) || {
    tail -n 40 "$work/build.log"
    exit 1
}
cp "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$out/"
