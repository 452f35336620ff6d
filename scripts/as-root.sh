# Sourced first by the scripts that need root (packages, /opt/tevra, namespaces):
# when started by another user, the calling script runs again through sudo.
if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
        exec sudo -E bash "$0" "$@"
    fi
    echo "$0: run this as root (sudo is not installed)" >&2
    exit 1
fi
