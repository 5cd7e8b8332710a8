#!/bin/sh
# The installed package's part of scripts/package-test.sh, run as root inside
# the throwaway copy of the system that script prepares: installs the
# package, checks where its files went, runs end-to-end tests against the
# installed program on a private bus with the installed bus policy, then
# removes and purges the package and checks that nothing is left.
#
#   package-installed-test.sh DEB BUS_CONFIG TEST_BUILD_DIR TEST_REGEX
set -eu

deb=$1
bus_config=$2
build=$3
tests=$4
service=/usr/libexec/vfingerprint-service
policy=/usr/share/dbus-1/system.d/com.nimbra.test.VFingerprint.conf
activation=/usr/share/dbus-1/system-services/com.nimbra.test.VFingerprint.service
unit=/lib/systemd/system/vfingerprint-service.service

cd /
export DEBIAN_FRONTEND=noninteractive
apt-get install -y "$deb" >/dev/null
test -x "$service"
test -f "$policy"
grep -q "^Exec=$service\$" "$activation"
grep -q "^ExecStart=$service\$" "$unit"
vfingerprint-ctl --version

echo "-- the installed program on a private bus with the installed bus policy"
grep -qF "<include>$policy</include>" "$bus_config"
VFP_SERVICE_BINARY=$service VFP_TEST_BUS_CONFIG=$bus_config \
    ctest --test-dir "$build" -L e2e -R "$tests" -j4 --output-on-failure

# The PAM module package: once it is built, install it here too and give the
# installed module one pamtester pass against the installed service.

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
