#!/usr/bin/env bash
# Prepares the real-kernel test tier once per machine: installs Debian's kernel, its
# headers and source, qemu and busybox-static, then builds into the cache
#   /var/cache/station-vm/<kernel release>-<package version>/
#     vmlinux          the uncompressed kernel (no decompression under emulation)
#     initramfs.cpio.gz busybox, the virtio/9p/overlay modules, an init that mounts the
#                      host's root read-only over 9p under a tmpfs overlay
#     gpio-sim.ko      gpio-sim with irq_sim, built out of tree from linux-source
# Prints the cache directory on its last line. Idempotent: a complete cache is reused.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
export DEBIAN_FRONTEND=noninteractive

. "$here/install_missing.sh"
install_missing vm-prepare linux-image-amd64 linux-headers-amd64 linux-source qemu-system-x86 \
    busybox-static xz-utils kmod cpio make gcc

# The release of the kernel that linux-image-amd64 points at, and its package version.
image_pkg=$(dpkg-query -W -f='${Depends}' linux-image-amd64 | grep -o 'linux-image-[^ ,]*' | head -n 1)
kver=${image_pkg#linux-image-}
pkgver=$(dpkg-query -W -f='${Version}' "$image_pkg")
src_pkg=$(dpkg-query -W -f='${Depends}' linux-source | grep -o 'linux-source-[0-9.]*' | head -n 1)
src_tar=/usr/src/${src_pkg}.tar.xz
moddir=/lib/modules/$kver
for f in "/boot/vmlinuz-$kver" "$src_tar" "$moddir/build/Makefile"; do
    [ -e "$f" ] || { echo "vm-prepare: missing $f" >&2; exit 1; }
done

cache=/var/cache/station-vm/$kver-$pkgver
if [ -f "$cache/complete" ]; then
    echo "$cache"
    exit 0
fi
rm -rf "$cache"
mkdir -p "$cache"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# 1. vmlinux: the ELF image inside the compressed bzImage (what extract-vmlinux does).
/usr/bin/python3 - "/boot/vmlinuz-$kver" "$cache/vmlinux" <<'PY'
import lzma, sys, zlib
data = open(sys.argv[1], "rb").read()
def tries():
    pos = data.find(b"\xfd7zXZ\x00")
    while pos >= 0:
        yield lambda p=pos: lzma.LZMADecompressor().decompress(data[p:])
        pos = data.find(b"\xfd7zXZ\x00", pos + 1)
    pos = data.find(b"\x1f\x8b\x08")
    while pos >= 0:
        yield lambda p=pos: zlib.decompressobj(31).decompress(data[p:])
        pos = data.find(b"\x1f\x8b\x08", pos + 1)
for attempt in tries():
    try:
        out = attempt()
    except (lzma.LZMAError, zlib.error):
        continue
    if out[:4] == b"\x7fELF":
        open(sys.argv[2], "wb").write(out)
        sys.exit(0)
sys.exit("no ELF kernel found inside " + sys.argv[1])
PY

# 2. initramfs: busybox, the modules that reach the host's root, and the init.
root=$work/initramfs
mkdir -p "$root"/{bin,dev,proc,sys,lib/modules,lower,upper,newroot}
cp /bin/busybox "$root/bin/busybox"
order=()
add_module() {  # depth first, so each module follows its dependencies
    local m=$1 d
    for d in "${order[@]}"; do [ "$d" = "$m" ] && return 0; done
    for d in $(modinfo -k "$kver" -F depends "$m" | tr ',' ' '); do add_module "$d"; done
    order+=("$m")
}
for m in virtio_pci 9pnet_virtio 9p overlay; do add_module "$m"; done
for m in "${order[@]}"; do
    cp "$(modinfo -k "$kver" -n "$m")" "$root/lib/modules/$m.ko"
    echo "$m" >>"$root/lib/modules/order"
done
install -m 0755 "$here/initramfs_init.sh" "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$cache/initramfs.cpio.gz"

# 3. gpio-sim with irq_sim in one module. irq_sim calls handle_simple_irq(irq_to_desc()),
# and irq_to_desc is not exported to modules: generic_handle_irq does the same lookup.
mod=$work/gpio-sim
mkdir -p "$mod"
tar -xJf "$src_tar" -C "$work" --strip-components=1 --wildcards \
    "*/drivers/gpio/gpio-sim.c" "*/drivers/gpio/gpiolib.h" "*/kernel/irq/irq_sim.c"
# gpio-sim.c includes gpiolib's private header, which sits next to it in the tree.
cp "$work/drivers/gpio/gpio-sim.c" "$work/drivers/gpio/gpiolib.h" "$mod/"
mv "$mod/gpio-sim.c" "$mod/gpio-sim-main.c"
sed -e 's/handle_simple_irq(irq_to_desc(\([^)]*\)))/generic_handle_irq(\1)/' \
    "$work/kernel/irq/irq_sim.c" >"$mod/irq_sim.c"
grep -q 'generic_handle_irq(' "$mod/irq_sim.c" ||
    { echo "vm-prepare: irq_sim.c has no irq_to_desc call to replace" >&2; exit 1; }
cat >"$mod/Makefile" <<'MK'
obj-m := gpio-sim.o
gpio-sim-y := gpio-sim-main.o irq_sim.o
MK
make -C "$moddir/build" M="$mod" modules >"$work/gpio-sim-build.log" 2>&1 ||
    { cat "$work/gpio-sim-build.log" >&2; exit 1; }
cp "$mod/gpio-sim.ko" "$cache/gpio-sim.ko"

echo "$kver $pkgver" >"$cache/complete"
echo "$cache"
