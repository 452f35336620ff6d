#!/usr/bin/env bash
# Runs a test program in a private mount namespace whose /opt is an empty tmpfs holding
# /opt/tevra/configs, so the daemon's fixed file paths never reach the machine's own.
set -euo pipefail
if [ "${STATION_CONFIGS_NS:-}" != 1 ]; then
    user=()
    [ "$(id -u)" -ne 0 ] && user=(--map-root-user)
    STATION_CONFIGS_NS=1 exec unshare --mount --fork --kill-child "${user[@]}" -- "$0" "$@"
fi
mount --make-rprivate /
mount -t tmpfs tmpfs /opt
mkdir -p /opt/tevra/configs/default_config
exec "$@"
