#!/usr/bin/env bash
# Runs the station: the broker on 127.0.0.1:1883, the daemon with its console, and the
# front end when a display is available. Without a CAN interface "can0" the simulated
# bench stands in: the virtual CAN bus, a simulated ECU and the simulated relay chips.
# Stop it with Ctrl-C; every process started here is stopped by its pid.
set -euo pipefail

. "$(dirname "$0")/as-root.sh"
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"

bash scripts/setup.sh >/dev/null
build="$top/build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

confdir=/opt/tevra/configs
install -d "$confdir" "$confdir/default_config"
# Shipped files are installed once; the operator's settings are never overwritten.
(cd configs && find . -type f) | while read -r f; do
    dest="$confdir/${f#./}"
    if [ ! -e "$dest" ] || [ "$f" = "./default_config/default_config.json" ]; then
        install -D -m 0644 "configs/$f" "$dest"
    fi
done

run_dir=$(mktemp -d /tmp/station-run.XXXXXX)
pids=()
cleanup() {
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[i]}" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    rm -rf "$run_dir"
}
trap cleanup EXIT INT TERM

if ! (exec 3<>/dev/tcp/127.0.0.1/1883) 2>/dev/null; then
    mosquitto -c deploy/mosquitto.conf &
    pids+=($!)
    for _ in $(seq 50); do
        (exec 3<>/dev/tcp/127.0.0.1/1883) 2>/dev/null && break
        sleep 0.1
    done
fi

preload=()
if ! ip link show can0 >/dev/null 2>&1 && [ -x "$build/sim/vcan/vcan_bus" ]; then
    echo "station: no can0 interface: running on the simulated bench (log in $run_dir)"
    export VCAN_SOCKET="$run_dir/vcan.sock"
    "$build/sim/vcan/vcan_bus" --socket "$VCAN_SOCKET" --log "$run_dir/can0.log" &
    pids+=($!)
    for _ in $(seq 50); do [ -S "$VCAN_SOCKET" ] && break; sleep 0.1; done
    if [ -x "$build/sim/ecu/sim_ecu" ]; then
        LD_PRELOAD="$build/sim/vcan/libvcan_preload.so" \
            "$build/sim/ecu/sim_ecu" --scenario sim/ecu/scenarios/default.json \
            >"$run_dir/sim_ecu.log" 2>&1 &
        pids+=($!)
    fi
    preload+=("$build/sim/vcan/libvcan_preload.so")
fi
if [ ! -e /dev/gpiochip4 ] && [ -f "$build/sim/gpio/libgpio_preload.so" ]; then
    export GPIO_SIM_STATE="$run_dir/relays.json"
    echo "station: no GPIO chips: relay levels are written to $GPIO_SIM_STATE"
    preload+=("$build/sim/gpio/libgpio_preload.so")
fi

if [ -x "$build/ui/ui" ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ] || [ -n "${QT_QPA_PLATFORM:-}" ]; }; then
    (cd "$build/ui" && exec ./ui >"$run_dir/ui.log" 2>&1) &
    pids+=($!)
fi

LD_PRELOAD="$(IFS=:; echo "${preload[*]:-}")" "$build/app/app" &
pids+=($!)
wait "${pids[-1]}"
