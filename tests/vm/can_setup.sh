#!/bin/sh
# Sets up the test VM's CAN interfaces, can0 for the daemon and ecu0 for every ECU:
#   can_setup.sh vxcan   the two ends of a vxcan pair (no bit rate)
#   can_setup.sh kvaser  the two emulated CAN controllers on one bus, both at 500000 bit/s;
#                        a vxcan pair set up before is removed first, so one boot can run
#                        the vxcan checks and then the controller checks
# Run by guest.sh at boot and by tier.sh between the two groups. Exits 1, saying which step
# failed, when one does.
step() {
    "$@" || { echo "STATION-VM: CAN set-up step failed: $*"; exit 1; }
}

# iproute2's ip by its full path: only it sets a bit rate.
case "$1" in
vxcan)
    step /sbin/ip link add can0 type vxcan peer name ecu0
    step /sbin/ip link set ecu0 up
    step /sbin/ip link set can0 up
    ;;
kvaser)
    # Deleting one end of a vxcan pair deletes both, freeing the names can0 and ecu0.
    if [ -e /sys/class/net/can0 ] && /sbin/ip -details link show can0 | grep -q vxcan; then
        step /sbin/ip link del can0
    fi
    # The sja1000 driver registers both channels while it loads: can0 and can1.
    step modprobe kvaser_pci
    for i in can0 can1; do
        [ -e "/sys/class/net/$i" ] || { echo "STATION-VM: no $i after kvaser_pci"; exit 1; }
    done
    step /sbin/ip link set can1 name ecu0
    for i in ecu0 can0; do
        step /sbin/ip link set "$i" up type can bitrate 500000
    done
    # The emulated controllers deliver frames faster than the default backlog of 1000
    # takes them under load; a receive overrun would lose an ECU's answer.
    echo 10000 >/proc/sys/net/core/netdev_max_backlog ||
        { echo "STATION-VM: cannot raise netdev_max_backlog"; exit 1; }
    ;;
*)
    echo "STATION-VM: unknown CAN set-up '$1'"
    exit 1
    ;;
esac
