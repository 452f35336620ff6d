#!/bin/sh
# First program of the test VM (after the initramfs): sets up the bench the way a station's
# board has it, runs the command the runner left in /vm-out/cmd, writes its exit code to
# /vm-out/rc and powers off.
#   can0  one end of a vxcan pair, for the daemon; ecu0, the other end, for every ECU
#         (station.can=vxcan or both), or two emulated CAN controllers on one bus, can0
#         for the daemon and ecu0 for the ECUs, both at 500000 bit/s (station.can=kvaser);
#         see can_setup.sh
#   five gpio-sim chips with 32 lines each: /dev/gpiochip0 .. /dev/gpiochip4
out=/vm-out
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH

finish() {
    echo "$1" >"$out/rc"
    sync
    echo "STATION-VM-EXIT $1"
    echo o >/proc/sysrq-trigger
    sleep 60
}

step() {
    "$@" || { echo "STATION-VM: set-up step failed: $*"; finish 125; }
}

# Fresh /tmp and /opt, except where the command's folder lies (a checkout under /tmp): there
# the overlay of the host's tree stays, writable in the VM's own memory all the same.
workdir=$(cat "$out/cwd")
private_tmpfs() {  # private_tmpfs MODE DIR
    case "$workdir/" in
    "$2"/*) echo "STATION-VM: $2 kept from the host: the command runs in $workdir" ;;
    *) step mount -t tmpfs -o "mode=$1" tmpfs "$2" ;;
    esac
}
private_tmpfs 1777 /tmp
step mount -t tmpfs -o mode=0755 tmpfs /run
private_tmpfs 0755 /opt
mkdir -p /dev/shm /dev/pts
step mount -t tmpfs -o mode=1777 tmpfs /dev/shm
step mount -t devpts devpts /dev/pts
step ip link set lo up

can=vxcan
for arg in $(cat /proc/cmdline); do
    case "$arg" in station.can=*) can="${arg#station.can=}" ;; esac
done
step modprobe -a vcan vxcan can-raw can-isotp configfs
mountpoint -q /sys/kernel/config || step mount -t configfs configfs /sys/kernel/config
# gpio-sim is built for the x86 kernel only; the arm64 board runs without relay chips.
gpio_sim="$(cat "$out/cache")/gpio-sim.ko"
[ -f "$gpio_sim" ] && step insmod "$gpio_sim"
# A boot with the controllers attached may run the vxcan checks first (station.can=both):
# tier.sh switches to the controllers between the two groups.
case "$can" in
both) setup=vxcan ;;
*) setup=$can ;;
esac
/bin/sh "$(dirname "$0")/can_setup.sh" "$setup" || finish 125

sim=/sys/kernel/config/gpio-sim/bench
[ -f "$gpio_sim" ] || echo "STATION-VM: no gpio-sim for this kernel: no relay chips"
[ -f "$gpio_sim" ] && step mkdir "$sim"
if [ -f "$gpio_sim" ]; then
    for i in 0 1 2 3 4; do
        step mkdir "$sim/bank$i"
        echo 32 >"$sim/bank$i/num_lines" || finish 125
    done
    echo 1 >"$sim/live" || finish 125
    for i in 0 3 4; do
        [ -c "/dev/gpiochip$i" ] || { echo "STATION-VM: no /dev/gpiochip$i"; finish 125; }
    done
fi

cd "$workdir" || finish 125
/bin/sh "$out/cmd"
finish $?
