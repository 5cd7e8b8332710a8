#!/bin/bash
# A walk through vfingerprint-service with vfingerprint-ctl, on a simulated
# dongle and a private bus, so nothing on this machine changes: installs what
# is missing (Debian 12), builds, starts a private system-like bus that
# applies the service's own bus policy, the simulated dongle, and the real
# service in a private mount namespace (its directory under /usr/share is a
# temporary one); then status, enrolling a finger, listing, verifying the
# right finger and a stranger's, renaming and deleting; and at the end
# logging in through the PAM module (pamtester on a private PAM service, in a
# private namespace with a user of its own): the enrolled finger passes, a
# stranger's falls through to the password. Everything it started is stopped
# again, also on Ctrl-C.
#
#   scripts/demo.sh [--interactive]
#
#   --interactive  you place and lift the simulated finger with the Enter key
#                  (the PAM steps at the end stay scripted)
#   VFP_BUILD_DIR  build directory (default: build)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VFP_BUILD_DIR:-$root/build}
interactive=0
user_id=alice
finger=right-thumb

usage() {
    sed -n '2,18s/^# \{0,1\}//p' "$0"
}

for arg in "$@"; do
    case $arg in
    -i | --interactive) interactive=1 ;;
    -h | --help)
        usage
        exit 0
        ;;
    *)
        usage >&2
        exit 2
        ;;
    esac
done

# The service's directory is swapped in a private mount namespace: root only.
if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null; then
        exec sudo VFP_BUILD_DIR="$build" "$0" "$@"
    fi
    echo "demo: needs root (for a private mount namespace) and there is no sudo" >&2
    exit 1
fi

bold=
plain=
if [ -t 1 ]; then
    bold=$(tput bold 2>/dev/null || true)
    plain=$(tput sgr0 2>/dev/null || true)
fi
step_no=0
step() {
    step_no=$((step_no + 1))
    printf '\n%s== %d. %s%s\n' "$bold" "$step_no" "$1" "$plain"
    shift
    for line in "$@"; do
        printf '   %s\n' "$line"
    done
}

step "Installing the Debian packages that are missing"
"$root/scripts/install-deps.sh"

step "Building the service, the client, the PAM module and the dongle simulator" "in $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" -j"$(nproc)" --target vfingerprint-service vfingerprint-ctl dongle-sim-run \
    pam_vfingerprint
ctl_bin=$build/tools/vfingerprint-ctl/vfingerprint-ctl
pam_module=$build/pam/pam_vfingerprint.so
sim_bin=$build/tools/dongle-sim/dongle-sim-run
service_bin=$build/service/vfingerprint-service

work=$(mktemp -d "${TMPDIR:-/tmp}/vfp-demo-XXXXXX")
pids=()
cleanup() {
    local status=$?
    trap - EXIT INT TERM
    # Newest first: the service (through the simulator) before its bus.
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[i]}" 2>/dev/null || true
        wait "${pids[i]}" 2>/dev/null || true
    done
    rm -rf "$work"
    echo
    echo "demo: stopped the service, the simulated dongle and the bus; removed $work"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step "Starting a private system bus" \
    "It applies the service's policy file: only root may own the name and use it."
cat >"$work/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
  <include>$root/data/com.nimbra.test.VFingerprint.conf</include>
</busconfig>
EOF
dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile --print-address=3 \
    3>"$work/address" 2>"$work/dbus-daemon.log" &
pids+=($!)
for _ in $(seq 200); do
    [ -s "$work/address" ] && break
    sleep 0.05
done
DBUS_SYSTEM_BUS_ADDRESS=$(head -n1 "$work/address")
export DBUS_SYSTEM_BUS_ADDRESS
echo "   DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SYSTEM_BUS_ADDRESS"

step "Starting the simulated dongle and the real service on it" \
    "The dongle asks for 8 touches per finger; the service's log goes to $work/service.log."
mkdir -p "$work/modes"
"$sim_bin" --control "$work/dongle" --touches 8 -- \
    "$root/tests/e2e/run-in-namespace.sh" "$work/ns" "$work/modes" \
    /usr/share/nimbra-authentication/modes "$service_bin" 2>"$work/service.log" &
pids+=($!)
started=0
for _ in $(seq 200); do
    if "$ctl_bin" status >/dev/null 2>&1 && [ -p "$work/dongle" ]; then
        started=1
        break
    fi
    sleep 0.05
done
if [ $started -eq 0 ]; then
    echo "demo: the service did not come up; its log:" >&2
    cat "$work/service.log" >&2
    exit 1
fi

# Script commands for the simulated dongle.
dongle() {
    echo "$*" >"$work/dongle"
}

failures=0
# Shows and runs one client command; false when it ends otherwise than
# expected.
run_ctl() {
    local expected=$1
    shift
    printf '%s$ vfingerprint-ctl %s%s\n' "$bold" "$*" "$plain"
    local status=0
    "$ctl_bin" "$@" || status=$?
    if [ "$status" -ne "$expected" ] && [ "$status" -ne 130 ]; then
        echo "   (unexpected: exit status $status, not $expected)"
        return 1
    fi
}

ctl() {
    run_ctl "$@" || failures=$((failures + 1))
}

