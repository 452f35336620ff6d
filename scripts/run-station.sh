#!/usr/bin/env bash
# Runs the whole station on this machine: the broker (127.0.0.1:1883 only), the daemon
# `app`, the front end `ui` and the simulated update service. Without a CAN interface
# "can0" the simulated bench stands in: the virtual CAN bus, the simulated ECU with
# sim/ecu/scenarios/station.json and the simulated relay chips. With a display the front
# end opens a window; without one it draws on an X server with VNC (TigerVNC's Xvnc) that
# serves its screen on 127.0.0.1 only, behind a VNC password made at the first run. A front
# end that ends is started again (at most 5 times a minute); any other program that ends
# ends the station. Installs what is missing (scripts/setup.sh) and builds first. Ctrl-C
# stops every process started here, by its pid, and their children.
#
#   STATION_BUILD=<dir>      a configured build tree to use instead of <top>/build; it is
#                            built as it is configured (cmake --build, never reconfigured)
#   STATION_VNC_PORT=<port>  the VNC port when there is no display (default 5900)
#   STATION_VNC_DIR=<dir>    the folder of the VNC password (default /var/lib/station-run)
set -euo pipefail

. "$(dirname "$0")/as-root.sh"
# The programs read their broker logins at the fixed path /opt/tevra/mqtt: this run's own
# are bind-mounted there, in a mount namespace of this script and its programs only (the
# same pid; the machine's /opt/tevra/mqtt stays as it is for everything else).
if [ "${STATION_RUN_MOUNT_NS:-}" != "$$" ]; then
    STATION_RUN_MOUNT_NS=$$ exec unshare --mount --propagation private -- bash "$0" "$@"
fi
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"

say() { printf 'station: %s\n' "$*"; }
die() {
    printf 'station: %s\n' "$*" >&2
    exit 1
}

run_dir=$(mktemp -d /tmp/station-run.XXXXXX)
chmod 0755 "$run_dir"

# ---- the programs started here: names, pids, stop ---------------------------------------
pids=()
names=()
stopping=0

started() {  # started NAME PID
    names+=("$1")
    pids+=("$2")
}
# A program started again keeps its place; one that ended and waits for its restart has
# an empty pid.
program_pid() {  # program_pid NAME PID
    local i
    for i in "${!names[@]}"; do
        if [ "${names[i]}" = "$1" ]; then
            pids[i]=$2
            return 0
        fi
    done
    started "$1" "$2"
}
pid_of() {  # pid_of NAME: its pid, empty while it is down or when it never started
    local i
    for i in "${!names[@]}"; do
        [ "${names[i]}" = "$1" ] && echo "${pids[i]}" && return 0
    done
}
running_pids() {
    local p
    for p in "${pids[@]}"; do [ -n "$p" ] && echo "$p"; done
}
timer_pid=  # the pause before a restart

