#!/bin/bash
# The installed bus policy on a bus that otherwise lets everyone do anything:
# whatever a non-root user is refused, the policy file refused. Checks that
# only root owns the name and is served, and that the commented verify-only
# role, once uncommented, serves its group the verifying methods, the
# properties and the signals, and refuses it every other method.
#
#   bus_policy_test.sh POLICY_FILE SERVICE_BINARY CTL_BINARY NAMESPACE_LAUNCHER
set -euo pipefail

policy=$1
service=$2
ctl=$3
launcher=$4
other_uid=65534 # nobody
other_gid=65534 # nogroup, nobody's primary group

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: needs root (runs clients under another uid, the service in a mount namespace)"
    exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vfp-policy-XXXXXX")
chmod 755 "$work" # the other uid connects to the bus socket in here
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

as_other() {
    setpriv --reuid=$other_uid --regid=$other_gid --clear-groups -- "$@"
}

as_daemon() { # uid and gid 1, not in nogroup
    setpriv --reuid=1 --regid=1 --clear-groups -- "$@"
}

# Starts a bus whose config includes POLICY after a permissive default;
# sets DBUS_SYSTEM_BUS_ADDRESS.
start_bus() {
    local name=$1 policy_file=$2
    cat >"$work/$name.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/$name.socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
  <include>$policy_file</include>
</busconfig>
CONF
    dbus-daemon --config-file="$work/$name.conf" --nofork --nopidfile --print-address=3 \
        3>"$work/$name.address" 2>"$work/$name.log" &
    pids+=($!)
    for _ in $(seq 200); do
        [ -s "$work/$name.address" ] && break
        sleep 0.05
    done
    [ -s "$work/$name.address" ] || fail "dbus-daemon did not start: $(cat "$work/$name.log")"
    DBUS_SYSTEM_BUS_ADDRESS=$(head -n1 "$work/$name.address")
    export DBUS_SYSTEM_BUS_ADDRESS
}

name_owned() {
    dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:com.nimbra.test.VFingerprint |
        grep -q 'boolean true'
}

# Runs the service in a private mount namespace (its mode directory lives
# under /usr/share), as root or, with a prefix command, as another user.
start_service() {
    local name=$1
    shift
    mkdir -p "$work/$name-modes"
    chmod 777 "$work/$name-modes"
    "$launcher" "$work/$name-ns" "$work/$name-modes" /usr/share/nimbra-authentication/modes \
        "$@" "$service" 2>"$work/$name.log" &
    pids+=($!)
}

wait_for_log() {
    local file=$1 text=$2
    for _ in $(seq 200); do
        grep -qF "$text" "$file" && return 0
        sleep 0.05
    done
    return 1
}

wait_for_owner() {
    for _ in $(seq 200); do
        name_owned && return 0
        sleep 0.05
    done
    return 1
}

expect_exit() {
    local want=$1
    shift
    local got=0
    "$@" >"$work/out" 2>"$work/err" || got=$?
    [ "$got" -eq "$want" ] || fail "'$*' exited $got, not $want: $(cat "$work/out" "$work/err")"
}

echo "== only root may own the name"
start_bus main "$policy"
start_service other-service setpriv --reuid=$other_uid --regid=$other_gid --clear-groups --
wait_for_log "$work/other-service.log" "dbus service already registered!" ||
    fail "the service under uid $other_uid did not report the refused name"
name_owned && fail "uid $other_uid owns the name"
start_service root-service
wait_for_owner || fail "root's service did not get the name: $(cat "$work/root-service.log")"

echo "== root is served"
expect_exit 0 "$ctl" status
grep -q 'Name: *tavik_k47_dongle' "$work/out" || fail "root's status lacks the name: $(cat "$work/out")"
expect_exit 0 "$ctl" list u1

