#!/usr/bin/env bash
# Runs a test program in a private network namespace with its own broker on
# 127.0.0.1:1883, and stops that broker by its pid afterwards.
set -euo pipefail
if [ "${STATION_LINK_NS:-}" != 1 ]; then
    user=()
    [ "$(id -u)" -ne 0 ] && user=(--map-root-user)
    STATION_LINK_NS=1 exec unshare --net --fork --kill-child "${user[@]}" -- "$0" "$@"
fi
ip link set lo up
conf=$(mktemp)
printf 'listener 1883 127.0.0.1\nallow_anonymous true\npersistence false\n' >"$conf"
mosquitto -c "$conf" >/dev/null 2>&1 &
broker=$!
trap 'kill "$broker" 2>/dev/null; wait "$broker" 2>/dev/null; rm -f "$conf"' EXIT
# The test starts once the broker accepts connections, within 20 s on a busy machine.
for ((i = 0; ; i++)); do
    (exec 3<>/dev/tcp/127.0.0.1/1883) 2>/dev/null && break
    if ! kill -0 "$broker" 2>/dev/null; then
        echo "run_with_broker: mosquitto ended before listening on 127.0.0.1:1883" >&2
        exit 1
    fi
    if ((i >= 400)); then
        echo "run_with_broker: nothing listens on 127.0.0.1:1883 after 20 s" >&2
        exit 1
    fi
    sleep 0.05
done
"$@"
