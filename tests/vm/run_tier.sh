#!/usr/bin/env bash
# The real-kernel tier: the daemon and the simulated bench on Debian's kernel in a small
# VM (SocketCAN over a vxcan pair, gpio-sim chips); then, in the same boot, the checks on
# two emulated CAN controllers on one bus (test_controllers.py; tier.sh runs both groups).
#   run_tier.sh <build dir>
# Skips with a plain reason (exit 0) when this machine cannot run it; a failing check
# fails it.
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?usage: run_tier.sh <build dir>}" && pwd)"

skip() {
    echo "vm tier: SKIPPED: $*"
    exit 0
}

[ "$(uname -m)" = x86_64 ] || skip "needs an x86_64 machine, this is $(uname -m)"
avail_kb=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
[ "${avail_kb:-0}" -ge $((3 * 1024 * 1024)) ] ||
    skip "needs 3 GiB of free memory, $((${avail_kb:-0} / 1024)) MiB available"
installable() {  # installed, or a candidate version in the archive
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed' && return 0
    local cand
    cand=$(apt-cache policy "$1" 2>/dev/null | awk '/Candidate:/ { print $2 }')
    [ -n "$cand" ] && [ "$cand" != "(none)" ]
}
for p in qemu-system-x86 linux-image-amd64 linux-headers-amd64 linux-source busybox-static; do
    installable "$p" || skip "the Debian package $p is neither installed nor installable"
done
for t in app/app sim/ecu/sim_ecu sim/vcan/vcan_bus tests/app/driver/engine_driver; do
    [ -x "$build/$t" ] || { echo "vm tier: FAILED: $build/$t is not built"; exit 1; }
done

started=$(date +%s)
if ! cache=$(bash "$here/prepare.sh" | tail -n 1) || [ ! -f "$cache/complete" ]; then
    echo "vm tier: FAILED: preparing the kernel, initramfs and gpio-sim"
    exit 1
fi
echo "vm tier: prepared in $(($(date +%s) - started))s"
# The controllers group runs in the same boot, after the vxcan group, where this qemu and
# this kernel have the emulated controllers.
kver=$(cut -d ' ' -f 1 "$cache/complete")
can=both
timeout=1200
if ! qemu-system-x86_64 -device help 2>/dev/null | grep -q '"kvaser_pci"'; then
    echo "vm tier (controllers): SKIPPED: this qemu has no kvaser_pci device"
    can=vxcan
    timeout=540
elif ! modinfo -k "$kver" kvaser_pci >/dev/null 2>&1; then
    echo "vm tier (controllers): SKIPPED: kernel $kver has no kvaser_pci module"
    can=vxcan
    timeout=540
fi
/usr/bin/python3 "$here/vm_run.py" --timeout "$timeout" --can "$can" --cwd "$here" -- \
    /bin/sh "$here/tier.sh" "$build"
rc=$?
echo "vm tier: $([ $rc -eq 0 ] && echo passed || echo "FAILED ($rc)") in $(($(date +%s) - started))s"
exit $rc
