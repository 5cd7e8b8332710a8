# shellcheck shell=bash
# Booted Debian systems in systemd-nspawn containers, driven from outside with
# nsenter: for tests that need what a user's machine has (systemd as PID 1,
# the system bus, the journal, the system's own PAM stack). Source it from a
# bash script that runs as root:
#
#   ct_init WORK_DIR LOG_DIR   once, in the main shell: where the containers'
#                              files go (removed at exit) and where their
#                              journals and consoles are kept
#   ct_root RELEASE CACHE_DIR PACKAGE...
#                              prints the path of a minimal root of RELEASE
#                              (debootstrap --variant=minbase) with PACKAGE...
#                              and their dependencies: made once, cached under
#                              CACHE_DIR by release and list (a changed list is
#                              a new root, and the release's older roots go)
#   ct_boot NAME ROOT [STATE_DIR] [-- NSPAWN_ARGUMENT...]
#                              boots ROOT as container NAME and waits until its
#                              manager is up. ROOT itself is never written:
#                              the boot's changes go to a tmpfs that ends with
#                              it, or, with STATE_DIR, to that directory, where
#                              the next boot with it finds them (a reboot)
#   ct_run NAME COMMAND...     runs COMMAND as root in the container with a
#                              clean environment; standard input, output and
#                              the exit status pass through
#   ct_sh NAME SCRIPT [ARG...] the same for a shell script (sh -c)
#   ct_journal NAME FILE       the journal of the current boot into FILE
#   ct_poweroff NAME           saves the journal into LOG_DIR/NAME.journal,
#                              powers off and waits (bounded); what does not
#                              stop in time is killed, and that fails
#   ct_stop_all                ct_poweroff for every container this shell
#                              booted (in the main shell: every container)
#   ct_leftovers               fails when a container's process, mount or
#                              cgroup is left on the host
#
# A subshell may boot containers too (the state is kept in files under
# WORK_DIR); it should run ct_stop_all on its own exit. Every wait is bounded
# (CT_BOOT_TIMEOUT, CT_STOP_TIMEOUT seconds). On exit, Ctrl-C or a failure the
# main shell's trap powers off what still runs, after saving its journal,
# removes WORK_DIR and what systemd-nspawn made on the host.
#
# Why the options:
# - no machined on the hosts that run this: --register=no --keep-unit;
# - each container runs in a cgroup of its own below this process's one
#   (nspawn puts "payload" and "supervisor" below its cgroup and leaves them
#   behind, and two containers started from one cgroup would share them),
#   removed again after the power-off. This works on a unified host and on a
#   hybrid one (cgroup v1 plus the unified hierarchy), where the container's
#   systemd gets the hybrid layout too;
# - its own network namespace with only a loopback (--private-network):
#   nothing in it reaches a network, and abstract sockets are not shared;
# - the host's journal, time zone and resolver are left alone
#   (--link-journal=no, --timezone=off, --resolv-conf=off);
# - the console goes to LOG_DIR/NAME.console (--console=read-only), and the
#   container gets no terminal of the caller (setsid), so that Ctrl-C reaches
#   this script, which powers the container off in order.

