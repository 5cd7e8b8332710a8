#!/bin/bash
# Profiles a service binary while a verification waits for a finger: the
# service runs under callgrind on a private bus against the simulated dongle
# (as the end-to-end tests run it), a client claims an id and starts a
# verification with nothing on the sensor, and only the window of touch polls
# that follows is counted (counters zeroed when the worker polls, dumped when
# the window ends), so start-up, the stop and the exit stay out of the
# figures. The simulated dongle's trace of the commands it received gives the
# number of touch polls in the window, so every figure can be taken per poll.
#
#   bench/profile-poll.sh SERVICE_BINARY OUTPUT_DIR [--journal]
#
#   --journal   the service's standard error (OUTPUT_DIR/service.log) looks
#               like the journal: JOURNAL_STREAM names that file's device and
#               inode, as systemd sets it for a unit
#
#   VFP_BUILD_DIR         build with the simulator and the client (default:
#                         build); only those targets are needed: cmake
#                         --build DIR --target dongle-sim-run vfingerprint-ctl
#   VFP_PROFILE_SECONDS   length of the window (default 20)
#
# OUTPUT_DIR gets callgrind.out (the window), callgrind.out.rest (start-up
# and the end, for reference), self.txt (self cost of every function),
# top-inclusive.txt (callgrind_annotate --inclusive=yes), per-poll.txt
# (instructions per poll: in all, by object, the top functions self and
# inclusive; log lines and bytes written in the window), service.log,
# dongle.log (the simulator's trace with the window's marks) and
# valgrind.log. Needs root (the service runs in a
# private mount namespace) and valgrind. OUTPUT_DIR must not lie under
# /usr/share or /var/lib, which the namespace overlays.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VFP_BUILD_DIR:-$root/build}
seconds=${VFP_PROFILE_SECONDS:-20}
service_name=com.nimbra.test.VFingerprint
touch_poll=0x75

usage() {
    sed -n '11,28s/^# \{0,1\}//p' "$0" >&2
    exit 2
}

journal=0
args=()
for arg in "$@"; do
    case $arg in
    --journal) journal=1 ;;
    -h | --help) usage ;;
    -*) usage ;;
    *) args+=("$arg") ;;
    esac
