#!/bin/bash
# Builds vfingerprint-service and starts it on a private system-like bus
# against the simulated dongle (holding one enrolled finger), in a private
# mount namespace so the host's /usr/share stays untouched; then shows what a
# client sees: the interface, the properties and a finger list.
#
#   VFP_BUILD_DIR  build directory (default: build)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VFP_BUILD_DIR:-$root/build}

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug >/dev/null
targets=(vfingerprint-service)
if [ -d "$root/tools/dongle-sim" ]; then
    targets+=(dongle-sim-run)
fi
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

work=$(mktemp -d "${TMPDIR:-/tmp}/vfp-demo-XXXXXX")
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

# The private bus; its address is printed once it listens.
dbus-daemon --config-file="$root/tests/e2e/system-bus-test.conf" \
    --address="unix:path=$work/bus" --nofork --nopidfile --print-address=3 \
    3>"$work/address" 2>"$work/dbus-daemon.log" &
pids+=($!)
for _ in $(seq 100); do
    [ -s "$work/address" ] && break
    sleep 0.05
done
DBUS_SYSTEM_BUS_ADDRESS=$(head -n1 "$work/address")
export DBUS_SYSTEM_BUS_ADDRESS
echo "private bus: $DBUS_SYSTEM_BUS_ADDRESS"

mkdir -p "$work/modes/VFingerPrint"
printf 'thumb' >"$work/modes/VFingerPrint/demo"
service=("$root/tests/e2e/run-in-namespace.sh" "$work/ns" "$work/modes"
    /usr/share/nimbra-authentication/modes "$build/service/vfingerprint-service")
sim="$build/tools/dongle-sim/dongle-sim-run"
if [ -x "$sim" ]; then
    echo "simulated dongle: one template, 0:thumb"
    "$sim" --control "$work/dongle-control" --template 0:thumb -- "${service[@]}" \
        2>"$work/service.log" &
else
    echo "no simulated dongle built: the service runs without a dongle"
    "${service[@]}" 2>"$work/service.log" &
fi
pids+=($!)

call() {
    dbus-send --system --print-reply --dest=com.nimbra.test.VFingerprint \
        /com/nimbra/test/VFingerprint "$@"
}
for _ in $(seq 200); do
    if dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:com.nimbra.test.VFingerprint 2>/dev/null |
        grep -q 'boolean true'; then
        break
    fi
    sleep 0.05
done

echo
echo "== interface"
call org.freedesktop.DBus.Introspectable.Introspect |
    sed -n '/<interface name="com.nimbra.test.VFingerprint">/,/<\/interface>/p'
echo "== properties"
call org.freedesktop.DBus.Properties.GetAll string:com.nimbra.test.VFingerprint
echo "== ListFingers(\"demo\")"
call com.nimbra.test.VFingerprint.ListFingers string:demo
echo "== service log"
cat "$work/service.log"
