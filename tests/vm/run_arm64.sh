#!/usr/bin/env bash
# The station's arm64 board under emulation: the arm64 package of scripts/package.sh,
# installed by dpkg into a Debian arm64 root booted with Debian's arm64 kernel under
# qemu-system-aarch64, with two emulated CAN controllers on one bus; then the controllers'
# checks of the real-kernel tier (test_controllers.py) with the packaged daemon, and the
# daemon run as its unit runs it (its user and groups, CAP_NET_ADMIN only, from /).
#   run_arm64.sh
# Not part of scripts/test.sh (it takes a cross build and an emulated arm64 CPU); skips
# with a plain reason (exit 0) when this machine cannot run it.
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/../.." && pwd)"

skip() {
    echo "arm64 board: SKIPPED: $*"
    exit 0
}

[ "$(uname -m)" = x86_64 ] || skip "needs an x86_64 machine, this is $(uname -m)"
avail_kb=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
[ "${avail_kb:-0}" -ge $((3 * 1024 * 1024)) ] ||
    skip "needs 3 GiB of free memory, $((${avail_kb:-0} / 1024)) MiB available"
for p in qemu-system-arm mmdebstrap qemu-user-static; do
    cand=$(apt-cache policy "$p" 2>/dev/null | awk '/Candidate:/ { print $2 }')
    [ -n "$cand" ] && [ "$cand" != "(none)" ] ||
        skip "the Debian package $p is neither installed nor installable"
done

started=$(date +%s)
if ! pkg_out=$(bash "$top/scripts/package.sh" arm64); then
    echo "$pkg_out" | tail -n 20
    echo "arm64 board: FAILED: the arm64 package did not build"
    exit 1
fi
deb=$(echo "$pkg_out" | sed -n 's/^package: //p' | tail -n 1)
[ -f "$deb" ] || { echo "arm64 board: FAILED: no package in: $pkg_out"; exit 1; }
cross="$top/build-pkg-arm64"
# The simulated bench for the comparison with the virtual bus, from the same cross tree.
if ! cmake --build "$cross" -j "$(nproc)" --target sim_ecu vcan_bus vcan_preload \
    engine_driver >/dev/null; then
    echo "arm64 board: FAILED: the arm64 simulated bench did not build"
    exit 1
fi
echo "arm64 board: $(basename "$deb") built in $(($(date +%s) - started))s"

prep=$(date +%s)
if ! cache=$(bash "$here/prepare_arm64.sh" "$deb" | tail -n 1) || [ ! -f "$cache/complete" ]; then
    echo "arm64 board: FAILED: preparing the arm64 root"
    exit 1
fi
echo "arm64 board: root prepared in $(($(date +%s) - prep))s"

# Inside the guest: install the package, then the tests' build folder in the guest's own
# overlay: the daemon the package installed (copied out, as the tests mount a tmpfs over
# /opt) and the simulated bench from the cross tree.
guest_cmd=$(cat <<EOF
set -e
dpkg -i "$deb" >/dev/null
board=/root/board
mkdir -p \$board/app \$board/sim/ecu \$board/sim/vcan \$board/tests/app/driver
for t in sim/ecu/sim_ecu sim/vcan/vcan_bus sim/vcan/libvcan_preload.so tests/app/driver/engine_driver; do
    ln -s "$cross/\$t" "\$board/\$t"
done
cp -p /opt/tevra/bin/app \$board/app/app
machine=\$(od -An -tx1 -j18 -N2 \$board/app/app | tr -d ' ')
[ "\$machine" = b700 ] || { echo "arm64 board: the packaged daemon is no arm64 program (\$machine)"; exit 1; }
echo "arm64 board: package installed; \$(uname -m), kernel \$(uname -r)"
export STATION_VM_BOARD=1
exec /usr/bin/python3 "$here/test_controllers.py" \$board
EOF
)
/usr/bin/python3 "$here/vm_run.py" --timeout 2400 --can kvaser --board-deb "$deb" \
    --cwd "$here" -- sh -c "$guest_cmd"
rc=$?
echo "arm64 board: $([ $rc -eq 0 ] && echo passed || echo "FAILED ($rc)") in $(($(date +%s) - started))s"
exit $rc
