#!/bin/bash
# The packages on a booted Debian system, as a user's machine runs them. A
# minimal Debian root (debootstrap, cached in the build directory) boots with
# systemd as PID 1 in systemd-nspawn and is driven from outside with nsenter
# (scripts/container-lib.sh). The service's and the PAM module's packages are
# installed there with apt-get; the simulated dongle runs as a unit of its
# own (tests/system/vfp-dongle-sim.service) and a test-only drop-in points the
# installed, unchanged service unit at it (tests/system/simulated-dongle.conf).
# The same checks run on Debian 12 (bookworm, this host's release: the
# packages and the simulator built here) and on Debian 13 (trixie: its root
# also holds the build dependencies; a container of it builds the packages
# with Qt 6, source package included, checks them with its lintian, failing
# on errors and warnings, and builds the simulator, so that nothing built
# on this host runs in it).
# Each check boots a container of its own from the clean root:
#   activation  nothing runs after the install; the first vfingerprint-ctl
#               call starts the service through the bus and systemd, and it
#               runs as its unit says (user, capabilities, no new privileges,
#               seccomp, namespaces, a read-only system but for its own
#               directories); with the name files' tree removed it still
#               starts and makes the tree again
#   main-job    enroll, list, verify (the finger, a stranger's, another
#               user's), rename, delete: the client's result, the files and
#               the dongle after each step; the service's log in the journal
#   stop-kill   systemctl stop in an enrollment's final lift wait exits with
#               status 0 and leaves no template that no file lists; SIGKILL
#               there, and the next call starts the service again, which
#               settles the record: files and dongle agree
#   reboot      (a persistent container) an enrolled finger is still listed
#               and verifies after a power-off and a new boot; the state
#               directory keeps its mode
#   pam         pam-auth-update enables the module; su, sudo and login on a
#               pseudo-terminal accept the enrolled finger and fall back to
#               the password for a stranger's; purging the package puts
#               common-auth back as it was
#   security    systemd-analyze security: the unit's exposure stays at or
#               below the figure in docs/RELIABILITY.md; Debian's
#               fprintd.service (installed, not started) is measured beside it
#   journal     the service's log in the real journal: a verification waiting
#               20 s for a finger adds at most a handful of entries and still
#               verifies, "journalctl -p info" shows no poll and how the wait
#               ended, a dongle lost in a wait shows at priority err, and with
#               the drop-in VFINGERPRINT_LOG_ALL=1 every poll is there again
# Not run by default (scripts/bench.sh --booted runs it):
#   journal-cost  journald's and the service's CPU, the entries and bytes of
#               the unit's journal, over a 60 s wait for a finger; the figures
#               go to LOG_DIR/journal-cost.figures
#   bridge      the fprint bridge's package installed beside Debian's
#               fprintd and libpam-fprintd (in the root) diverts fprintd's
#               activation file and polkit actions; nothing of it runs until
#               fprintd-list starts it through the bus and systemd, as its
#               unit says; the booted system's polkitd refuses a user in no
#               session an enrollment; root enrolls, lists and verifies for
#               a user with the fprintd tools against the dongle, the finger
#               in the service's file; pam_fprintd in common-auth
#               (pam-auth-update) lets su accept the finger and falls back to
#               the password for a stranger's; purging the bridge gives
#               fprintd's files back byte for byte
#
#   scripts/system-test.sh [CHECK...]   (default: all; e.g. "pam reboot")
#
#   VFP_BUILD_DIR       native build; Debian 12's simulator comes from it, and
#                       the roots are cached in it (default build)
#   VFP_PACKAGE_DIR     directory holding the .debs to test, built for the
#                       release (e.g. the package part's output); default:
#                       built from the tracked files, here or in the root
#   VFP_SYSTEM_RELEASE  Debian release of the root: bookworm (default) or trixie
#   VFP_SYSTEM_LOG_DIR  each check's output, journals and consoles, and the
#                       packages built in the root with their build log and
#                       lintian's report (default BUILD/system-test, or
#                       BUILD/system-test-RELEASE for another release)
#   VFP_SYSTEM_JOBS     containers booted side by side (default 3)
#
# Needs root. The host's configuration stays as it was (no name service, PAM
# or package change); only the root cache and the logs are written. The first
# run downloads the root's packages; the containers have no network.
#
# The scripts run inside the containers are single-quoted on purpose.
# shellcheck disable=SC2016
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VFP_BUILD_DIR:-$root/build}
release=${VFP_SYSTEM_RELEASE:-bookworm}
logs=${VFP_SYSTEM_LOG_DIR:-$build/system-test}
[ "$release" = bookworm ] || logs=${VFP_SYSTEM_LOG_DIR:-$build/system-test-$release}
jobs=${VFP_SYSTEM_JOBS:-3}
all_checks=(activation main-job stop-kill reboot pam security journal bridge)
checks=("$@")
[ ${#checks[@]} -gt 0 ] || checks=("${all_checks[@]}")
for check in "${checks[@]}"; do
    case " ${all_checks[*]} journal-cost " in
    *" $check "*) ;;
    *)
        echo "system-test: unknown check $check (${all_checks[*]})" >&2
        exit 2
        ;;
    esac
done

# What the root holds besides minbase, by release. The containers have no
# network, so everything a check uses is here. debootstrap follows neither
# virtual packages nor alternatives beyond the first: where a dependency is
# only provided by another package, the list names the provider.
case "$release" in
bookworm)
    root_packages=(
        systemd systemd-sysv dbus libpam-systemd           # booted, with logind (polkitd needs it)
        libqt5core5a libqt5dbus5 libusb-1.0-0 libglib2.0-0 # the service's libraries
        libpam0g libsystemd0 libpam-runtime libpam-modules # the PAM module and pam-auth-update
        umockdev                                           # the simulator's library and preload
        sudo login util-linux passwd                       # the programs that log in, users
        fprintd libpam-fprintd polkitd                     # the field's service and its PAM module
    )
    # Debian 12 is this host's release: the packages and the simulator are
    # built here (the package part's packages, the native build's simulator).
    build_in_root=no
    ;;
trixie)
    # The 64-bit time transition renamed the libraries whose ABI has a time_t
    # on some architecture: libqt6core6t64 and libglib2.0-0t64, but not
    # libqt6dbus6, libusb-1.0-0 or libumockdev0.
    root_packages=(
        systemd systemd-sysv dbus libpam-systemd              # booted, with logind
        libqt6core6t64 libqt6dbus6 libusb-1.0-0 libglib2.0-0t64 # the service's libraries
        libpam0g libsystemd0 libpam-runtime libpam-modules    # the PAM module and pam-auth-update
        umockdev                                              # the simulator's library and preload
        sudo login util-linux passwd                          # login is util-linux's now
        fprintd libpam-fprintd polkitd                        # the field's service and its PAM module
        # Building the packages here: the build dependencies of debian/control
        # with the qt6 profile, dpkg-buildpackage's tools and lintian ...
        build-essential fakeroot debhelper cmake pkgconf qt6-base-dev
        libusb-1.0-0-dev libglib2.0-dev libsystemd-dev libpam0g-dev libaudit-dev lintian
        perl-openssl-defaults # (provides perl-openssl-abi-3, for lintian's HTTPS modules)
        # ... and the simulator (the test suite's CMake tree: umockdev, GoogleTest).
        libumockdev-dev libgtest-dev
        gir1.2-glib-2.0 # (provides gir1.2-gobject-2.0, for libumockdev-dev)
    )
    # The packages are built in the root with Debian 13's compilers and
    # libraries, against Qt 6, and checked with its lintian; the simulator
    # too, so that nothing built on this Debian 12 host runs in the
    # container.
    build_in_root=yes
    build_profiles=pkg.vfingerprint-service.qt6
    ;;