CT_BOOT_TIMEOUT=${CT_BOOT_TIMEOUT:-60}
CT_STOP_TIMEOUT=${CT_STOP_TIMEOUT:-30}
CT_MIRROR=${CT_MIRROR:-http://deb.debian.org/debian}

ct_work=
ct_logs=
ct_main_pid=
ct_nspawn_dirs_made=()

ct_say() { printf '[container %s] %s\n' "$(date +%T)" "$*" >&2; }

ct_init() {
    ct_work=$1
    ct_logs=$2
    ct_main_pid=$BASHPID
    mkdir -p "$ct_work/ct" "$ct_logs"
    # systemd-nspawn makes these on the host and keeps them; they go at exit
    # when this run made them.
    local d
    for d in /run/systemd/nspawn/locks /run/systemd/nspawn/propagate /run/systemd/nspawn; do
        [ -e "$d" ] || ct_nspawn_dirs_made+=("$d")
    done
    trap 'ct_on_exit' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
}

ct_on_exit() {
    local status=$?
    trap - EXIT INT TERM
    ct_stop_all || [ "$status" -ne 0 ] || status=1
    # Only the main shell removes what all share, once the subshells that
    # booted containers have ended (their containers are off by now).
    if [ "$BASHPID" = "$ct_main_pid" ]; then
        wait
        local d
        for d in "${ct_nspawn_dirs_made[@]}"; do
            rmdir "$d" 2>/dev/null || true
        done
        rm -rf "$ct_work"
    fi
    exit "$status"
}

ct_stop_all() {
    local dir status=0
    for dir in "$ct_work"/ct/*/; do
        [ -f "$dir/nspawn" ] || continue
        [ "$BASHPID" = "$ct_main_pid" ] || [ "$(cat "$dir/owner")" = "$BASHPID" ] || continue
        ct_poweroff "$(basename "$dir")" || status=1
    done
    return $status
}

# The cache key: release, mirror and the sorted package list.
ct_root_key() {
    local release=$1
    shift
    { printf '%s\n' "$release" "$CT_MIRROR" && printf '%s\n' "$@" | sort -u; } | sha256sum | cut -c1-12
}

ct_root() {
    local release=$1 cache=$2
    shift 2
    local key dir
    key=$(ct_root_key "$release" "$@")
    dir=$cache/$release-$key
    if [ -d "$dir" ]; then
        printf '%s\n' "$dir"
        return 0
    fi
    mkdir -p "$cache"
    local partial=$dir.partial log=$cache/$release-$key.log
    rm -rf "$partial"
    ct_say "making the $release root with $# packages besides minbase: $dir"
    local include
    include=$(printf '%s,' "$@")
    if ! debootstrap --variant=minbase --include="${include%,}" "$release" "$partial" "$CT_MIRROR" \
        >"$log" 2>&1; then
        ct_say "debootstrap failed; the end of $log:"
        tail -n 20 "$log" >&2
        [ ! -f "$partial/debootstrap/debootstrap.log" ] ||
            tail -n 30 "$partial/debootstrap/debootstrap.log" >&2
        rm -rf "$partial"
        return 1
    fi
    # The downloaded packages are installed; a cached root does not need them.
    find "$partial/var/cache/apt/archives" -name '*.deb' -delete
    # debootstrap copies the host's name and resolver; the root gets its own
    # name, which it can resolve without a network (sudo asks for it).
    rm -f "$partial/etc/resolv.conf"
    echo "$release" >"$partial/etc/hostname"
    printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n' "$release" >"$partial/etc/hosts"
    local old
    for old in "$cache/$release"-*; do
        case "$old" in
        "$partial" | "$log") ;;
        *) rm -rf "$old" ;;
        esac
    done
    mv "$partial" "$dir"
    printf '%s\n' "$dir"
}

# This process's cgroup directories in the hierarchies that systemd-nspawn
# uses: the unified one and, on a hybrid host, the named "systemd" one.
ct_own_cgroups() {
    local self_v2 self_named
    self_v2=$(sed -n 's/^0:://p' /proc/self/cgroup)
    self_named=$(sed -n 's/^[0-9]*:name=systemd://p' /proc/self/cgroup)
    # mountinfo: ID PARENT DEV ROOT MOUNTPOINT OPTIONS... - FSTYPE SOURCE SUPEROPTIONS
    awk -v v2="$self_v2" -v named="$self_named" '
        function under(root, path) { return root == "/" ? path : substr(path, length(root) + 1) }
        {
            for (i = 7; $i != "-"; i++) {}
            fstype = $(i + 1); superopts = $(i + 3)
            if (fstype == "cgroup2" && v2 != "" && !seen2++)
                print $5 under($4, v2)
            else if (fstype == "cgroup" && superopts ~ /(^|,)name=systemd(,|$)/ && named != "" && !seenn++)
                print $5 under($4, named)
        }' /proc/self/mountinfo
}

# The container's PID 1 as the host sees it: the child of systemd-nspawn
# whose PID in its own namespace is 1.
ct_find_leader() {
    local nspawn=$1 status
    for status in /proc/[0-9]*/status; do
        if grep -q "^PPid:[[:space:]]*$nspawn\$" "$status" 2>/dev/null &&
            grep -q '^NSpid:[[:space:]]*[0-9]*[[:space:]]*1$' "$status" 2>/dev/null; then
            status=${status#/proc/}
            printf '%s\n' "${status%/status}"
            return 0
        fi
    done
    return 1
}

ct_state() { printf '%s/ct/%s/%s' "$ct_work" "$1" "$2"; }
ct_get() { cat "$(ct_state "$1" "$2")" 2>/dev/null; }

# When the kernel started process PID (field 22 of /proc/PID/stat): with the
# PID it names one process, also after the PID has been reused. Nothing for a
# process that has ended (also one not yet reaped).
ct_start_time() {
    local stat fields
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    read -ra fields <<<"${stat##*) }"
    [ "${fields[0]}" != Z ] || return 1
    printf '%s\n' "${fields[19]}"
}

ct_boot() {
    local name=$1 root=$2 state=
    shift 2
    if [ $# -gt 0 ] && [ "$1" != -- ]; then
        state=$1
        shift
    fi
    [ $# -eq 0 ] || shift # the "--"
    local dir=$ct_work/ct/$name console=$ct_logs/$name.console
    [ ! -f "$dir/nspawn" ] || {
        ct_say "$name runs already"
        return 1
    }
    rm -rf "$dir"
    mkdir -p "$dir"
    local options=(--boot --register=no --keep-unit --machine="$name" --private-network
        --link-journal=no --timezone=off --resolv-conf=off --console=read-only "$@")
    local cg cgroups=()
    while read -r cg; do
        cgroups+=("$cg/vfp-ct-$name-$$")
    done < <(ct_own_cgroups)
    printf '%s\n' "${cgroups[@]}" >"$dir/cgroups"
    (
        exec </dev/null >>"$console" 2>&1
        for cg in "${cgroups[@]}"; do
            mkdir -p "$cg" && echo "$BASHPID" >"$cg/cgroup.procs"
        done
        if [ -n "$state" ]; then
            # An overlay whose upper layer is STATE_DIR, mounted in a mount
            # namespace of its own: it goes away with the container.
            mkdir -p "$state/upper" "$state/work" "$dir/root"
            # shellcheck disable=SC2016 # expanded by the inner shell
            exec setsid unshare --mount --propagation private -- sh -c '
                mount -t overlay overlay -o "lowerdir=$1,upperdir=$2/upper,workdir=$2/work" "$0" ||
                    exit 1
                shift 2
                exec systemd-nspawn --directory="$0" "$@"
            ' "$dir/root" "$root" "$state" "${options[@]}"
        fi
        exec setsid systemd-nspawn --directory="$root" --volatile=overlay "${options[@]}"
    ) &
    echo $! >"$dir/nspawn"
    ct_start_time $! >"$dir/nspawn-start"
    echo "$BASHPID" >"$dir/owner"
    local nspawn=$! deadline=$((SECONDS + CT_BOOT_TIMEOUT)) leader=
    until leader=$(ct_find_leader "$nspawn"); do
        if ! ct_start_time "$nspawn" >/dev/null || [ $SECONDS -ge $deadline ]; then
            ct_say "$name did not start; its console:"
            tail -n 30 "$console" >&2
            ct_poweroff "$name" || true
            return 1
        fi
        sleep 0.1
    done
    ct_start_time "$leader" >"$dir/leader-start"
    echo "$leader" >"$dir/leader"
    # Up once the manager has finished starting; "degraded" names the units
    # that failed, which the caller's checks then meet.
    local now=
    while :; do
        now=$(ct_run "$name" systemctl is-system-running 2>/dev/null) || true
        case "$now" in
        running | degraded) break ;;
        esac
        if [ $SECONDS -ge $deadline ]; then
            ct_say "$name is still '$now' after ${CT_BOOT_TIMEOUT}s"
            ct_run "$name" systemctl --no-pager list-jobs >&2 || true
            return 1
        fi
        sleep 0.1
    done
    if [ "$now" = degraded ]; then
        ct_say "$name is up but degraded:"
        ct_run "$name" systemctl --no-pager --failed >&2 || true
    fi
}

ct_run() {
    local name=$1 leader
    shift
    # Never into a process that merely took over the PID of a container that
    # is gone: that could be one of the host's.
    leader=$(ct_get "$name" leader) || leader=
    if [ -z "$leader" ] || [ "$(ct_start_time "$leader")" != "$(ct_get "$name" leader-start)" ]; then
        ct_say "$name is not running"
        return 125
    fi
    nsenter --target="$leader" --mount --uts --ipc --net --pid --cgroup --root --wd -- \
        /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        HOME=/root LANG=C.UTF-8 TERM=dumb "$@"
}

ct_sh() {
    local name=$1 script=$2
    shift 2
    ct_run "$name" /bin/sh -c "$script" sh "$@"
}

ct_journal() {
    local name=$1 file=$2
    ct_run "$name" journalctl --sync >/dev/null 2>&1 || true
    ct_run "$name" journalctl --no-pager -b -o short-monotonic >"$file" 2>&1
}

# Processes in the container's PID namespace outside its cgroups: started
# from outside by ct_run.
ct_strays() {
    local name=$1 leader ns p
    leader=$(ct_get "$name" leader) || return 0
    ns=$(readlink "/proc/$leader/ns/pid") || return 0
    for p in /proc/[0-9]*; do
        [ "$(readlink "$p/ns/pid" 2>/dev/null)" = "$ns" ] || continue
        grep -q "/vfp-ct-$name-" "$p/cgroup" 2>/dev/null || echo "${p#/proc/}"
    done
}

ct_poweroff() {
    local name=$1 nspawn nspawn_start leader leader_start
    nspawn=$(ct_get "$name" nspawn) || return 0
    nspawn_start=$(ct_get "$name" nspawn-start) || nspawn_start=
    leader=$(ct_get "$name" leader) || leader=
    leader_start=$(ct_get "$name" leader-start) || leader_start=
    # Signals go only to the processes these were, never to a PID's new owner.
    ct_is() { [ -n "$1" ] && [ "$(ct_start_time "$1")" = "$2" ]; }
    if ct_is "$leader" "$leader_start"; then
        ct_journal "$name" "$ct_logs/$name.journal" || true
        # What ct_run started and is still running would hold the shutdown
        # up for a minute and a half: it goes first.
        ct_strays "$name" | xargs -r kill -KILL 2>/dev/null || true
    fi
    local deadline=$((SECONDS + CT_STOP_TIMEOUT)) status=0 asked=0
    while ct_is "$nspawn" "$nspawn_start" && [ $SECONDS -lt $deadline ]; do
        # A boot cut short may not have its PID 1 recorded, or may start it
        # only now; and a systemd that is still starting may not take the
        # request yet: SIGRTMIN+4 (power off) again every second.
        if ! ct_is "$leader" "$leader_start"; then
            leader=$(ct_find_leader "$nspawn") || leader=
            leader_start=$(ct_start_time "$leader") || leader_start=
        fi
        if ct_is "$leader" "$leader_start" && [ $((asked % 10)) = 0 ]; then
            kill -s RTMIN+4 "$leader" 2>/dev/null || true
        fi
        asked=$((asked + 1))
        sleep 0.1
    done
    if ct_is "$nspawn" "$nspawn_start"; then
        ct_say "$name did not power off within ${CT_STOP_TIMEOUT}s; killed"
        status=1
        # PID 1 of a PID namespace takes every process in it along, and
        # systemd-nspawn then cleans up after the container as usual.
        ct_is "$leader" "$leader_start" || leader=$(ct_find_leader "$nspawn") || leader=
        [ -z "$leader" ] || kill -KILL "$leader" 2>/dev/null || true
        deadline=$((SECONDS + 10))
        while ct_is "$nspawn" "$nspawn_start" && [ $SECONDS -lt $deadline ]; do
            sleep 0.1
        done
        ! ct_is "$nspawn" "$nspawn_start" || kill -KILL "$nspawn" 2>/dev/null || true
        while ct_is "$nspawn" "$nspawn_start"; do sleep 0.1; done
    fi
    # Reaped here when this shell started it (a zombie keeps its start time).
    wait "$nspawn" 2>/dev/null || true
    local cg
    while read -r cg; do
        for _ in 1 2 3 4 5 6 7 8 9 10; do
            [ -d "$cg" ] || break
            find "$cg" -depth -type d -exec rmdir {} + 2>/dev/null || sleep 0.2
        done
        [ ! -d "$cg" ] || ct_say "cannot remove the cgroup $cg"
    done <"$(ct_state "$name" cgroups)"
    rm -f "$(ct_state "$name" nspawn)" "$(ct_state "$name" leader)"
    return $status
}

ct_leftovers() {
    local left=0 dir
    for dir in "$ct_work"/ct/*/; do
        [ -d "$dir" ] || continue
        if [ -f "$dir/nspawn" ]; then
            ct_say "left running: $(basename "$dir") (systemd-nspawn $(cat "$dir/nspawn"))"
            left=1
        fi
        local cg
        while read -r cg; do
            if [ -d "$cg" ]; then
                ct_say "left: the cgroup $cg"
                left=1
            fi
        done <"$dir/cgroups"
    done
    if grep -qF " $ct_work/" /proc/self/mountinfo; then
        ct_say "left mounted:"
        grep -F " $ct_work/" /proc/self/mountinfo >&2
        left=1
    fi
    return $left
}
