#!/usr/bin/env bash
# Installs every Debian package the station needs to build, run and test.
# Idempotent; run as root (or through sudo) on Debian 12 or later.
set -euo pipefail

. "$(dirname "$0")/as-root.sh"

export DEBIAN_FRONTEND=noninteractive

. /etc/os-release
codename="${VERSION_CODENAME:-}"

# libgpiod 2 is in Debian 13's main archive; Debian 12 has it in bookworm-backports.
# The backports entry reuses the URIs of the system's own Debian entry, so no host
# name is written here.
add_backports() {
    local list=/etc/apt/sources.list.d/station-backports.sources
    [ -f "$list" ] && return 0
    local uris=""
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        uris=$(awk -v s="$codename" '
            /^URIs:/ { u = $0; sub(/^URIs:[ \t]*/, "", u) }
            /^Suites:/ { if ($0 ~ ("[ \t]" s "([ \t]|$)")) print u }
            /^$/ { u = "" }' /etc/apt/sources.list.d/debian.sources | head -n 1)
    fi
    if [ -z "$uris" ] && [ -f /etc/apt/sources.list ]; then
        uris=$(awk -v s="$codename" '$1 == "deb" && $3 == s { print $2; exit }' /etc/apt/sources.list)
    fi
    if [ -z "$uris" ]; then
        echo "setup: no Debian entry for $codename found; cannot add ${codename}-backports" >&2
        return 1
    fi
    cat >"$list" <<SRC
Types: deb
URIs: $uris
Suites: ${codename}-backports
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    echo "setup: added ${codename}-backports from $uris"
}

packages=(
    # build
    build-essential cmake ninja-build pkg-config clang-format
    # fuzz targets: clang and its libFuzzer/sanitizer runtime
    clang libclang-rt-dev
    # daemon; libpaho-mqtt-dev also carries the front end's broker client (the
    # asynchronous Paho C library without TLS)
    libcjson-dev libpaho-mqtt-dev
    # front end
    qt6-base-dev qt6-pdf-dev qt6-svg-dev nlohmann-json3-dev
    # Qt's other platform plugins (eglfs, vnc), which the package recommends for a drop-in
    qt6-qpa-plugins
    # front end without a display (scripts/run-station.sh): an X server with VNC and
    # password authentication, and vncpasswd for its password file
    tigervnc-standalone-server tigervnc-tools
    # front end login: crypt(3) checks of hashed passwords
    libcrypt-dev
    fonts-dejavu-core fonts-liberation2 fonts-inconsolata fontconfig
    # broker
    mosquitto mosquitto-clients
    # tests and the simulated bench
    googletest libgtest-dev libgmock-dev python3 python3-paho-mqtt python3-can python3-scapy
    can-utils iproute2 util-linux procps sudo
    openssl  # the bridge test's CA and certificates
    # the station's screen over VNC in the tests: its screenshots as PNG
    python3-pil
    python3-matplotlib  # scripts/plot_session.py: plots of a recorded session
    # the Debian package and its test: cpack's dependency list, the maintainer scripts'
    # tools, systemd-analyze verify
    dpkg-dev
    adduser
    init-system-helpers
    systemd
)

# The front end's font names resolve through the station's fontconfig aliases.
install_font_aliases() {
    local conf=/etc/fonts/conf.d/60-station-fonts.conf
    local src
    src="$(dirname "$0")/../deploy/fonts/60-station-fonts.conf"
    if ! cmp -s "$src" "$conf"; then
        install -D -m 0644 "$src" "$conf"
        echo "setup: installed $conf"
    fi
}

stamp=/var/lib/station-setup.stamp
want="$(printf '%s\n' "${packages[@]}" | sort | tr '\n' ' ') gpiod2"

gpiod_ok() {
    dpkg-query -W -f='${Version}' libgpiod-dev 2>/dev/null | grep -q '^2\.'
}

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && gpiod_ok; then
    install_font_aliases
    echo "setup: all packages already installed"
    exit 0
fi

gpiod_target=()
case "$codename" in
    bookworm)
        add_backports
        gpiod_target=(-t bookworm-backports)
        ;;
esac

apt-get update -q
apt-get install -y -q --no-install-recommends "${packages[@]}"
apt-get install -y -q --no-install-recommends "${gpiod_target[@]}" libgpiod-dev

if ! gpiod_ok; then
    echo "setup: libgpiod-dev 2.x is required, got $(dpkg-query -W -f='${Version}' libgpiod-dev)" >&2
    exit 1
fi
install_font_aliases
echo "$want" >"$stamp"
echo "setup: done"