*)
    echo "system-test: no root list for the release $release (bookworm, trixie)" >&2
    exit 2
    ;;
esac

# The highest exposure systemd-analyze security may give the unit: the
# figure in docs/RELIABILITY.md. A unit that loosens a setting fails here.
max_exposure=0.8

step() { printf '\n== system-test: %s (%s)\n' "$1" "$(date +%T)"; }

# shellcheck source=scripts/container-lib.sh
. "$root/scripts/container-lib.sh"

step "tools"
"$root/scripts/install-deps.sh" system
work=$(mktemp -d "${TMPDIR:-/tmp}/vfp-system-XXXXXX")
mkdir -p "$logs"
# Only this part's own files from an earlier run: the directory may be shared.
find "$logs" -maxdepth 1 -type f \( -name '*.log' -o -name '*.journal' -o -name '*.console' \
    -o -name '*.dongle' -o -name 'security-*.txt' -o -name lintian.txt \) -delete
ct_init "$work" "$logs"
share=$work/share
mkdir -p "$share"

arch=$(dpkg --print-architecture)
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)

step "the $release root"
cache=$build/system-roots
started=$SECONDS
system_root=$(ct_root "$release" "$cache" "${root_packages[@]}")
echo "$system_root (ready after $((SECONDS - started)) s)"