done
[ ${#args[@]} -eq 2 ] || usage
service_bin=$(realpath "${args[0]}")
mkdir -p "${args[1]}"
out=$(realpath "${args[1]}")
sim_bin=$build/tools/dongle-sim/dongle-sim-run
ctl_bin=$build/tools/vfingerprint-ctl/vfingerprint-ctl

fail() {
    echo "profile-poll: $*" >&2
    exit 1
}
[ "$(id -u)" -eq 0 ] || fail "needs root (a private mount namespace)"
[ -x "$service_bin" ] || fail "no service binary $service_bin"
for tool in "$sim_bin" "$ctl_bin"; do
    [ -x "$tool" ] || fail "no $tool (cmake --build $build --target dongle-sim-run vfingerprint-ctl)"
done
command -v valgrind >/dev/null || fail "needs valgrind"
case $out/ in
/usr/share/* | /var/lib/*) fail "OUTPUT_DIR under /usr/share or /var/lib lands in the namespace's overlay" ;;
esac

work=$(mktemp -d "${TMPDIR:-/tmp}/vfp-profile-XXXXXX")
pids=()
cleanup() {
    local status=$?
    trap - EXIT INT TERM
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[i]}" 2>/dev/null || true
        wait "${pids[i]}" 2>/dev/null || true
    done
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits up to $1 tenths of a second for the command after it to succeed.
await() {
    local tenths=$1
    shift
    for ((t = 0; t < tenths; t++)); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

# The bus: private, with the service's own policy (root may own and call it).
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
pids+=("$!")
await 100 test -s "$work/address" || fail "the bus did not start"
DBUS_SYSTEM_BUS_ADDRESS=$(head -n1 "$work/address")
export DBUS_SYSTEM_BUS_ADDRESS

served() {
    dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:$service_name 2>/dev/null | grep -q 'boolean true'
}

polling() { # the dongle received a few touch polls
    [ "$(grep -c "^dongle: $touch_poll " "$out/dongle.log")" -ge 3 ]
}

# The service: its standard error a file; with --journal that file is named
# by JOURNAL_STREAM. Nothing else the caller's environment holds decides it.
unset JOURNAL_STREAM VFINGERPRINT_LOG_ALL
rm -f "$out"/callgrind.out* "$out"/*.txt "$out/service.log" "$out/dongle.log" "$out/valgrind.log"
: >"$out/service.log"
if [ $journal -eq 1 ]; then
    JOURNAL_STREAM=$(stat -c '%d:%i' "$out/service.log")
    export JOURNAL_STREAM
fi
# The dongle holds one template, so the verification waits for a touch.
# The simulator preloads umockdev into what it starts; valgrind hands the
# preload on to the program it runs.
mkdir -p "$work/modes"
"$sim_bin" --verbose --control "$work/dongle" --template 1:kept --  \
    "$root/tests/e2e/run-in-namespace.sh" "$work/ns" "$work/modes" \
    /usr/share/nimbra-authentication/modes \
    valgrind --tool=callgrind --log-file="$out/valgrind.log" \
    --callgrind-out-file="$out/callgrind.out" "$service_bin" \
    >"$out/dongle.log" 2>"$out/service.log" &
sim_pid=$!
pids+=("$sim_pid")
await 1200 served || fail "the service did not take its name (see $out/valgrind.log)"
# The namespace launcher execs valgrind in the simulator's child.
profiled=$(pgrep -P "$sim_pid")
unset JOURNAL_STREAM

dongle() {
    echo "$*" >"$work/dongle"
}

# The client: Claim and Verify, then it waits on the bus for the outcome
# (the service stops a verification whose clients all left); interrupted, it
# sends StopVerify and ends.
"$ctl_bin" --timeout 3600 verify profile >"$work/ctl.log" 2>&1 &
ctl_pid=$!
pids+=("$ctl_pid")
await 1200 polling || fail "the verification does not poll"

callgrind_control --zero "$profiled" >/dev/null 2>&1
dongle mark window-begins
lines_before=$(wc -l <"$out/service.log")
bytes_before=$(wc -c <"$out/service.log")
sleep "$seconds"
callgrind_control --dump=window "$profiled" >/dev/null 2>&1
dongle mark window-ends
lines_after=$(wc -l <"$out/service.log")
bytes_after=$(wc -c <"$out/service.log")
kill -INT "$ctl_pid"
wait "$ctl_pid" || true
pids=("${pids[@]:0:2}")
grep -q "stopped" "$work/ctl.log" || fail "the client did not stop the verification: $(cat "$work/ctl.log")"
kill -TERM "$profiled"
wait "$sim_pid" || true
pids=("${pids[0]}") # the bus is left

# The dump on request is callgrind.out.1 (the window); the one at exit,
# callgrind.out, holds what came after it.
[ -f "$out/callgrind.out.1" ] || fail "no dump of the window (see $out/valgrind.log)"
mv "$out/callgrind.out" "$out/callgrind.out.rest"
mv "$out/callgrind.out.1" "$out/callgrind.out"

window_polls=$(sed -n '/^mark window-begins/,/^mark window-ends/p' "$out/dongle.log" |
    grep -c "^dongle: $touch_poll ")
[ "$window_polls" -gt 0 ] || fail "no touch poll in the window"

# Self cost per function, "file:function [object]" as callgrind_annotate
# names it. Computed here: callgrind_annotate 3.19 shows the frames that were
# on the stack when the window was dumped (clone, start_thread, the thread
# entry) with the whole window as their self cost.
self_costs() {
    awk '
        # name compression: "(id) name" defines, "(id)" refers
        function named(kind, value,    id, rest) {
            if (value !~ /^\([0-9]+\)/) return value
            match(value, /^\([0-9]+\)/)
            id = kind substr(value, 1, RLENGTH)
            rest = substr(value, RLENGTH + 1); sub(/^ /, "", rest)
            if (rest != "") names[id] = rest
            return names[id]
        }
        /^ob=/ { ob = named("ob", substr($0, 4)); next }
        /^fl=/ { fl = named("fl", substr($0, 4)); next }
        /^f[ie]=/ { named("fl", substr($0, 4)); next }
        /^fn=/ { fn = fl ":" named("fn", substr($0, 4)) " [" ob "]"; next }
        /^cob=/ { named("ob", substr($0, 5)); next }
        /^cf[il]=/ { named("fl", substr($0, 5)); next }
        /^cfn=/ { named("fn", substr($0, 5)); next }
        /^calls=/ { call = 1; next }
        /^([0-9]|\+|-|\*)/ { if (call) call = 0; else self[fn] += $2; next }
        END { for (f in self) if (self[f] > 0) printf "%d %s\n", self[f], f }
    ' "$out/callgrind.out" | sort -rn
}
self_costs >"$out/self.txt"
callgrind_annotate --threshold=99 --inclusive=yes "$out/callgrind.out" >"$out/top-inclusive.txt"

{
    echo "window: $seconds s, $window_polls touch polls ($(basename "$service_bin")," \
        "$([ $journal -eq 1 ] && echo "standard error the journal" || echo "standard error a file"))"
    echo "service log in the window: $((lines_after - lines_before)) lines," \
        "$((bytes_after - bytes_before)) bytes"
    awk -v polls="$window_polls" '
        /^summary:/ { printf "instructions in the window: %d, per poll: %.0f\n", $2, $2 / polls }
    ' "$out/callgrind.out"
    echo
    echo "by object (self Ir per poll, share):"
    awk -v polls="$window_polls" '
        { total += $1; obj = $NF; gsub(/[][]/, "", obj); by[obj] += $1 }
        END { for (o in by) printf "%10.0f  %5.1f %%  %s\n", by[o] / polls, 100 * by[o] / total, o }
    ' "$out/self.txt" | sort -rn
    echo
    echo "top functions, self (Ir per poll, share, file:function [object]):"
    awk -v polls="$window_polls" '
        { ir[NR] = $1; line = $0; sub(/^[0-9]+ /, "", line); what[NR] = line; total += $1 }
        END { for (i = 1; i <= 25 && i <= NR; i++)
                  printf "%10.0f  %5.1f %%  %s\n", ir[i] / polls, 100 * ir[i] / total, what[i] }
    ' "$out/self.txt"
    echo
    echo "top functions, inclusive (Ir per poll, share, file:function [object]):"
    awk -v polls="$window_polls" '
        /^-+$/ { dashes++; next }
        /PROGRAM TOTALS/ { t = $1; gsub(",", "", t); total = t; next }
        dashes >= 5 && $1 ~ /^[0-9,]+$/ && shown < 25 {
            ir = $1; gsub(",", "", ir)
            line = $0; sub(/^ *[0-9,]+ +(\([^)]*\) +)?/, "", line)
            printf "%10.0f  %5.1f %%  %s\n", ir / polls, 100 * ir / total, line
            shown++
        }
        dashes >= 7 { exit }
    ' "$out/top-inclusive.txt"
} >"$out/per-poll.txt"
cat "$out/per-poll.txt"