# Interactive: Enter puts the finger on the sensor; with "toggle" Enter again
# lifts it (enrolling wants touch after touch), with "hold" it stays until
# the client in the background has ended.
finger_by_hand() {
    local name=$1 pid=$2 mode=$3 on=0
    while read -r -t 0.01 _; do :; done # forget keys pressed before this step
    if [ "$mode" = toggle ]; then
        echo "   [Enter: put the finger on the sensor / lift it]"
    else
        echo "   [Enter: put the finger on the sensor]"
    fi
    while kill -0 "$pid" 2>/dev/null; do
        read -r -t 0.5 _ || continue
        if [ $on -eq 0 ]; then
            dongle put "$name"
            on=1
        elif [ "$mode" = toggle ]; then
            dongle lift
            on=0
        fi
    done
    dongle lift
}

# Runs a client command while a person handles the finger.
ctl_by_hand() {
    local expected=$1 name=$2 mode=$3
    shift 3
    run_ctl "$expected" "$@" &
    local pid=$!
    finger_by_hand "$name" "$pid" "$mode"
    wait "$pid" || failures=$((failures + 1))
}

step "Status: is the service there, and what does it report?"
ctl 0 status

step "Listing the fingers of user \"$user_id\"" "None yet."
ctl 0 list "$user_id"

if [ $interactive -eq 1 ]; then
    step "Enrolling a finger as \"$finger\"" \
        "Put the finger on the sensor and lift it, eight times."
    ctl_by_hand 0 "" toggle enroll "$user_id" "$finger"
else
    step "Enrolling a finger as \"$finger\"" \
        "The simulated finger touches the sensor eight times; each accepted touch moves the bar."
    dongle tap 8
    ctl 0 enroll "$user_id" "$finger"
fi

step "Listing the fingers of \"$user_id\" again"
ctl 0 list "$user_id"

if [ $interactive -eq 1 ]; then
    step "Verifying with the enrolled finger" "Put it on the sensor: it should match."
    ctl_by_hand 0 "$finger" hold verify "$user_id"
    step "Verifying with a stranger's finger" "Put it on the sensor: it should not match."
    ctl_by_hand 1 "" hold verify "$user_id"
else
    step "Verifying with the enrolled finger" "It lies on the sensor: it should match."
    dongle put "$finger"
    ctl 0 verify "$user_id"
    dongle lift
    step "Verifying with a stranger's finger" \
        "The dongle tries three times and finds no match."
    dongle put
    ctl 1 verify "$user_id"
    dongle lift
fi

step "Renaming \"$finger\" to \"thumb\"" "In the user's list and on the dongle."
ctl 0 rename "$user_id" "$finger" thumb
ctl 0 list "$user_id"

step "Deleting \"thumb\"" "From the user's list and from the dongle."
ctl 0 delete "$user_id" thumb
ctl 0 list "$user_id"

# The PAM module in a machine of its own: a private mount namespace where
# /etc/pam.d, passwd, group and shadow are the demo's and the demo's bus is
# the system bus, so pamtester logs "$user_id" in without touching this
# machine's users or PAM configuration.
password=finger-or-password
password_hash='$6$vfpTestSalt0001$BujpIS4trHeovF2TvnJ.adKOInUzKGpPJDpL/8Bd5.p/VNvkJty5b8jzXougIl.W90EgY8i88ATQRuWR3cg2M0'
make_pam_machine() {
    local etc=$work/etc
    mkdir -p "$etc/pam.d"
    chmod 755 "$work" "$etc"
    printf 'root:x:0:0:root:/root:/bin/sh\n%s:x:4242:4242::/:/bin/sh\n' "$user_id" >"$etc/passwd"
    printf 'root:x:0:\n%s:x:4242:\n' "$user_id" >"$etc/group"
    printf 'root:*:19000:0:99999:7:::\n%s:%s:19000:0:99999:7:::\n' "$user_id" "$password_hash" \
        >"$etc/shadow"
    chmod 640 "$etc/shadow"
    # What pam-auth-update makes of the module's profile: a finger ends the
    # stack with success, anything else falls through to the password.
    cat >"$etc/pam.d/vfp-demo" <<EOF
auth [success=2 default=ignore] $pam_module max-tries=1 timeout=20
auth [success=1 default=ignore] pam_unix.so
auth requisite pam_deny.so
auth required pam_permit.so
EOF
    echo "# nothing for other services" >"$etc/pam.d/other"
}

pam_login() {
    local expected=$1 input=$2
    printf '%s$ pamtester vfp-demo %s authenticate%s\n' "$bold" "$user_id" "$plain"
    local status=0
    printf '%s' "$input" | "$root/tests/pam/run-pam-namespace.sh" "$work/etc" "$work/bus" - \
        pamtester vfp-demo "$user_id" authenticate || status=$?
    if [ "$status" -ne "$expected" ]; then
        echo "   (unexpected: exit status $status, not $expected)"
        failures=$((failures + 1))
    fi
}

step "Logging in with a finger: the PAM module" \
    "It looks fingers up under the login name; \"$user_id\" enrolls \"$finger\" again." \
    "The demo's PAM service: the module first, then the password (pam_unix)."
make_pam_machine
dongle tap 8
ctl 0 enroll "$user_id" "$finger"

step "Logging in with the enrolled finger" "It lies on the sensor: pamtester is let in."
dongle put "$finger"
pam_login 0 ""
dongle lift

step "Logging in with a stranger's finger" \
    "Not recognised: the password prompt follows, and the password (\"$password\") lets pamtester in."
dongle put
pam_login 0 "$password
"
dongle lift

echo
if [ $failures -eq 0 ]; then
    echo "${bold}Demo complete: every step ended as expected.${plain}"
else
    kept=${TMPDIR:-/tmp}/vfp-demo-service.log
    cp "$work/service.log" "$kept"
    echo "${bold}Demo complete, but $failures step(s) ended unexpectedly; service log: $kept${plain}"
    exit 1
fi