packages=${VFP_PACKAGE_DIR:-}
if [ $build_in_root = yes ]; then
    # One container from the root builds what the checks install and run,
    # from a copy of the tracked files; what it builds stays in the logs.
    # Packages given from outside are not built again (nor linted here).
    profiles=$build_profiles
    [ -z "$packages" ] || profiles=
    step "building in the $release root: ${profiles:+the packages (-P$profiles), lintian, }the simulator"
    [ -z "$profiles" ] || rm -rf "$logs/packages"
    "$root/scripts/tracked-files.sh" "$work/source"
    mkdir -p "$work/root-build"
    ct_boot vfp-build "$system_root" -- --bind-ro="$work/source:/srv/vfp-source" \
        --bind="$work/root-build:/srv/vfp-build"
    if ! ct_sh vfp-build '
        set -e
        export TMPDIR=/srv/vfp-build/tmp DEB_BUILD_OPTIONS="parallel=$(nproc)"
        mkdir -p "$TMPDIR"
        if [ -n "$1" ]; then
            echo "-- dpkg-buildpackage -F -P$1 ($(date +%T))"
            /srv/vfp-source/scripts/build-packages.sh /srv/vfp-build/packages -F -P"$1"
            ls /srv/vfp-build/packages
            echo "-- lintian, failing on errors and warnings ($(date +%T))"
            # As nobody: lintian unpacks what it checks, and warns about root.
            chmod -R a+rX /srv/vfp-build/packages
            runuser -u nobody -- env HOME=/tmp TMPDIR=/tmp lintian --fail-on error,warning \
                --display-info /srv/vfp-build/packages/*.changes >/srv/vfp-build/lintian.txt 2>&1 ||
                status=$?
            cat /srv/vfp-build/lintian.txt
            [ "${status:-0}" = 0 ] || { echo "lintian failed (status $status)"; exit 1; }
        fi
        echo "-- the simulator ($(date +%T))"
        cmake -S /srv/vfp-source -B /srv/vfp-build/sim -DCMAKE_BUILD_TYPE=Debug \
            -DVFP_BUILD_BENCH=OFF >/srv/vfp-build/sim.log 2>&1 &&
            cmake --build /srv/vfp-build/sim -j"$(nproc)" --target dongle-sim-run \
                >>/srv/vfp-build/sim.log 2>&1 || { tail -n 40 /srv/vfp-build/sim.log; exit 1; }
        grep "Building with Qt" /srv/vfp-build/sim.log
    ' "$profiles"; then
        cp "$work/root-build/packages/build-failed.log" "$work/root-build/lintian.txt" \
            "$work/root-build/sim.log" "$logs/" 2>/dev/null || true
        echo "system-test: building in the $release root failed; its logs are in $logs" >&2
        exit 1
    fi
    ct_poweroff vfp-build
    if [ -z "$packages" ]; then
        cp -r "$work/root-build/packages" "$logs/packages"
        cp "$work/root-build/lintian.txt" "$logs/"
        packages=$logs/packages
    fi
    cp "$work/root-build/sim/tools/dongle-sim/dongle-sim-run" "$share/"
else
    if [ -z "$packages" ]; then
        step "building the packages"
        "$root/scripts/install-deps.sh" package
        packages=$work/packages
        "$root/scripts/build-packages.sh" "$packages"
    fi
    step "the simulator"
    [ -f "$build/CMakeCache.txt" ] ||
        cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DVFP_BUILD_TESTS=ON >/dev/null
    cmake --build "$build" -j"$(nproc)" --target dongle-sim-run >"$work/sim-build.log" 2>&1 || {
        tail -n 40 "$work/sim-build.log"
        exit 1
    }
    cp "$build/tools/dongle-sim/dongle-sim-run" "$share/"
fi
debs=("vfingerprint-service_${version}_$arch.deb" "libpam-vfingerprint_${version}_$arch.deb")
# Only the bridge's check needs its package (an earlier revision measured by
# the benchmark has none).
case " ${checks[*]} " in
*" bridge "*) debs+=("vfingerprint-fprint-bridge_${version}_$arch.deb") ;;
esac
for deb in "${debs[@]}"; do
    [ -f "$packages/$deb" ] || {
        echo "system-test: $packages/$deb is missing" >&2
        exit 1
    }
    cp "$packages/$deb" "$share/"
done
cp "$root/tests/system/vfp-dongle-sim.service" "$root/tests/system/simulated-dongle.conf" "$share/"

# --- Helpers for the checks; "box" is the running check's container. ------

box=
in_box() { ct_run "$box" "$@"; }
in_box_sh() { ct_sh "$box" "$@"; }

ok() { printf 'ok: %s\n' "$*"; }
fail() {
    printf 'FAIL: %s\n' "$*"
    return 1
}
expect_eq() { # WHAT EXPECTED ACTUAL
    if [ "$2" = "$3" ]; then
        ok "$1: $2"
    else
        fail "$(printf '%s\n  expected: %s\n  got:      %s' "$1" "$2" "$3")"
    fi
}
expect_contains() { # WHAT NEEDLE HAYSTACK
    if grep -qF -- "$2" <<<"$3"; then
        ok "$1"
    else
        fail "$(printf '%s: no "%s" in\n%s' "$1" "$2" "$3")"
    fi
}
expect_line() { # WHAT LINE TEXT
    if grep -qxF -- "$2" <<<"$3"; then
        ok "$1"
    else
        fail "$(printf '%s: no line "%s" in\n%s' "$1" "$2" "$3")"
    fi
}
expect_lacks() { # WHAT NEEDLE HAYSTACK
    if grep -qF -- "$2" <<<"$3"; then
        fail "$(printf '%s: "%s" in\n%s' "$1" "$2" "$3")"
    else
        ok "$1"
    fi
}

# Polls COMMAND every 0.1 s until it succeeds, for at most SECONDS.
wait_until() { # SECONDS WHAT COMMAND...
    local limit=$1 what=$2
    local deadline=$((SECONDS + limit))
    shift 2
    until "$@" >/dev/null 2>&1; do
        [ $SECONDS -lt $deadline ] || fail "waited ${limit}s in vain for $what"
        sleep 0.1
    done
}

trim() {
    local s=$1
    s=${s#"${s%%[![:space:]]*}"}
    printf '%s' "${s%"${s##*[![:space:]]}"}"
}

# Boots the check's container with the test files at /srv/vfp-test, the
# simulated dongle running and the drop-in in place (the service need not be
# installed yet: a drop-in may precede its unit).
boot_box() { # NAME [STATE_DIR]
    box=$1
    ct_boot "$box" "$system_root" ${2:+"$2"} -- --bind-ro="$share:/srv/vfp-test"
    in_box_sh '
        mkdir -p /run/systemd/system/vfingerprint-service.service.d
        cp /srv/vfp-test/vfp-dongle-sim.service /run/systemd/system/
        cp /srv/vfp-test/simulated-dongle.conf /run/systemd/system/vfingerprint-service.service.d/
        systemctl daemon-reload
        systemctl start vfp-dongle-sim.service'
    wait_until 10 "the simulated dongle's test bed" in_box test -s /run/vfp-dongle-sim/env
}

install_debs() { # DEB...
    in_box_sh 'cd /srv/vfp-test && DEBIAN_FRONTEND=noninteractive \
        apt-get install -y --no-install-recommends "$@" >/run/apt.log 2>&1 ||
        { cat /run/apt.log; exit 1; }' "${@/#/./}"
}
install_service() { install_debs "vfingerprint-service_${version}_$arch.deb"; }

# Script lines for the simulated dongle (put, lift, tap N, touches N, ...).
# Opening its FIFO waits for a reader: bounded, should the simulator be gone.
sim() { printf '%s\n' "$@" | in_box timeout 10 tee /run/vfp-dongle-sim/control >/dev/null; }

# The templates the dongle holds, as "FID:NAME" separated by blanks.
templates() {
    in_box_sh '
        out=/run/vfp-dongle-sim.output
        start=$(($(wc -l <"$out") + 1))
        printf "templates\nmark %s\n" "$1" | timeout 10 tee /run/vfp-dongle-sim/control >/dev/null ||
            exit 1
        tries=0
        until tail -n "+$start" "$out" | grep -qx "mark $1"; do
            tries=$((tries + 1))
            [ $tries -lt 100 ] || { echo "the simulated dongle does not answer" >&2; exit 1; }
            sleep 0.1
        done
        tail -n "+$start" "$out" | sed -n "/^mark $1\$/q; s/^template \([0-9]*\) \(.*\)/\1:\2/p"
    ' "$RANDOM$RANDOM" | paste -sd ' '
}
has_templates() { [ "$(templates)" = "$1" ]; }

# How many match commands (0x71) the dongle has received.
matches_received() { in_box grep -c '^dongle: 0x71 ' /run/vfp-dongle-sim.output || true; }

# A user's finger name file as it is ("" when there is none).
file_of() {
    in_box_sh 'f=/usr/share/nimbra-authentication/modes/VFingerPrint/$1; [ ! -f "$f" ] || cat "$f"' \
        "$1"
}

ctl() { in_box vfingerprint-ctl "$@"; }
ctl_status() { # prints the exit status of vfingerprint-ctl ARGS
    local status=0
    ctl "$@" >/dev/null 2>&1 || status=$?
    echo "$status"
}
unit_show() { in_box systemctl show -p "$1" --value vfingerprint-service; }
unit_state() { in_box systemctl is-active vfingerprint-service || true; }
# Processes running the service's program.
service_pids() {
    in_box_sh 'for p in /proc/[0-9]*; do
        [ "$(readlink "$p/exe" 2>/dev/null)" != /usr/libexec/vfingerprint-service ] || echo "${p#/proc/}"
    done' | paste -sd ' '
}

# --- The checks --------------------------------------------------------------

check_activation() {
    boot_box vfp-activation
    install_service
    expect_eq "after the install, the unit is" inactive "$(unit_state)"
    expect_eq "the unit is started by the bus only (no [Install])" static \
        "$(in_box systemctl is-enabled vfingerprint-service || true)"
    expect_eq "processes of the program after the install" "" "$(service_pids)"

    local out status=0
    out=$(ctl status 2>&1) || status=$?
    printf '%s\n' "$out"
    expect_eq "vfingerprint-ctl status exits with" 0 "$status"
    expect_contains "vfingerprint-ctl status names the service" \
        "Service:    com.nimbra.test.VFingerprint (running)" "$out"
    expect_eq "after the first call, the unit is" active "$(unit_state)"
    expect_contains "the bus asked systemd for the unit of the activation file" \
        "Activating via systemd: service name='com.nimbra.test.VFingerprint' unit='vfingerprint-service.service'" \
        "$(in_box journalctl -b -u dbus --no-pager -o cat)"

    local pid
    pid=$(unit_show MainPID)
    expect_eq "the unit's main process runs" /usr/libexec/vfingerprint-service \
        "$(in_box readlink "/proc/$pid/exe")"
    expect_eq "the processes of the program" "$pid" "$(service_pids)"
    expect_contains "the main process is in the unit's cgroup" \
        "/system.slice/vfingerprint-service.service" "$(in_box cat "/proc/$pid/cgroup")"

    # What the kernel says about the process (/proc/PID/status).
    local proc line
    proc=$(in_box cat "/proc/$pid/status")
    for line in "Uid:	0	0	0	0" "CapInh:	0000000000000000" "CapPrm:	0000000000000000" \
        "CapEff:	0000000000000000" "CapBnd:	0000000000000000" "CapAmb:	0000000000000000" \
        "NoNewPrivs:	1" "Seccomp:	2"; do
        expect_eq "/proc/PID/status ${line%%:*}" "$line" "$(grep "^${line%%:*}:" <<<"$proc")"
    done
    # What systemd applied.
    local setting
    for setting in "User=root" "CapabilityBoundingSet=" "AmbientCapabilities=" \
        "NoNewPrivileges=yes" "ProtectSystem=strict" "PrivateTmp=yes" "ProtectHome=yes" \
        "DevicePolicy=closed" "RestrictAddressFamilies=AF_NETLINK AF_UNIX" "PrivateNetwork=yes" \
        "PrivateUsers=yes" "ProcSubset=pid" \
        "MemoryDenyWriteExecute=yes" "RestrictNamespaces=yes"; do
        expect_eq "systemctl show ${setting%%=*}" "$setting" \
            "${setting%%=*}=$(unit_show "${setting%%=*}")"
    done
    expect_contains "the system call filter allows ioctl" "ioctl" "$(unit_show SystemCallFilter)"
    expect_lacks "the system call filter denies mount" " mount " " $(unit_show SystemCallFilter) "
    # Its own namespaces: no network but a loopback, a user namespace.
    local ns
    for ns in net user mnt; do
        [ "$(in_box readlink "/proc/$pid/ns/$ns")" != "$(in_box readlink "/proc/1/ns/$ns")" ] ||
            fail "the service shares the $ns namespace of PID 1"
        ok "the service has a $ns namespace of its own"
    done
    expect_contains "/proc seen by the service shows processes only" subset=pid \
        "$(in_box findmnt --task "$pid" -no OPTIONS --target /proc)"
    # Its mount namespace: the system read-only, the name files' tree writable.
    expect_eq "/usr seen by the service" ro \
        "$(in_box findmnt --task "$pid" -no OPTIONS --target /usr | cut -d, -f1)"
    expect_eq "/usr/share/nimbra-authentication seen by the service" rw \
        "$(in_box findmnt --task "$pid" -no OPTIONS --target /usr/share/nimbra-authentication |
            cut -d, -f1)"
    expect_eq "the state directory's mode" "700 root" \
        "$(in_box stat -c '%a %U' /var/lib/vfingerprint-service)"

    # The package ships the writable tree; should it be removed, the unit
    # still starts and the tree is made again.
    in_box systemctl stop vfingerprint-service
    in_box rm -rf /usr/share/nimbra-authentication
    expect_eq "vfingerprint-ctl status with /usr/share/nimbra-authentication removed exits with" 0 \
        "$(ctl_status status)"
    expect_eq "the name files' directory made again" "755 root" \
        "$(in_box stat -c '%a %U' /usr/share/nimbra-authentication/modes/VFingerPrint)"
}

# One row per step: the simulator's script line, the vfingerprint-ctl
# command, its exit status, then the dongle's templates and alice's and bob's
# files after it ("-": none). The rename changes the template's name on the
# dongle too; a taken name is numbered; a finger passes only for the user
# whose file lists it.
main_job_steps='
tap 3           | enroll alice right-thumb       | 0 | 0:right-thumb       | right-thumb | -
put right-thumb | verify alice                   | 0 | 0:right-thumb       | right-thumb | -
put             | verify alice                   | 1 | 0:right-thumb       | right-thumb | -
lift            | list alice                     | 0 | 0:right-thumb       | right-thumb | -
lift            | rename alice right-thumb thumb | 0 | 0:thumb             | thumb       | -
put thumb       | verify alice                   | 0 | 0:thumb             | thumb       | -
tap 3           | enroll bob thumb               | 0 | 0:thumb 1:th1       | thumb       | th1
put thumb       | verify bob                     | 1 | 0:thumb 1:th1       | thumb       | th1
put th1         | verify bob                     | 0 | 0:thumb 1:th1       | thumb       | th1
lift            | delete alice thumb             | 0 | 1:th1               | -           | th1
put thumb       | verify alice                   | 1 | 1:th1               | -           | th1
'

check_main_job() {
    boot_box vfp-main-job
    install_service
    local line script command status dongle alice bob
    # The table comes on its own descriptor: the commands keep their input.
    while IFS='|' read -r -u 3 script command status dongle alice bob; do
        [ -n "${command// /}" ] || continue
        script=$(trim "$script") command=$(trim "$command") status=$(trim "$status")
        dongle=$(trim "$dongle") alice=$(trim "$alice") bob=$(trim "$bob")
        echo "-- $script; vfingerprint-ctl $command"
        sim "$script"
        # shellcheck disable=SC2086 # the command's words
        expect_eq "vfingerprint-ctl $command exits with" "$status" "$(ctl_status $command)"
        sim lift
        expect_eq "the dongle's templates" "$dongle" "$(templates)"
        expect_eq "alice's file" "${alice#-}" "$(file_of alice)"
        expect_eq "bob's file" "${bob#-}" "$(file_of bob)"
    done 3<<<"$main_job_steps"

    # The log is the service's standard error; the journal keeps it per unit.
    local journal
    journal=$(in_box journalctl -b -u vfingerprint-service --no-pager -o cat)
    for line in "TestDbusService::TestDbusService()." "EnrollThread::run() complete." \
        "TestDbusService::RenameFinger()" "TestDbusService::DeleteFinger()"; do
        expect_contains "the unit's journal has the service's log line" "tavik[" "$(grep -F "$line" <<<"$journal")"
    done
    # Qt's own channel (qDebug) goes the same way, through standard error,
    # not straight to journald as a Qt built with journald support would
    # send it (Debian 12's Qt 5 and Debian 13's Qt 6 are built without).
    in_box dbus-send --system --print-reply --dest=com.nimbra.test.VFingerprint \
        /com/nimbra/test/VFingerprint com.nimbra.test.VFingerprint.SendMessage \
        int32:2 int32:0 string:through-qt >/dev/null
    wait_until 10 "the line in the journal" in_box_sh \
        'journalctl -b -u vfingerprint-service -o cat | grep -qF "msg=through-qt"'
    local how
    for line in "tavik SendMessage type=2 code=0 msg=through-qt" "TestDbusService::TestDbusService()."; do
        how=$(in_box journalctl -b -u vfingerprint-service --no-pager -o json \
            --output-fields=MESSAGE,_TRANSPORT | grep -F "$line" | grep -o '"_TRANSPORT":"[a-z]*"' |
            sort -u)
        expect_eq "how \"$line\" reached the journal" '"_TRANSPORT":"stdout"' "$how"
    done
}

# Enrolls FINGER for alice with one touch, the finger left on the sensor: the
# service waits in the final lift wait, with the template complete on the
# dongle. The client runs on in the background (its process in "client"); its
# exit status lands in /run/enroll.status.
client=
start_held_enrollment() { # FINGER
    sim "touches 1" put
    in_box_sh 'timeout 60 vfingerprint-ctl enroll alice "$1" >/run/enroll.out 2>&1
        echo $? >/run/enroll.status' "$1" &
    client=$!
    wait_until 30 "the complete template on the dongle" has_templates "0:$1"
}

check_stop_kill() {
    boot_box vfp-stop-kill
    install_service

    echo "-- systemctl stop in the final lift wait"
    start_held_enrollment thumb
    in_box timeout 30 systemctl stop vfingerprint-service
    wait "$client" || true
    expect_eq "the unit's result" success "$(unit_show Result)"
    expect_eq "the program's exit status" 0 "$(unit_show ExecMainStatus)"
    expect_eq "the dongle's templates" "" "$(templates)"
    expect_eq "alice's file" "" "$(file_of alice)"
    # The client never sees success for an enrollment that was taken back.
    expect_eq "the client's exit status (the service left the bus)" 3 \
        "$(in_box cat /run/enroll.status)"

    echo "-- SIGKILL in the final lift wait"
    sim lift
    start_held_enrollment thumb
    local killed
    killed=$(unit_show MainPID)
    in_box systemctl kill -s KILL vfingerprint-service
    wait "$client" || true
    wait_until 10 "the unit is down" in_box_sh \
        'case $(systemctl is-active vfingerprint-service) in failed | inactive) ;; *) exit 1 ;; esac'
    expect_eq "the unit's result" signal "$(unit_show Result)"
    expect_eq "the template a killed enrollment left" 0:thumb "$(templates)"
    expect_eq "alice's file" "" "$(file_of alice)"
    expect_eq "unsettled records in /var/lib/vfingerprint-service" 1 \
        "$(in_box find /var/lib/vfingerprint-service -mindepth 1 | grep -c . || true)"

    # The next call activates the service again. It settles the record
    # before it enrolls: without that, the name would be taken on the dongle
    # and the new finger numbered ("th1").
    sim lift "tap 1"
    expect_eq "the next enrollment exits with" 0 "$(ctl_status enroll alice thumb)"
    expect_eq "the unit after the next call" active "$(unit_state)"
    local pid
    pid=$(unit_show MainPID)
    if [ "$pid" = "$killed" ] || [ "$pid" = 0 ]; then
        fail "no new process (main PID $pid, killed $killed)"
    fi
    expect_eq "the dongle's templates" 0:thumb "$(templates)"
    expect_eq "alice's file" thumb "$(file_of alice)"
    expect_eq "records left" "" "$(in_box find /var/lib/vfingerprint-service -mindepth 1)"
}

check_reboot() {
    local state=$work/reboot-state
    boot_box vfp-reboot "$state"
    install_service
    sim "tap 3"
    expect_eq "the enrollment exits with" 0 "$(ctl_status enroll alice thumb)"
    # The dongle keeps its templates without power; the simulator is given
    # them again at its next start.
    local held
    held=$(templates)
    expect_eq "the dongle's templates" 0:thumb "$held"
    local arguments=() t
    for t in $held; do arguments+=(--template "$t"); done
    in_box_sh 'mkdir -p /var/lib/vfp-dongle-sim && echo "TEMPLATES=$*" \
        >/var/lib/vfp-dongle-sim/templates' "${arguments[@]}"
    ct_poweroff "$box"

    echo "-- the same system booted again"
    boot_box vfp-reboot "$state"
    expect_eq "the package after the reboot" "install ok installed" \
        "$(in_box dpkg-query -W -f='${Status}' vfingerprint-service)"
    expect_eq "the unit after the boot" inactive "$(unit_state)"
    expect_eq "the state directory's mode" "700 root" \
        "$(in_box stat -c '%a %U' /var/lib/vfingerprint-service)"
    expect_eq "alice's file" thumb "$(file_of alice)"
    local listed status=0
    listed=$(ctl list alice) || status=$?
    expect_eq "vfingerprint-ctl list alice" "0 thumb" "$status $listed"
    sim "put thumb"
    expect_eq "vfingerprint-ctl verify alice with her finger" 0 "$(ctl_status verify alice)"
    sim put
    expect_eq "vfingerprint-ctl verify alice with a stranger's" 1 "$(ctl_status verify alice)"
}

# Runs COMMAND (su, sudo) in the container as USER with STDIN, the finger
# FINGER on the sensor ("" a stranger's). Sets got_status, got_out (standard
# output: who the command ran as) and got_all (with the prompts and messages).
log_in() { # FINGER STDIN USER COMMAND...
    local finger=$1 input=$2 user=$3
    shift 3
    sim "put $finger"
    got_status=0
    got_out=$(printf '%s' "$input" | in_box timeout 60 runuser -u "$user" -- "$@" 2>"$work/$box.err") ||
        got_status=$?
    got_all=$(cat "$work/$box.err" && printf '%s\n' "$got_out")
}

# login on a pseudo-terminal (script(1)) driven like a person: the password
# only once it is asked for, then a command for the shell. login is the
# terminal's session leader, as getty starts it: Debian 13's login (now
# util-linux's) makes itself a process group of its own, which a shell's
# child would leave in the background, stopped at its first terminal setting.
login_on_pty() { # FINGER PASSWORD
    sim "put $1"
    in_box_sh '
        rm -f /run/login.in /run/login.out; mkfifo /run/login.in
        timeout 60 script -qfec "exec login alice" /dev/null </run/login.in >/run/login.out 2>&1 &
        exec 3>/run/login.in
        wait_for() {
            tries=0
            until grep -qF -- "$1" /run/login.out; do
                tries=$((tries + 1))
                [ $tries -lt 300 ] || return 1
                sleep 0.1
            done
        }
        if [ -n "$1" ]; then
            wait_for "Password: " && printf "%s\n" "$1" >&3
        fi
        wait_for "alice@" && printf "echo \"logged in as \$(id -un)\"; exit\n" >&3
        wait $!
        echo "$?"
        cat /run/login.out' "$2"
}

check_pam() {
    boot_box vfp-pam
    install_service
    in_box_sh '
        for u in alice bob; do useradd -m -s /bin/bash "$u"; done
        printf "alice:alice-secret\nbob:bob-secret\n" | chpasswd
        echo "alice ALL=(ALL:ALL) ALL" >/etc/sudoers.d/alice && chmod 440 /etc/sudoers.d/alice'
    sim "tap 3"
    expect_eq "alice's enrollment exits with" 0 "$(ctl_status enroll alice alice-thumb)"

    local before
    before=$(in_box sha256sum /etc/pam.d/common-auth)
    install_debs "libpam-vfingerprint_${version}_$arch.deb"
    expect_eq "common-auth after the install (the profile is off by default)" "$before" \
        "$(in_box sha256sum /etc/pam.d/common-auth)"
    in_box env DEBIAN_FRONTEND=noninteractive pam-auth-update --enable vfingerprint
    expect_contains "common-auth after pam-auth-update --enable vfingerprint" pam_vfingerprint.so \
        "$(in_box cat /etc/pam.d/common-auth)"

    # finger | standard input | user | command | exit status | output | password asked
    local su=(su alice -c "id -un") sudo=(sudo -k -S -p "Password: " id -un)
    local cases=(
        "alice-thumb||bob|su|0|alice|no"
        "|alice-secret|bob|su|0|alice|yes"
        "|wrong|bob|su|1||yes"
        "alice-thumb||alice|sudo|0|root|no"
        "|alice-secret|alice|sudo|0|root|yes"
        "|wrong|alice|sudo|1||yes"
    )
    local row finger input user program status expected asked result got
    for row in "${cases[@]}"; do
        IFS='|' read -r finger input user program status expected asked <<<"$row"
        local who=${finger:-stranger}
        local name="$program by $user, finger $who${input:+, password $input}"
        echo "-- $name"
        local matches
        matches=$(matches_received)
        if [ "$program" = su ]; then
            log_in "$finger" "${input:+$input$'\n'}" "$user" "${su[@]}"
        else
            log_in "$finger" "${input:+$input$'\n'}" "$user" "${sudo[@]}"
        fi
        printf '%s\n' "$got_all"
        expect_eq "$name: exit status" "$status" "$got_status"
        if [ -n "$expected" ]; then
            expect_line "$name: runs as $expected" "$expected" "$got_out"
        elif grep -qxE 'alice|root' <<<"$got_out"; then
            fail "$name: the command ran: $got_out"
        fi
        [ "$(matches_received)" -gt "$matches" ] || fail "$name: the module asked the dongle for no match"
        if [ "$asked" = yes ]; then
            expect_contains "$name: asks for the password" "Password: " "$got_all"
        else
            expect_lacks "$name: asks for no password" "Password: " "$got_all"
        fi
    done

    # finger | password typed at the prompt | password asked
    for row in "alice-thumb||no" "|alice-secret|yes"; do
        IFS='|' read -r finger input asked <<<"$row"
        local who=${finger:-stranger}
        local name="login on a terminal, finger $who"
        echo "-- $name"
        local matches
        matches=$(matches_received)
        result=$(login_on_pty "$finger" "$input")
        got_status=$(head -n1 <<<"$result")
        got=$(tail -n +2 <<<"$result")
        printf '%s\n' "$got"
        expect_eq "$name: exit status" 0 "$got_status"
        expect_contains "$name: the shell runs as alice" "logged in as alice" "$got"
        [ "$(matches_received)" -gt "$matches" ] || fail "$name: the module asked the dongle for no match"
        if [ "$asked" = yes ]; then
            expect_contains "$name: asks for the password" "Password: " "$got"
        else
            expect_lacks "$name: asks for no password" "Password: " "$got"
        fi
    done

    in_box_sh 'DEBIAN_FRONTEND=noninteractive apt-get purge -y libpam-vfingerprint >/dev/null 2>&1'
    expect_eq "common-auth after the purge" "$before" "$(in_box sha256sum /etc/pam.d/common-auth)"
}

check_security() {
    boot_box vfp-security
    install_service
    local unit report exposure
    for unit in vfingerprint-service fprintd; do
        report=$(in_box systemd-analyze security --no-pager "$unit.service")
        printf '%s\n' "$report" >"$logs/security-$unit.txt"
        exposure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$report")
        [ -n "$exposure" ] || fail "no exposure figure for $unit: $(tail -n 3 <<<"$report")"
        echo "$unit.service: exposure $exposure (table in $logs/security-$unit.txt)"
    done
    exposure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' \
        "$logs/security-vfingerprint-service.txt")
    if awk -v e="$exposure" -v m="$max_exposure" 'BEGIN { exit !(e <= m) }'; then
        ok "vfingerprint-service.service's exposure $exposure is at most $max_exposure"
    else
        fail "vfingerprint-service.service's exposure $exposure is above $max_exposure"
    fi
    expect_eq "fprintd.service is installed but not started" inactive \
        "$(in_box systemctl is-active fprintd || true)"
}

# --- The service's log in the journal ----------------------------------------

# Touch polls (0x75) the dongle has received.
polls_received() { in_box grep -c '^dongle: 0x75 ' /run/vfp-dongle-sim.output || true; }
has_polls() { [ "$(polls_received)" -ge "$1" ]; }

# The unit's journal after CURSOR, as its messages.
unit_journal() { # CURSOR [JOURNALCTL_ARGUMENT...]
    local cursor=$1
    shift
    in_box journalctl -u vfingerprint-service --no-pager -o cat --after-cursor="$cursor" "$@"
}
# The same at PRIORITY or above, from the entry of CURSOR on (which came
# before what is looked for): with a priority filter, --after-cursor would skip
# the first match when the cursor's own entry does not match.
unit_journal_at() { # CURSOR PRIORITY
    in_box journalctl -u vfingerprint-service --no-pager -o cat --cursor="$1" -p "$2"
}
# The cursor of the unit's last entry (the unit has logged before).
journal_cursor() {
    in_box journalctl -u vfingerprint-service -n 1 --show-cursor --no-pager |
        sed -n 's/^-- cursor: //p'
}

# The unit's journal from CURSOR on, at PRIORITY or above, has a line
# containing TEXT (journald stores a stream's lines a moment after they came).
journal_has() { # CURSOR PRIORITY TEXT
    local out
    out=$(unit_journal_at "$1" "$2")
    grep -qF -- "$3" <<<"$out"
}

# A verification for alice in the background, waiting for a finger until one
# is put on or TIMEOUT seconds pass; its exit status lands in /run/verify.status.
start_waiting_verify() { # TIMEOUT
    in_box rm -f /run/verify.status
    in_box_sh 'timeout "$(($1 + 30))" vfingerprint-ctl --timeout "$1" verify alice >/run/verify.out 2>&1
        echo $? >/run/verify.status' "$1" &
    client=$!
}
# Waits for it (not from a command substitution: the client is this shell's).
finish_verify() {
    wait "$client" || true
    verified=$(in_box cat /run/verify.status)
}

# Lines of the unit's journal between two cursors and the polls the dongle
# received meanwhile, over SECONDS of a wait that has begun.
measure_wait() { # SECONDS -> sets waited_lines, waited_polls
    local cursor polls
    cursor=$(journal_cursor)
    polls=$(polls_received)
    sleep "$1"
    waited_lines=$(unit_journal "$cursor" | grep -c . || true)
    waited_polls=$(($(polls_received) - polls))
}

check_journal() {
    boot_box vfp-journal
    install_service
    sim "tap 3"
    expect_eq "the enrollment exits with" 0 "$(ctl_status enroll alice thumb)"
    sim lift

    echo "-- a verification waits 20 s for a finger"
    local begin
    begin=$(journal_cursor)
    start_waiting_verify 60
    wait_until 20 "the first polls" has_polls "$(($(polls_received) + 5))"
    measure_wait 20
    echo "$waited_lines entries of the unit's journal over $waited_polls polls"
    [ "$waited_polls" -ge 100 ] || fail "only $waited_polls polls in 20 s"
    [ "$waited_lines" -le 5 ] || fail "$waited_lines entries in 20 s: $(unit_journal "$begin" | tail -n 20)"
    ok "at most a handful of entries while waiting"
    sim "put thumb"
    finish_verify
    expect_eq "the verification with alice's finger exits with" 0 "$verified"
    sim lift

    local info detail
    wait_until 10 "the summary of the wait in the journal" \
        journal_has "$begin" info "wait for a touch ended by touch."
    info=$(unit_journal_at "$begin" info)
    expect_contains "journalctl -p info tells how the wait ended" \
        "MatchThread::run() wait for a touch ended by touch. polls=" "$info"
    expect_contains "journalctl -p info has the request" "TestDbusService::Verify() start." "$info"
    expect_lacks "journalctl -p info has no poll" "tvfp_cmd" "$info"
    detail=$(unit_journal_at "$begin" debug..debug)
    expect_eq "polls written whole at priority debug (the wait's first)" 1 \
        "$(grep -c '^tavik\[[0-9]*\] MatchThread::run() touch=0 ret=0\.$' <<<"$detail" || true)"
    expect_eq "entries that still begin with a priority" 0 \
        "$(unit_journal "$begin" | grep -c '^<[0-7]>' || true)"

    echo "-- the dongle is unplugged while a verification waits"
    begin=$(journal_cursor)
    start_waiting_verify 60
    wait_until 20 "the first polls" has_polls "$(($(polls_received) + 5))"
    sim unplug
    finish_verify
    expect_eq "the verification exits with (no dongle)" 4 "$verified"
    wait_until 10 "the lost dongle at priority err" \
        journal_has "$begin" err "MatchThread::run() end for device disconnection."
    ok "journalctl -p err has the lost dongle"
    sim replug

    echo "-- the drop-in VFINGERPRINT_LOG_ALL=1: every line"
    in_box_sh 'printf "[Service]\nEnvironment=VFINGERPRINT_LOG_ALL=1\n" \
            >/run/systemd/system/vfingerprint-service.service.d/log-all.conf
        systemctl daemon-reload
        systemctl stop vfingerprint-service'
    begin=$(journal_cursor)
    start_waiting_verify 60
    wait_until 20 "the first polls" has_polls "$(($(polls_received) + 5))"
    measure_wait 5
    echo "$waited_lines entries of the unit's journal over $waited_polls polls"
    [ "$waited_lines" -ge $((20 * (waited_polls - 1))) ] ||
        fail "$waited_lines entries for $waited_polls polls: polls are left out"
    ok "every poll is written"
    sim "put thumb"
    finish_verify
    expect_eq "the verification with alice's finger exits with" 0 "$verified"
    wait_until 10 "the match in the journal" journal_has "$begin" info "match pass. Unlock system."
    expect_lacks "no wait is summed up" "wait for a touch ended" "$(unit_journal "$begin")"
}

# journald's and the service's CPU over a 60 s wait for a finger, and what the
# unit's journal grew by: figures for the benchmark, no verdict.
on_cpu_ns() { # PID: nanoseconds on a CPU so far (all threads)
    in_box_sh 'total=0
        for t in /proc/$1/task/*/schedstat; do read -r ns _ <"$t"; total=$((total + ns)); done
        echo $total' "$1"
}
check_journal_cost() {
    boot_box vfp-journal-cost
    # Packages from before the tree was shipped need it (an older unit's
    # sandbox cannot bind a directory that is not there).
    in_box mkdir -p /usr/share/nimbra-authentication
    install_service
    sim "tap 3"
    expect_eq "the enrollment exits with" 0 "$(ctl_status enroll alice thumb)"
    sim lift
    start_waiting_verify 90
    wait_until 20 "the first polls" has_polls "$(($(polls_received) + 5))"
    local journald service cursor polls j0 s0 seconds=60
    journald=$(in_box systemctl show -p MainPID --value systemd-journald)
    service=$(unit_show MainPID)
    cursor=$(journal_cursor)
    polls=$(polls_received)
    j0=$(on_cpu_ns "$journald")
    s0=$(on_cpu_ns "$service")
    sleep "$seconds"
    local j1 s1 entries bytes
    j1=$(on_cpu_ns "$journald")
    s1=$(on_cpu_ns "$service")
    entries=$(unit_journal "$cursor" -o export | grep -c '^__CURSOR=' || true)
    bytes=$(unit_journal "$cursor" -o export | wc -c)
    polls=$(($(polls_received) - polls))
    sim "put thumb"
    finish_verify
    expect_eq "the verification exits with" 0 "$verified"
    {
        echo "seconds=$seconds"
        echo "polls=$polls"
        echo "journald_cpu_ns=$((j1 - j0))"
        echo "service_cpu_ns=$((s1 - s0))"
        echo "entries=$entries"
        echo "export_bytes=$bytes"
    } >"$logs/journal-cost.figures"
    cat "$logs/journal-cost.figures"
}

