#!/bin/sh
# The module as a program loading it sees it: only the pam_sm_* functions
# exported, and nothing beyond libpam, libsystemd and libc needed (no C++
# runtime, so nothing in it can throw; no Qt, no GLib).
#
#   module_exports_test.sh MODULE
set -eu
module=$1

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

exported=$(readelf --dyn-syms -W "$module" | awk '$5 == "GLOBAL" && $7 != "UND" { print $8 }' |
    sed 's/@.*//' | sort | tr '\n' ' ')
[ "$exported" = "pam_sm_authenticate pam_sm_setcred " ] || fail "exports: $exported"

# The dynamic loader may come in too: with the stack protector, mips64el's
# __stack_chk_guard lives in ld.so.1.
needed=$(readelf -d "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' |
    grep -v -e '^ld\.so\.1$' -e '^ld-linux' | sort | tr '\n' ' ')
[ "$needed" = "libc.so.6 libpam.so.0 libsystemd.so.0 " ] || fail "needs: $needed"

echo "PASS: exports $exported; needs $needed"
