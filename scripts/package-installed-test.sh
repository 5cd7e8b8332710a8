#!/bin/sh
# The installed package's part of scripts/package-test.sh, run as root inside
# the throwaway copy of the system that script prepares: installs the
# packages, checks where their files went, runs end-to-end tests against the
# installed programs on a private bus with the installed bus policies,
# installs the fprint bridge beside Debian's fprintd in both orders, then
# removes and purges the packages and checks that nothing is left.
#
#   package-installed-test.sh DEB BUS_CONFIG TEST_BUILD_DIR TEST_REGEX PAM_DEB PAM_TEST_REGEX \
#       BRIDGE_DEB BRIDGE_BUS_CONFIG BRIDGE_TEST_REGEX FPRINTD_DEB_DIR
set -eu

deb=$1
bus_config=$2
build=$3
tests=$4
pam_deb=$5
pam_tests=$6
bridge_deb=$7
bridge_bus_config=$8
bridge_tests=$9
fprintd_debs=${10}
service=/usr/libexec/vfingerprint-service
policy=/usr/share/dbus-1/system.d/com.nimbra.test.VFingerprint.conf
activation=/usr/share/dbus-1/system-services/com.nimbra.test.VFingerprint.service
unit=/lib/systemd/system/vfingerprint-service.service

cd /
export DEBIAN_FRONTEND=noninteractive
apt-get install -y "$deb" >/dev/null
test -x "$service"
test -f "$policy"
# The unit's sandbox binds it writable only if it is there when it starts.
test -d /usr/share/nimbra-authentication
grep -q "^Exec=$service\$" "$activation"
grep -q "^ExecStart=$service\$" "$unit"
vfingerprint-ctl --version

echo "-- the installed program on a private bus with the installed bus policy"
grep -qF "<include>$policy</include>" "$bus_config"
VFP_SERVICE_BINARY=$service VFP_TEST_BUS_CONFIG=$bus_config \
    ctest --no-tests=error --test-dir "$build" -L e2e -R "$tests" -j4 --output-on-failure

echo "-- the installed PAM module passes an enrolled finger"
apt-get install -y "$pam_deb" >/dev/null
module=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/security/pam_vfingerprint.so
test -f "$module"
test -f /usr/share/pam-configs/vfingerprint
if grep -q pam_vfingerprint /etc/pam.d/common-auth; then
    echo "FAIL: the PAM profile is enabled by installing the package"
    exit 1
fi
VFP_SERVICE_BINARY=$service VFP_PAM_MODULE=$module VFP_TEST_BUS_CONFIG=$bus_config \
    ctest --no-tests=error --test-dir "$build" -L pam -R "$pam_tests" --output-on-failure
pam-auth-update --enable vfingerprint
grep -q pam_vfingerprint /etc/pam.d/common-auth
dpkg -P libpam-vfingerprint >/dev/null
if [ -e "$module" ] || grep -q pam_vfingerprint /etc/pam.d/common-auth; then
    echo "FAIL: the PAM module or its line in common-auth is left after the purge"
    exit 1
fi

# The bridge beside Debian's fprintd, which ships an activation file and
# polkit actions of the same names.
bridge=/usr/libexec/vfingerprint-fprint-bridge
fprint_activation=/usr/share/dbus-1/system-services/net.reactivated.Fprint.service
fprint_actions=/usr/share/polkit-1/actions/net.reactivated.fprint.device.policy
fprintd_exec='^Exec=/usr/libexec/fprintd$'
diverted_by_bridge() { # FILE
    [ "$(dpkg-divert --listpackage "$1")" = vfingerprint-fprint-bridge ]
}
undiverted() { # FILE...
    for f in "$@"; do
        if [ -n "$(dpkg-divert --listpackage "$f")" ]; then
            echo "FAIL: $f is still diverted"
            exit 1
        fi
    done
}
bridge_serves() { # the bus starts the bridge, with its polkit actions
    grep -q "^Exec=$bridge\$" "$fprint_activation" &&
        grep -q '<vendor>vfingerprint-service</vendor>' "$fprint_actions"
}

echo "-- the bridge installed after fprintd, removed before it"
dpkg-query -W fprintd libpam-fprintd >/dev/null
apt-get install -y "$bridge_deb" >/dev/null
test -x "$bridge"
grep -q "^ExecStart=$bridge\$" /lib/systemd/system/vfingerprint-fprint-bridge.service
bridge_serves
diverted_by_bridge "$fprint_activation"
diverted_by_bridge "$fprint_actions"
grep -q "$fprintd_exec" "$fprint_activation.fprintd"
test -f "$fprint_actions.fprintd"
echo "-- fprintd's tools and pam_fprintd against the installed bridge"
grep -qF "<include>/usr/share/dbus-1/system.d/vfingerprint-fprint-bridge.conf</include>" \
    "$bridge_bus_config"
VFP_SERVICE_BINARY=$service VFP_BRIDGE_BINARY=$bridge VFP_BRIDGE_TEST_BUS_CONFIG=$bridge_bus_config \
    VFP_BRIDGE_POLKIT_ACTIONS=$fprint_actions \
    ctest --no-tests=error --test-dir "$build" -L bridge -R "$bridge_tests" -j4 --output-on-failure
dpkg -r vfingerprint-fprint-bridge >/dev/null
grep -q "$fprintd_exec" "$fprint_activation"
test ! -e "$fprint_activation.fprintd"
test ! -e "$fprint_actions.fprintd"
undiverted "$fprint_activation" "$fprint_actions"
dpkg --verify fprintd

echo "-- the bridge installed before fprintd, fprintd removed before it"
dpkg -r libpam-fprintd fprintd >/dev/null
test ! -e "$fprint_activation"
apt-get install -y "$bridge_deb" >/dev/null
bridge_serves
dpkg -i "$fprintd_debs"/fprintd_*.deb "$fprintd_debs"/libpam-fprintd_*.deb >/dev/null
bridge_serves
grep -q "$fprintd_exec" "$fprint_activation.fprintd"
dpkg -r libpam-fprintd fprintd >/dev/null
bridge_serves
test ! -e "$fprint_activation.fprintd"
dpkg -P vfingerprint-fprint-bridge >/dev/null
undiverted "$fprint_activation" "$fprint_actions"
for f in "$bridge" "$fprint_activation" "$fprint_actions" \
    /usr/share/dbus-1/system.d/vfingerprint-fprint-bridge.conf \
    /lib/systemd/system/vfingerprint-fprint-bridge.service; do
    if [ -e "$f" ]; then
        echo "FAIL: $f is left after the purge"
        exit 1
    fi
done

dpkg -r vfingerprint-service >/dev/null
test ! -e /usr/bin/vfingerprint-ctl
# Purging takes the state directory (unfinished change records) with it.
mkdir -p /var/lib/vfingerprint-service
touch /var/lib/vfingerprint-service/intent.1
dpkg -P vfingerprint-service >/dev/null
if [ -e /var/lib/vfingerprint-service ]; then
    echo "FAIL: /var/lib/vfingerprint-service is left after the purge"
    exit 1
fi
if dpkg -L vfingerprint-service >/dev/null 2>&1; then
    echo "FAIL: vfingerprint-service is still known to dpkg after the purge"
    exit 1
fi
for f in "$service" "$unit" "$policy" "$activation"; do
    if [ -e "$f" ]; then
        echo "FAIL: $f is left after the purge"
        exit 1
    fi
done
