#!/bin/bash
# Copies the files a clean checkout holds into DIR: the tracked files of a git
# checkout, or, outside one (a copy made by this script), every file but
# build directories.
#
#   scripts/tracked-files.sh DIR
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
dest=$1
mkdir -p "$dest"
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$root" ls-files -z
else
    (cd "$root" && find . \( -path './build' -o -path './build-*' -o -name .git \) -prune -o \
        \! -type d -print0)
fi | (cd "$root" && xargs -0 -r cp --parents -t "$dest")
