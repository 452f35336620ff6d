#!/usr/bin/env bash
# Builds the station's Debian package, tevra-station_<version>_<arch>.deb, in
# build-pkg-<arch>/ (a build tree of its own):
#   bash scripts/package.sh            for this machine's architecture
#   bash scripts/package.sh arm64      cross-built with Debian's cross toolchain
# A cross build needs the target architecture added to dpkg and the :arm64 development
# packages; when some are missing the script installs them (as root, through sudo), and
# refuses any change that would remove a package.
set -euo pipefail

top="$(cd "$(dirname "$0")/.." && pwd)"
native="$(dpkg --print-architecture)"
arch="${1:-$native}"

case "$arch" in
    amd64 | arm64) ;;
    *)
        echo "usage: $0 [amd64|arm64]" >&2
        exit 2
        ;;
esac

# The :arm64 twins of the build's libraries (Multi-Arch: same, so each needs the very
# version installed for the build machine) and the cross compilers.
cross_packages() {
    local codename gpiod_suite=""
    codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
    # libgpiod 2 comes from bookworm-backports on Debian 12, for both architectures.
    [ "$codename" = bookworm ] && gpiod_suite="/bookworm-backports"
    echo crossbuild-essential-"$arch"
    for p in qt6-base-dev qt6-pdf-dev qt6-svg-dev libpaho-mqtt-dev \
        libssl-dev libcjson-dev libcrypt-dev libgtest-dev libgmock-dev; do
        echo "$p:$arch"
    done
    echo "libgpiod-dev:$arch$gpiod_suite"
    [ -n "$gpiod_suite" ] && echo "libgpiod-dev:$native$gpiod_suite"
    return 0
}

missing_cross_packages() {
    local p name
    for p in $(cross_packages); do
        name="${p%%/*}"
        if [ "$(dpkg-query -W -f='${db:Status-Status}' "$name" 2>/dev/null)" != installed ]; then
            echo "$p"
        fi
    done
}

toolchain=()
if [ "$arch" != "$native" ]; then
    toolchain_file="$top/deploy/toolchain-$arch.cmake"
    if [ ! -f "$toolchain_file" ]; then
        echo "package: no cross toolchain file for $arch on $native ($toolchain_file)" >&2
        exit 1
    fi
    toolchain=("-DCMAKE_TOOLCHAIN_FILE=$toolchain_file")
    missing="$(missing_cross_packages)"
    if [ -n "$missing" ]; then
        . "$top/scripts/as-root.sh"
        echo "package: installing the $arch build packages: ${missing//$'\n'/ }"
        if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
            dpkg --add-architecture "$arch"
        fi
        apt-get update -q
        # shellcheck disable=SC2086  # one word per package
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-remove \
            --no-install-recommends $missing
    fi
fi

build="$top/build-pkg-$arch"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${toolchain[@]}"
# Only what the package holds; cpack strips the debug information.
cmake --build "$build" -j "$(nproc)" --target app ui station_passwd
cpack --config "$build/CPackConfig.cmake" -B "$build"

deb="$(ls -t "$build"/tevra-station_*_"$arch".deb | head -n 1)"
echo "package: $deb"
dpkg-deb -f "$deb" Package Version Architecture Depends