# Every descendant of the given pids (a shell command the daemon runs, for instance).
descendants() {
    local -A kids_of=()
    local pid ppid p c
    while read -r pid ppid; do
        kids_of[$ppid]+=" $pid"
    done < <(ps -e -o pid=,ppid=)
    local queue=("$@")
    while ((${#queue[@]})); do
        p=${queue[0]}
        queue=("${queue[@]:1}")
        for c in ${kids_of[$p]:-}; do
            echo "$c"
            queue+=("$c")
        done
    done
}

alive() {  # alive PID: running (a zombie waiting to be reaped counts as gone)
    local stat state
    { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
    state=${stat##*) }
    state=${state%% *}
    [ -n "$state" ] && [ "$state" != Z ]
}

stop_all() {
    [ "$stopping" = 1 ] && return 0
    stopping=1
    trap '' INT TERM  # a second Ctrl-C does not cut the stop short
    if [ -n "$timer_pid" ]; then
        kill -TERM "$timer_pid" 2>/dev/null || true
    fi
    local live
    mapfile -t live < <(running_pids)
    if ((${#live[@]})); then
        say "stopping ${names[*]}"
        local all i p left
        mapfile -t all < <(descendants "${live[@]}")
        all=("${live[@]}" "${all[@]}")
        for ((i = ${#live[@]} - 1; i >= 0; i--)); do
            kill -TERM "${live[i]}" 2>/dev/null || true
        done
        for _ in $(seq 100); do  # up to 10 s
            left=()
            for p in "${all[@]}"; do alive "$p" && left+=("$p"); done
            ((${#left[@]})) || break
            sleep 0.1
        done
        if ((${#left[@]})); then
            say "still running after 10 s, killed: ${left[*]}"
            kill -KILL "${left[@]}" 2>/dev/null || true
        fi
        wait 2>/dev/null || true
    fi
    rm -f "$run_dir/vcan.sock" "$run_dir/ecu.ctl"
    say "stopped; the logs stay in $run_dir"
}
trap stop_all EXIT
trap 'stop_all; exit 130' INT
trap 'stop_all; exit 143' TERM

# wait_until SECONDS WHAT PID TEST...: runs TEST until it succeeds, every 5 ms for the
# first half second (start-up steps take milliseconds) and every 50 ms after that; gives up
# (status 1, with a line saying why) when the process PID has ended or after SECONDS.
wait_until() {
    local seconds=$1 what=$2 pid=$3
    shift 3
    local deadline=$((SECONDS + seconds)) looks=0
    until "$@"; do
        if ! alive "$pid"; then
            say "$what: the program ended; its log: $(log_of "$pid")"
            return 1
        fi
        if ((SECONDS >= deadline)); then
            say "no $what within ${seconds} s"
            return 1
        fi
        if ((looks++ < 100)); then sleep 0.005; else sleep 0.05; fi
    done
}
log_of() {
    local i
    for i in "${!pids[@]}"; do
        [ "${pids[i]}" = "$1" ] && echo "$run_dir/${names[i]}.log" && return
    done
}
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# ---- the front end and its screen: start and restart --------------------------------------
# vnc_password DIR: the VNC password, made once with random bytes and kept for every later
# run: DIR/vnc.password in plain text for the operator and DIR/vnc.passwd in the form
# viewers and the VNC server read (vncpasswd -f), both readable by root only, in a folder
# only root can enter. A VNC password has at most 8 characters.
vnc_password() {
    local dir=$1 pw
    if [ ! -d "$dir" ]; then
        install -d -m 0700 "$dir" || die "creating $dir failed"
    fi
    [ "$(stat -c %u "$dir")" = 0 ] || die "$dir does not belong to root: move it away"
    chmod 0700 "$dir" || die "chmod 0700 $dir failed"
    if [ -s "$dir/vnc.password" ] && [ -s "$dir/vnc.passwd" ]; then
        chmod 0600 "$dir/vnc.password" "$dir/vnc.passwd" || die "chmod 0600 in $dir failed"
        return 0
    fi
    # 6 random bytes in base64 are 8 characters; the password reaches vncpasswd on its
    # standard input, never on a command line.
    pw=$(head -c 6 /dev/urandom | base64 | tr '+/' '-_') || die "reading /dev/urandom failed"
    [ ${#pw} = 8 ] || die "no random password made: '${#pw}' characters"
    (
        umask 077
        printf '%s\n' "$pw" >"$dir/vnc.password.new" &&
            printf '%s\n' "$pw" | vncpasswd -f >"$dir/vnc.passwd.new" &&
            [ "$(stat -c %s "$dir/vnc.passwd.new")" = 8 ] &&
            mv "$dir/vnc.passwd.new" "$dir/vnc.passwd" &&
            mv "$dir/vnc.password.new" "$dir/vnc.password"
    ) || die "writing the VNC password files in $dir failed"
    say "made a new VNC password: $dir/vnc.password"
}

# x_cookie FILE: an X authority file with one random cookie valid for any display number
# (family "wild", no address, no number), root only.
x_cookie() {
    (
        umask 077
        {
            printf '\377\377\000\000\000\000\000\022MIT-MAGIC-COOKIE-1\000\020'
            head -c 16 /dev/urandom
        } >"$1" && [ "$(stat -c %s "$1")" = 44 ]
    ) || die "writing the X authority file $1 failed"
}

# start_screen: the X server with VNC (TigerVNC's Xvnc) on a free display number, VNC on
# 127.0.0.1:$port only, VNC password authentication only; waits until it accepts clients.
# Sets display; the pid goes in as Xvnc.
display=
start_screen() {
    local ready="$private/display" pid
    : >"$ready" || die "writing $ready failed"
    # -displayfd: the server takes the first free display and writes its number once it
    # accepts connections. (-localhost would add ::1; -interface alone keeps to 127.0.0.1.)
    # The front end draws without OpenGL: no GLX, which saves the software renderer's
    # ~50 MiB.
    Xvnc -displayfd 3 -auth "$xauth_file" -nolisten tcp -extension GLX \
        -rfbport "$port" -interface 127.0.0.1 \
        -SecurityTypes VncAuth -PasswordFile "$vnc_dir/vnc.passwd" \
        -geometry 1024x600 -depth 24 -desktop station -AcceptSetDesktopSize=0 \
        3>"$ready" >>"$run_dir/Xvnc.log" 2>&1 </dev/null &
    pid=$!
    program_pid Xvnc "$pid"
    wait_until 20 "VNC server" "$pid" test -s "$ready" || return 1
    display=$(head -c 16 "$ready" | tr -dc 0-9)
    [ -n "$display" ] || {
        say "the VNC server wrote no display number; its log: $run_dir/Xvnc.log"
        return 1
    }
}

# start_ui: the front end, from the folder with the eye images it loads by their bare names.
start_ui() {
    local env=("${ui_env[@]}")
    [ "$vnc" = 1 ] && env+=(DISPLAY=":$display")
    (cd "$build/ui" && exec env "${env[@]}" ./ui) >>"$run_dir/ui.log" 2>&1 &
    program_pid ui $!
}

# ---- install, build ---------------------------------------------------------------------
say "logs of this run: $run_dir"
say "installing what is missing (scripts/setup.sh)"
if ! bash scripts/setup.sh >"$run_dir/setup.log" 2>&1; then
    tail -n 20 "$run_dir/setup.log" >&2
    die "set-up failed; its log: $run_dir/setup.log"
fi

if [ -n "${STATION_BUILD:-}" ]; then
    build=$(cd "$STATION_BUILD" && pwd) || die "STATION_BUILD=$STATION_BUILD: no such folder"
    [ -f "$build/CMakeCache.txt" ] || die "STATION_BUILD=$STATION_BUILD is not a configured build tree"
else
    build="$top/build"
    if [ ! -f "$build/CMakeCache.txt" ]; then
        say "configuring $build"
        cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$run_dir/build.log" 2>&1 ||
            die "configuring failed; its log: $run_dir/build.log"
    fi
fi
# Only the station's programs; a Ninja tree knows its targets, any other is built whole.
wanted=(app ui sim_ecu vcan_bus vcan_preload gpio_preload sim_fota)
targets=()
generator=$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$build/CMakeCache.txt")
make_program=$(sed -n 's/^CMAKE_MAKE_PROGRAM:[A-Z]*=//p' "$build/CMakeCache.txt")
if [ "$generator" = Ninja ] && [ -x "$make_program" ]; then
    known=$("$make_program" -C "$build" -t targets all 2>/dev/null | cut -d: -f1)
    for t in "${wanted[@]}"; do
        grep -qx "$t" <<<"$known" && targets+=("$t")
    done
fi
say "building in $build"
build_cmd=(cmake --build "$build" -j "$(nproc)")
((${#targets[@]})) && build_cmd+=(--target "${targets[@]}")
if ! "${build_cmd[@]}" >>"$run_dir/build.log" 2>&1; then
    tail -n 30 "$run_dir/build.log" >&2
    die "build failed; its log: $run_dir/build.log"
fi
[ -x "$build/app/app" ] || die "no daemon in $build/app/app"

# ---- configuration ----------------------------------------------------------------------
confdir=/opt/tevra/configs
install -d "$confdir" "$confdir/default_config"
# Shipped files are installed once; the operator's settings are never overwritten.
(cd configs && find . -type f) | while read -r f; do
    dest="$confdir/${f#./}"
    if [ ! -e "$dest" ] || [ "$f" = "./default_config/default_config.json" ]; then
        install -D -m 0644 "configs/$f" "$dest"
    fi
done

# ---- the front end's screen -------------------------------------------------------------
ui_where=
ui_env=()
view=()
vnc=0  # 1: the front end draws on an X server of ours that serves its screen over VNC
if [ -x "$build/ui/ui" ]; then
    if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ] || [ -n "${QT_QPA_PLATFORM:-}" ]; then
        ui_where="in a window"
    else
        vnc=1
        port=${STATION_VNC_PORT:-5900}
        port_open "$port" && die "port $port is taken: set STATION_VNC_PORT to a free one"
        for tool in Xvnc vncpasswd; do
            command -v "$tool" >/dev/null || die "no $tool: scripts/setup.sh installs it"
        done
        vnc_dir=${STATION_VNC_DIR:-/var/lib/station-run}
        vnc_password "$vnc_dir"
        # The X server admits only clients with its cookie (the front end): no other local
        # process draws on or reads the screen around the VNC password.
        private="$run_dir/private"
        install -d -m 0700 "$private" || die "creating $private failed"
        xauth_file="$private/xauthority"
        x_cookie "$xauth_file"
        ui_env=(QT_QPA_PLATFORM=xcb XAUTHORITY="$xauth_file"
            XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$private}")
        ui_where="on VNC at 127.0.0.1:$port (this machine only)"
        view=("the VNC password is in $vnc_dir/vnc.password (root only); viewers take"
            "  $vnc_dir/vnc.passwd with -passwd. Look at the screen (Debian: tigervnc-viewer):"
            "    vncviewer 127.0.0.1::$port"
            "  from another machine, through ssh:"
            "    ssh -L $port:127.0.0.1:$port <user>@<this machine>   then there: vncviewer 127.0.0.1::$port")
    fi
fi

# ---- the programs -----------------------------------------------------------------------
lines=()  # what runs, printed once everything is up
scenario=sim/ecu/scenarios/station.json

# The kind of bus: none (the simulated bench), a kernel virtual can0, or a real one.
if ! ip link show can0 >/dev/null 2>&1; then
    bus=virtual
    [ -x "$build/sim/vcan/vcan_bus" ] || die "no can0 and no virtual bus built in $build/sim/vcan"
elif ip -details link show can0 | grep -qw vcan; then
    bus=kernel-vcan
else
    bus=real
fi

# The broker as shipped (logins, ACL) with this run's own credentials: one file per
# program in $run_dir/mqtt (mode 0600, bind-mounted on /opt/tevra/mqtt) with a random
# password, and their hashes in the broker's password file. No password is ever on a
# command line: printf is the shell's own, and mosquitto_passwd -U hashes a file in place.
# The broker reads its files as user mosquitto once it has dropped root.
make_logins() {
    local broker_dir=$run_dir/broker users=(app ui fota recorder) user pw
    install -d -m 0700 "$run_dir/mqtt"
    install -d -m 0750 "$broker_dir"
    (
        umask 077
        : >"$broker_dir/mosquitto.passwd"
        for user in "${users[@]}"; do
            pw=$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')
            [ ${#pw} -eq 24 ] || exit 1
            printf '%s:%s\n' "$user" "$pw" >"$run_dir/mqtt/$user.cred"
            printf '%s:%s\n' "$user" "$pw" >>"$broker_dir/mosquitto.passwd"
            if [ "$user" = recorder ]; then
                # The session recorder's options file (mosquitto_sub reads it from
                # $XDG_CONFIG_HOME/mosquitto_sub): its login without a command line.
                install -d -m 0700 "$run_dir/recorder"
                printf -- '-u recorder\n-P %s\n' "$pw" >"$run_dir/recorder/mosquitto_sub"
            fi
        done
    ) || return 1
    mosquitto_passwd -U "$broker_dir/mosquitto.passwd" || return 1
    # The simulated update service also takes a scenario and reports its state on its
    # control topics.
    { cat deploy/mosquitto.acl
      printf '\n# The simulated update service'"'"'s control topics.\nuser fota\n'
      printf 'topic read sim/fota/scenario\ntopic write sim/fota/state\n'; } \
        >"$broker_dir/mosquitto.acl" || return 1
    sed -e "s|/etc/tevra/mosquitto.passwd|$broker_dir/mosquitto.passwd|" \
        -e "s|/etc/tevra/mosquitto.acl|$broker_dir/mosquitto.acl|" \
        deploy/mosquitto.conf >"$broker_dir/mosquitto.conf" || return 1
    if getent group mosquitto >/dev/null; then
        chgrp mosquitto "$broker_dir" "$broker_dir/mosquitto.passwd" "$broker_dir/mosquitto.acl" &&
            chmod 0640 "$broker_dir/mosquitto.passwd" "$broker_dir/mosquitto.acl" || return 1
    fi
    install -d /opt/tevra/mqtt && mount --bind "$run_dir/mqtt" /opt/tevra/mqtt
}

# Broker and virtual bus start side by side; the ECU needs the bus, the daemon both.
broker_pid=
recorder_env=()
if port_open 1883; then
    lines+=("broker     a broker already listens on 127.0.0.1:1883: the station uses it, with"
        "           the logins this machine has in /opt/tevra/mqtt (if any)")
else
    make_logins || die "creating the broker logins in $run_dir failed"
    recorder_env=(XDG_CONFIG_HOME="$run_dir/recorder")
    mosquitto -c "$run_dir/broker/mosquitto.conf" >"$run_dir/mosquitto.log" 2>&1 &
    broker_pid=$!
    started mosquitto "$broker_pid"
    lines+=("broker     mosquitto on 127.0.0.1:1883 (pid $broker_pid), logins only: each"
        "           program's in $run_dir/mqtt")
fi
bus_preload=()  # what puts a program on the virtual bus
ecu_args=()
if [ "$bus" = virtual ]; then
    export VCAN_SOCKET="$run_dir/vcan.sock"
    "$build/sim/vcan/vcan_bus" --socket "$VCAN_SOCKET" --log "$run_dir/can0.log" \
        >"$run_dir/vcan_bus.log" 2>&1 &
    started vcan_bus $!
    lines+=("CAN        no can0: the virtual bus (pid $!), every frame in $run_dir/can0.log")
    wait_until 20 "virtual bus socket" $! test -S "$VCAN_SOCKET" || exit 1
    bus_preload=("$build/sim/vcan/libvcan_preload.so")
elif [ "$bus" = kernel-vcan ]; then
    lines+=("CAN        can0 is a kernel virtual bus: the daemon uses it")
    ecu_args=(--iface can0)
else
    lines+=("CAN        can0: the daemon talks to the vehicle on it")
fi
if [ "$bus" != real ]; then
    LD_PRELOAD="${bus_preload[*]:-}" "$build/sim/ecu/sim_ecu" --scenario "$scenario" \
        "${ecu_args[@]}" --control "$run_dir/ecu.ctl" >"$run_dir/sim_ecu.log" 2>&1 &
    started sim_ecu $!
    lines+=("ECU        simulated, $scenario (pid $!)")
    wait_until 20 "simulated ECU" $! test -S "$run_dir/ecu.ctl" || exit 1
fi
if [ -n "$broker_pid" ]; then
    wait_until 20 "broker on 127.0.0.1:1883" "$broker_pid" port_open 1883 || exit 1
fi
# The session recorder: every message on the station's topics, one JSON line each with its
# time ("tst") and the payload as a string, next to the bus log.
env "${recorder_env[@]}" mosquitto_sub -h 127.0.0.1 -p 1883 -q 1 -t 'dt/#' -F '%j' \
    >"$run_dir/session.jsonl" 2>"$run_dir/recorder.log" &
started recorder $!
lines+=("recorder   every message on dt/# in $run_dir/session.jsonl (pid $!)")

app_preload=("${bus_preload[@]}")
if [ ! -e /dev/gpiochip4 ] && [ -f "$build/sim/gpio/libgpio_preload.so" ]; then
    export GPIO_SIM_STATE="$run_dir/relays.json"
    app_preload+=("$build/sim/gpio/libgpio_preload.so")
    lines+=("relays     no GPIO chips: simulated, every line level in $GPIO_SIM_STATE")
fi

if [ -x "$build/sim/fota/sim_fota" ]; then
    "$build/sim/fota/sim_fota" >"$run_dir/sim_fota.log" 2>&1 &
    started sim_fota $!
    lines+=("updates    the simulated update service (pid ${pids[-1]})")
fi

# The front end reads ecu_info.json once, at its start, and rewrites the live page's
# "show" flags from it; the daemon reads those flags at its start (the live values it
# requests) and then rewrites ecu_info.json. A file left by an earlier run would make the
# two disagree, so it goes (the daemon writes a new one first thing), and the front end has
# read the configuration before the daemon starts.
rm -f "$confdir/ecu_info.json"
if [ -n "$ui_where" ]; then
    if [ "$vnc" = 1 ]; then
        start_screen || exit 1
        lines+=("screen     Xvnc on display :$display, VNC on 127.0.0.1:$port with a password (pid $(pid_of Xvnc))")
    fi
    start_ui
    lines+=("front end  ui $ui_where (pid $!), log $run_dir/ui.log")
    ui_read() { grep -qE '^\[Main\] (First paint|Live availability)' "$run_dir/ui.log"; }
    wait_until 30 "front end start-up" $! ui_read || exit 1
else
    lines+=("front end  not built in $build/ui")
fi

LD_PRELOAD="$(IFS=:; echo "${app_preload[*]:-}")" "$build/app/app" >"$run_dir/app.log" 2>&1 &
started app $!
lines+=("daemon     app (pid $!), its console: tail -f $run_dir/app.log")

say "running:"
for l in "${lines[@]}"; do printf '  %s\n' "$l"; done
for l in "${view[@]}"; do say "$l"; done
say "Ctrl-C stops all of it"

# Runs until Ctrl-C. The front end that ends is started again (with its X server when that
# ended), 2 s later as its unit is, and at most 5 times in 60 s: a 6th start waits until
# the first of those is 60 s old. Any other program that ends by itself ends the station.
restart_pause=2
restart_burst=5
restart_window=60
restarts=()      # SECONDS of the recent restarts of the front end
ended_how() {    # ended_how STATUS: "status N" or "killed by SIGNAME"
    if (($1 > 128)) && kill -l "$(($1 - 128))" >/dev/null 2>&1; then
        echo "killed by SIG$(kill -l "$(($1 - 128))")"
    else
        echo "status $1"
    fi
}
# stop_program NAME: TERM, then KILL after 5 s, to the one process (by its pid).
stop_program() {
    local pid
    pid=$(pid_of "$1")
    [ -n "$pid" ] || return 0
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do
        alive "$pid" || break
        sleep 0.1
    done
    alive "$pid" && kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null || true
    program_pid "$1" ""
}
# schedule_restart WHAT HOW: the pause before the restart, unless one is already running
# (the front end and its X server often end together).
timer_due=0
schedule_restart() {
    if [ -n "$timer_pid" ]; then
        say "$1 ended ($2), restarting in $((timer_due > SECONDS ? timer_due - SECONDS : 0)) s"
        return 0
    fi
    local now=$SECONDS recent=() t pause=$restart_pause
    for t in "${restarts[@]}"; do
        ((now - t < restart_window)) && recent+=("$t")
    done
    restarts=("${recent[@]}")
    if ((${#restarts[@]} >= restart_burst)); then
        pause=$((restarts[0] + restart_window - now))
        ((pause < restart_pause)) && pause=$restart_pause
        say "$1 ended ($2), restarting in $pause s: $restart_burst restarts in the last $restart_window s"
    else
        say "$1 ended ($2), restarting in $pause s"
    fi
    sleep "$pause" &
    timer_pid=$!
    timer_due=$((now + pause))
}
restart_front_end() {
    restarts+=("$SECONDS")
    if [ "$vnc" = 1 ] && [ -z "$(pid_of Xvnc)" ]; then
        if ! start_screen; then
            stop_program Xvnc
            schedule_restart Xvnc "no start"
            return 0
        fi
        say "Xvnc restarted on display :$display (pid $(pid_of Xvnc))"
    fi
    if [ -z "$(pid_of ui)" ]; then
        start_ui
        say "ui restarted (pid $!)"
    fi
}

while true; do
    mapfile -t waiting < <(running_pids)
    [ -n "$timer_pid" ] && waiting+=("$timer_pid")
    rc=0
    ended=
    # (the shell's own "Killed" notice is left out: the lines below say what ended and how)
    { wait -n -p ended "${waiting[@]}"; } 2>/dev/null || rc=$?
    if [ -n "$timer_pid" ] && [ "${ended:-}" = "$timer_pid" ]; then
        timer_pid=
        restart_front_end
        continue
    fi
    name=
    for i in "${!pids[@]}"; do
        [ -n "${ended:-}" ] && [ "${pids[i]}" = "$ended" ] && name=${names[i]}
    done
    case "$name" in
        ui)
            program_pid ui ""
            schedule_restart ui "$(ended_how "$rc")"
            ;;
        Xvnc)
            # The front end has lost its display: it goes too, and both start again.
            program_pid Xvnc ""
            tail -n 5 "$run_dir/Xvnc.log" >&2
            stop_program ui
            schedule_restart Xvnc "$(ended_how "$rc")"
            ;;
        *)
            if [ -n "$name" ]; then
                say "$name ended by itself (status $rc); the end of its log:"
                tail -n 10 "$run_dir/$name.log" >&2
            else
                say "waiting for the programs failed (status $rc)"
            fi
            exit 1
            ;;
    esac
done
