#!/usr/bin/env bash
# Prepares the station's arm64 board under emulation, once per machine and set of the
# package's dependencies: a Debian arm64 root made by mmdebstrap (its maintainer scripts
# run by qemu-user) with everything the package depends on, the tools the tests use and
# Debian's arm64 kernel, and an initramfs of the root's busybox and modules. The package
# itself is installed at each boot, into the guest's own overlay, as on a board.
#   prepare_arm64.sh <arm64 package .deb>
# Builds /var/cache/station-vm/arm64-<hash of the dependencies>/
#     root/              the board's root file system
#     vmlinuz            the kernel of linux-image-arm64
#     initramfs.cpio.gz  busybox, the virtio/9p/overlay modules, the init of the x86 tier
# Prints the cache directory on its last line. Idempotent: a complete cache is reused.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
deb="$(realpath "${1:?usage: prepare_arm64.sh <arm64 package .deb>}")"
export DEBIAN_FRONTEND=noninteractive

. "$here/install_missing.sh"
install_missing vm-prepare-arm64 qemu-system-arm mmdebstrap qemu-user-static binfmt-support \
    arch-test cpio

# mmdebstrap runs the root's maintainer scripts through qemu-user, which the kernel starts
# by binfmt_misc: mounted and the aarch64 entry enabled if it is not yet.
if ! arch-test arm64 >/dev/null 2>&1; then
    mountpoint -q /proc/sys/fs/binfmt_misc ||
        mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    update-binfmts --enable qemu-aarch64 >&2 ||
        { echo "vm-prepare-arm64: cannot enable qemu-aarch64 in binfmt_misc" >&2; exit 1; }
    arch-test arm64 >/dev/null ||
        { echo "vm-prepare-arm64: arm64 programs do not run under qemu-user" >&2; exit 1; }
fi

# The package's dependencies as apt names them ("a (>= 1), b | c" -> "a,b").
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -e 's/|.*//' -e 's/(.*)//' -e 's/ //g' |
    grep -v '^$' | sort -u | paste -sd, -)
# Tools of the tests: the broker, python with its MQTT client, can-utils, iproute2's ip,
# mount, setpriv (util-linux), modprobe; the kernel and busybox for the initramfs.
tools=mosquitto,mosquitto-clients,python3,python3-paho-mqtt,can-utils,iproute2,mount,util-linux,kmod,procps,linux-image-arm64,busybox-static
key=$(printf '%s\n%s\n' "$depends" "$tools" | sha256sum | cut -c1-12)
cache=/var/cache/station-vm/arm64-$key
if [ -f "$cache/complete" ]; then
    echo "$cache"
    exit 0
fi
rm -rf "$cache"
mkdir -p "$cache"

# The board's root, from this machine's own package sources (libgpiod 2 comes from
# bookworm-backports on Debian 12).
sources=()
for f in /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list /etc/apt/sources.list; do
    [ -f "$f" ] && grep -q 'debian' "$f" && sources+=("$f")
done
[ ${#sources[@]} -gt 0 ] || { echo "vm-prepare-arm64: no Debian package sources" >&2; exit 1; }
codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
# The guest boots from its own initramfs: the kernel package's initramfs, which takes
# most of an hour under qemu-user, is not made (update-initramfs diverted to true).
mmdebstrap --arch=arm64 --variant=apt --include="$depends,$tools" \
    --essential-hook='chroot "$1" dpkg-divert --quiet --local --rename --add /usr/sbin/update-initramfs' \
    --essential-hook='ln -s /bin/true "$1/usr/sbin/update-initramfs"' \
    --customize-hook='chroot "$1" sh -c "rm -f /etc/resolv.conf /etc/hostname"' \
    "$codename" "$cache/root" "${sources[@]}" >&2

# The kernel and the modules that reach the 9p shares, from the root itself.
kimg=$(ls "$cache"/root/boot/vmlinuz-* | sort -V | tail -n 1)
kver=${kimg##*/vmlinuz-}
cp "$kimg" "$cache/vmlinuz"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/initramfs
mkdir -p "$root"/{bin,dev,proc,sys,lib/modules,lower,upper,newroot}
cp "$cache/root/bin/busybox" "$root/bin/busybox"
order=()
add_module() {  # depth first, so each module follows its dependencies
    local m=$1 d
    for d in "${order[@]}"; do [ "$d" = "$m" ] && return 0; done
    for d in $(modinfo -b "$cache/root" -k "$kver" -F depends "$m" | tr ',' ' '); do
        add_module "$d"
    done
    order+=("$m")
}
for m in virtio_pci 9pnet_virtio 9p overlay; do
    # A module built into this kernel has no file to load.
    modinfo -b "$cache/root" -k "$kver" -n "$m" 2>/dev/null | grep -q '\.ko' && add_module "$m"
done
for m in "${order[@]}"; do
    f=$(modinfo -b "$cache/root" -k "$kver" -n "$m")
    case "$f" in
    *.ko) cp "$f" "$root/lib/modules/$m.ko" ;;
    *.ko.xz) xz -dc "$f" >"$root/lib/modules/$m.ko" ;;
    *) echo "vm-prepare-arm64: module $m at $f" >&2; exit 1 ;;
    esac
    echo "$m" >>"$root/lib/modules/order"
done
touch "$root/lib/modules/order"
install -m 0755 "$here/initramfs_init.sh" "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$cache/initramfs.cpio.gz"

echo "$kver" >"$cache/complete"
echo "$cache"
