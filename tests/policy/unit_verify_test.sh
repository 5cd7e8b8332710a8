#!/bin/bash
# `systemd-analyze verify` on the configured systemd unit. Only ExecStart is
# pointed at the built program (the installed path need not exist here); the
# man page named by Documentation= is looked up in the source tree.
#
#   unit_verify_test.sh UNIT_FILE SERVICE_BINARY MAN_PAGE
set -euo pipefail

unit=$1
service=$2
man_page=$3

if ! command -v systemd-analyze >/dev/null; then
    echo "SKIP: systemd-analyze is not installed"
    exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vfp-unit-XXXXXX")
trap 'rm -rf "$work"' EXIT
section=${man_page##*.}
mkdir -p "$work/man/man$section"
cp "$man_page" "$work/man/man$section/"
grep -q '^ExecStart=/' "$unit" || { echo "FAIL: no absolute ExecStart in $unit"; exit 1; }
name=$(basename "$unit")
sed "s|^ExecStart=.*|ExecStart=$service|" "$unit" >"$work/$name"

# Unknown keys and other mistakes are only warnings: any output fails too.
status=0
MANPATH="$work/man" systemd-analyze verify "$work/$name" \
    >"$work/output" 2>&1 || status=$?
if grep -q 'System has not been booted with systemd\|Failed to connect to bus\|Failed to initialize manager' "$work/output"; then
    echo "SKIP: systemd-analyze cannot run here: $(head -n1 "$work/output")"
    exit 77
fi
if [ "$status" -ne 0 ] || [ -s "$work/output" ]; then
    echo "FAIL: systemd-analyze verify (status $status):"
    cat "$work/output"
    exit 1
fi
echo "PASS"