echo "== another uid is refused methods and properties"
expect_exit 6 as_other "$ctl" status
grep -q 'bus policy denies access' "$work/err" || fail "no access-denied message: $(cat "$work/err")"
expect_exit 6 as_other "$ctl" list u1
if as_other dbus-send --system --print-reply --dest=com.nimbra.test.VFingerprint \
    /com/nimbra/test/VFingerprint org.freedesktop.DBus.Introspectable.Introspect \
    >"$work/out" 2>&1; then
    fail "uid $other_uid could introspect the service"
fi
grep -q 'AccessDenied' "$work/out" || fail "introspection failed otherwise: $(cat "$work/out")"

echo "== the verify-only role, uncommented, serves its group what verifying needs"
sed -e 's/group="fingerprint"/group="nogroup"/' -e '/^  <!--$/d' -e '/^  -->$/d' \
    "$policy" >"$work/group-policy.conf"
grep -q '<policy group="nogroup">' "$work/group-policy.conf" || fail "no group example found"
start_bus group "$work/group-policy.conf"
start_service group-service
wait_for_owner || fail "the service did not get the name: $(cat "$work/group-service.log")"

member_call() { # METHOD [ARG...] as a member of the group
    local method=$1
    shift
    as_other dbus-send --system --print-reply --dest=com.nimbra.test.VFingerprint \
        /com/nimbra/test/VFingerprint "$method" "$@"
}

expect_served() {
    member_call "$@" >"$work/out" 2>&1 || fail "a member was refused $1: $(cat "$work/out")"
}

expect_refused() {
    if member_call "$@" >"$work/out" 2>&1; then
        fail "a member was served $1"
    fi
    grep -q 'AccessDenied' "$work/out" || fail "$1 failed otherwise: $(cat "$work/out")"
}

iface=com.nimbra.test.VFingerprint
expect_served $iface.Claim string:u1 boolean:true
expect_served $iface.ListFingers string:u1
expect_served $iface.StopVerify
expect_served org.freedesktop.DBus.Properties.Get string:$iface string:Name
expect_served org.freedesktop.DBus.Properties.GetAll string:$iface
expect_exit 0 as_other "$ctl" status
# No dongle here: the answer to Verify is the VerifyStatus "no dongle"
# signal, which only arrives when the member may receive signals. A member
# claims and verifies only its own id (login name or uid); for another user's
# id the service refuses the claim and starts no verification, so the tool
# hears nothing and times out.
expect_exit 4 as_other "$ctl" --timeout 20 verify "$(id -nu $other_uid)"
expect_exit 4 as_other "$ctl" --timeout 20 verify $other_uid
expect_exit 5 as_other "$ctl" --timeout 2 verify u1
grep -q "Claim() refused: uid=$other_uid may claim only itself. id=u1 " "$work/group-service.log" ||
    fail "the refused claim was not logged: $(cat "$work/group-service.log")"

expect_refused $iface.Enroll string:u1 string:f1
expect_refused $iface.StopEnroll
expect_refused $iface.DeleteFinger string:u1 string:f1
expect_refused $iface.DeleteAllFingers string:u1
expect_refused $iface.RenameFinger string:u1 string:f1 string:f2
expect_refused $iface.addFingerSlot string:u1 string:f1
expect_refused $iface.SendMessage int32:1 int32:0 string:

echo "== members may take the PAM module's turn, others may not"
turn_request() {
    "$@" dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.RequestName string:com.nimbra.test.VFingerprint.PamTurn uint32:0
}
turn_request as_other >"$work/out" 2>&1 || fail "a member may not take the turn: $(cat "$work/out")"
grep -q 'uint32 1' "$work/out" || fail "a member did not get the turn: $(cat "$work/out")"
if turn_request as_daemon >"$work/out" 2>&1; then
    fail "uid 1 outside the group may take the turn"
fi
grep -q 'AccessDenied' "$work/out" || fail "the turn failed otherwise: $(cat "$work/out")"

echo "== a user outside the group is refused"
expect_exit 6 as_daemon "$ctl" status

echo "PASS"
