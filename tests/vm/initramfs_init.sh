#!/bin/busybox sh
# Init of the test VM: mounts the host's root (9p tag "hostroot") read-only under a tmpfs
# overlay, the runner's writable share (tag "out") on /vm-out, and hands over to the
# guest script named by station.guest= on the kernel command line.
/bin/busybox --install -s /bin
export PATH=/bin

die() {
    echo "STATION-VM-INIT-FAILED: $*"
    echo o >/proc/sysrq-trigger
    sleep 30
}

mount -t proc proc /proc || die "mount /proc"
mount -t sysfs sysfs /sys || die "mount /sys"
mount -t devtmpfs devtmpfs /dev || die "mount /dev"
while read -r m; do
    insmod "/lib/modules/$m.ko" || die "insmod $m"
done </lib/modules/order

guest=""
for arg in $(cat /proc/cmdline); do
    case "$arg" in station.guest=*) guest="${arg#station.guest=}" ;; esac
done
[ -n "$guest" ] || die "no station.guest= on the command line"

mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=512000,cache=loose hostroot /lower ||
    die "mount of the host root"
mount -t tmpfs -o mode=0755 tmpfs /upper || die "mount of the overlay's tmpfs"
mkdir -p /upper/data /upper/work
mount -t overlay -o lowerdir=/lower,upperdir=/upper/data,workdir=/upper/work overlay /newroot ||
    die "mount of the overlay"
mkdir -p /newroot/vm-out
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 out /newroot/vm-out ||
    die "mount of the output share"
# The board's own root (the arm64 tier) does not hold the source tree: it comes as a
# share of its own, at the same path.
repo=""
for arg in $(cat /proc/cmdline); do
    case "$arg" in station.repo=*) repo="${arg#station.repo=}" ;; esac
done
if [ -n "$repo" ]; then
    mkdir -p "/newroot$repo" || die "mkdir of $repo"
    mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,cache=loose repo "/newroot$repo" ||
        die "mount of the source tree"
fi
for d in proc sys dev; do
    mount --move "/$d" "/newroot/$d" || die "move of /$d"
done
exec switch_root /newroot /bin/sh "$guest"