# --- The fprint bridge beside Debian's fprintd --------------------------------

# Debian's fprintd ships files of the same names as the bridge's: the bus
# activation file of net.reactivated.Fprint and the polkit actions.
fprintd_files=(/usr/share/dbus-1/system-services/net.reactivated.Fprint.service
    /usr/share/polkit-1/actions/net.reactivated.fprint.device.policy)
bridge_show() { in_box systemctl show -p "$1" --value vfingerprint-fprint-bridge; }
bridge_state() { in_box systemctl is-active vfingerprint-fprint-bridge || true; }
program_pids() { # PROGRAM: the processes running it
    in_box_sh 'for p in /proc/[0-9]*; do
        [ "$(readlink "$p/exe" 2>/dev/null)" != "$1" ] || echo "${p#/proc/}"
    done' "$1" | paste -sd ' '
}
# Runs a fprintd tool in the container as USER; sets got_status and got_all.
fprintd_tool() { # USER COMMAND...
    local user=$1
    shift
    got_status=0
    got_all=$(in_box timeout 60 runuser -u "$user" -- "$@" 2>&1) || got_status=$?
    printf '%s\n' "$got_all"
}

check_bridge() {
    boot_box vfp-bridge
    local bridge=/usr/libexec/vfingerprint-fprint-bridge
    # The bridge reads the dongle's udev device through the same test bed.
    in_box_sh '
        mkdir -p /run/systemd/system/vfingerprint-fprint-bridge.service.d
        cp /srv/vfp-test/simulated-dongle.conf /run/systemd/system/vfingerprint-fprint-bridge.service.d/
        systemctl daemon-reload
        for u in alice bob; do useradd -m -s /bin/bash "$u"; done
        printf "alice:alice-secret\nbob:bob-secret\n" | chpasswd
        # bob may list his own fingers: a refusal is then the answer of
        # polkitd, not the bridge refusing every user but root.
        cat >/etc/polkit-1/rules.d/50-vfp-test.rules <<EOF
polkit.addRule(function(action, subject) {
    if (action.id == "net.reactivated.fprint.device.verify" && subject.user == "bob")
        return polkit.Result.YES;
});
EOF'
    local p
    for p in fprintd libpam-fprintd polkitd; do
        expect_eq "Debian's $p in the root" "install ok installed" \
            "$(in_box dpkg-query -W -f='${Status}' "$p")"
    done
    local before
    before=$(in_box sha256sum "${fprintd_files[@]}")

    echo "-- the bridge installed after fprintd"
    install_debs "vfingerprint-service_${version}_$arch.deb" "vfingerprint-fprint-bridge_${version}_$arch.deb"
    local f
    for f in "${fprintd_files[@]}"; do
        expect_eq "$f diverted by" vfingerprint-fprint-bridge "$(in_box dpkg-divert --listpackage "$f")"
    done
    expect_line "the bus starts the bridge for net.reactivated.Fprint" "Exec=$bridge" \
        "$(in_box cat "${fprintd_files[0]}")"
    expect_eq "after the install, the bridge's unit is" inactive "$(bridge_state)"
    expect_eq "the bridge's unit is started by the bus only (no [Install])" static \
        "$(in_box systemctl is-enabled vfingerprint-fprint-bridge || true)"
    expect_eq "processes of the bridge after the install" "" "$(program_pids "$bridge")"
    expect_eq "after the install, the service's unit is" inactive "$(unit_state)"

    echo "-- fprintd-list starts the bridge through the bus and systemd"
    fprintd_tool root fprintd-list alice
    expect_eq "fprintd-list alice exits with" 0 "$got_status"
    expect_contains "fprintd-list alice finds the dongle" "VFingerprint USB dongle (2fd0:3003)" "$got_all"
    expect_eq "after fprintd-list, the bridge's unit is" active "$(bridge_state)"
    expect_eq "after fprintd-list, the service's unit is" active "$(unit_state)"
    expect_contains "the bus asked systemd for the bridge's unit" \
        "Activating via systemd: service name='net.reactivated.Fprint' unit='vfingerprint-fprint-bridge.service'" \
        "$(in_box journalctl -b -u dbus --no-pager -o cat)"
    local pid
    pid=$(bridge_show MainPID)
    expect_eq "the bridge's unit's main process runs" "$bridge" "$(in_box readlink "/proc/$pid/exe")"
    expect_eq "the processes of the bridge" "$pid" "$(program_pids "$bridge")"
    local proc line setting
    proc=$(in_box cat "/proc/$pid/status")
    for line in "Uid:	0	0	0	0" "CapPrm:	0000000000000000" "CapEff:	0000000000000000" \
        "CapBnd:	0000000000000000" "NoNewPrivs:	1" "Seccomp:	2"; do
        expect_eq "the bridge's /proc/PID/status ${line%%:*}" "$line" "$(grep "^${line%%:*}:" <<<"$proc")"
    done
    for setting in "User=root" "ProtectSystem=strict" "PrivateDevices=yes" \
        "RestrictAddressFamilies=AF_NETLINK AF_UNIX"; do
        expect_eq "the bridge's systemctl show ${setting%%=*}" "$setting" \
            "${setting%%=*}=$(bridge_show "${setting%%=*}")"
    done

    echo "-- the booted system's polkitd decides for a user in no session"
    # user | command | exit status | what the output has
    local uid refusal='net.reactivated.Fprint.Error.PermissionDenied: Not Authorized: net.reactivated.fprint.device'
    uid=$(in_box id -u alice)
    local cases=(
        "bob|fprintd-enroll|1|$refusal.enroll"
        "bob|fprintd-list alice|1|$refusal.setusername"
        "bob|fprintd-list bob|0|User bob has no fingers enrolled"
    )
    local row user command status needle
    for row in "${cases[@]}"; do
        IFS='|' read -r user command status needle <<<"$row"
        echo "-- $command by $user"
        # shellcheck disable=SC2086 # the command's words
        fprintd_tool "$user" $command
        expect_eq "$command by $user exits with" "$status" "$got_status"
        expect_contains "$command by $user says" "$needle" "$got_all"
    done
    expect_eq "polkitd runs (the bus started it)" active "$(in_box systemctl is-active polkit || true)"
    expect_eq "the dongle's templates after the refusals" "" "$(templates)"

    echo "-- root enrolls, lists and verifies for alice"
    local finger=right-index-finger.$uid
    sim "tap 3"
    fprintd_tool root fprintd-enroll -f right-index-finger alice
    expect_eq "fprintd-enroll -f right-index-finger alice exits with" 0 "$got_status"
    expect_contains "fprintd-enroll completes" "Enroll result: enroll-completed" "$got_all"
    sim lift
    expect_eq "the dongle's templates" "0:$finger" "$(templates)"
    expect_eq "alice's file at the service (the bridge keeps no record)" "$finger" "$(file_of alice)"
    local listed status=0
    listed=$(ctl list alice) || status=$?
    expect_eq "vfingerprint-ctl list alice" "0 $finger" "$status $listed"
    fprintd_tool root fprintd-list alice
    expect_eq "fprintd-list alice exits with" 0 "$got_status"
    expect_contains "fprintd-list alice lists the finger" " - #0: right-index-finger" "$got_all"
    # finger on the sensor | exit status | result
    for row in "$finger|0|verify-match (done)" "|1|verify-no-match (done)"; do
        IFS='|' read -r f status needle <<<"$row"
        local name="fprintd-verify alice, finger ${f:-stranger}"
        echo "-- $name"
        sim "put $f"
        fprintd_tool root fprintd-verify alice
        sim lift
        expect_eq "$name: exit status" "$status" "$got_status"
        expect_contains "$name: the tool's result" "Verify result: $needle" "$got_all"
    done

    echo "-- pam_fprintd in the system's stack: su from bob to alice"
    in_box env DEBIAN_FRONTEND=noninteractive pam-auth-update --enable fprintd
    expect_contains "common-auth after pam-auth-update --enable fprintd" pam_fprintd.so \
        "$(in_box cat /etc/pam.d/common-auth)"
    # finger | standard input | exit status | output | password asked
    local su=(su alice -c "id -un") input expected asked matches
    for row in "$finger||0|alice|no" "|alice-secret|0|alice|yes" "|wrong|1||yes"; do
        IFS='|' read -r f input status expected asked <<<"$row"
        local name="su by bob, finger ${f:-stranger}${input:+, password $input}"
        echo "-- $name"
        matches=$(matches_received)
        log_in "$f" "${input:+$input$'\n'}" bob "${su[@]}"
        sim lift
        printf '%s\n' "$got_all"
        expect_eq "$name: exit status" "$status" "$got_status"
        if [ -n "$expected" ]; then
            expect_line "$name: runs as $expected" "$expected" "$got_out"
        elif grep -qx alice <<<"$got_out"; then
            fail "$name: the command ran: $got_out"
        fi
        [ "$(matches_received)" -gt "$matches" ] || fail "$name: pam_fprintd asked the dongle for no match"
        if [ "$asked" = yes ]; then
            expect_contains "$name: asks for the password" "Password: " "$got_all"
        else
            expect_lacks "$name: asks for no password" "Password: " "$got_all"
        fi
    done

    echo "-- the bridge purged: fprintd's files come back"
    in_box_sh 'DEBIAN_FRONTEND=noninteractive apt-get purge -y vfingerprint-fprint-bridge >/run/apt.log 2>&1 ||
        { cat /run/apt.log; exit 1; }'
    expect_eq "fprintd's files after the purge" "$before" "$(in_box sha256sum "${fprintd_files[@]}")"
    local shipped
    shipped=$(in_box_sh 'cd / && grep -E " (${1#/}|${2#/})\$" /var/lib/dpkg/info/fprintd.md5sums |
        md5sum -c' "${fprintd_files[@]}" 2>&1) || true
    expect_eq "fprintd's files as its package shipped them" \
        "$(printf '%s: OK\n' "${fprintd_files[@]#/}")" "$shipped"
    expect_eq "diversions left" "" "$(in_box dpkg-divert --list | grep -F vfingerprint || true)"
    expect_eq "processes of the bridge after the purge" "" "$(program_pids "$bridge")"
    expect_eq "alice's file after the purge" "$finger" "$(file_of alice)"
}

# What the simulated dongle received and printed, beside the journal.
save_sim_output() {
    [ -z "$box" ] || in_box cat /run/vfp-dongle-sim.output >"$logs/$box.dongle" 2>/dev/null || true
}

# Each check in a subshell of its own: set -e holds there (it would not in a
# "||" list), and its container is powered off when it ends, however it ends.
run_check() {
    local check=$1
    trap 'save_sim_output; ct_stop_all' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    local started=$SECONDS
    "check_${check//-/_}"
    printf 'check %s passed in %d s\n' "$check" $((SECONDS - started))
}

step "checks: ${checks[*]} (up to $jobs at a time; logs in $logs)"
declare -A job_of=()
failed=()
finish_one() {
    local pid status=0
    wait -n -p pid || status=$?
    local check=${job_of[$pid]}
    unset "job_of[$pid]"
    printf '\n-- %s --\n' "$check"
    cat "$logs/$check.log"
    if [ "$status" -ne 0 ]; then
        failed+=("$check")
        echo "check $check FAILED (status $status); journals and consoles in $logs"
    fi
}
for check in "${checks[@]}"; do
    while [ ${#job_of[@]} -ge "$jobs" ]; do finish_one; done
    run_check "$check" >"$logs/$check.log" 2>&1 &
    job_of[$!]=$check
done
while [ ${#job_of[@]} -gt 0 ]; do finish_one; done

step "done"
ct_leftovers || failed+=("(leftovers on the host)")
if [ ${#failed[@]} -gt 0 ]; then
    echo "system-test: FAILED: ${failed[*]}"
    exit 1
fi
echo "system-test: all passed: ${checks[*]}"
