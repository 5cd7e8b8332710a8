#!/bin/sh
# The installed package's part of scripts/package-test.sh, run as root inside
# the throwaway copy of the system that script prepares: installs the
# package, checks where its files went, runs end-to-end tests against the
# installed program on a private bus with the installed bus policy, then
# removes and purges the package and checks that nothing is left.
#
#   package-installed-test.sh DEB BUS_CONFIG TEST_BUILD_DIR TEST_REGEX PAM_DEB PAM_TEST_REGEX
set -eu

deb=$1
bus_config=$2
build=$3
tests=$4
pam_deb=$5
pam_tests=$6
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
