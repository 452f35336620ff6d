#!/bin/sh
# The real-kernel tier inside one boot of the test VM (run by run_tier.sh through
# vm_run.py): the vxcan checks, then, when the VM was booted with the two emulated CAN
# controllers (station.can=both), the switch to them and the controller checks.
#   tier.sh <build dir>
# Exits non-zero when a group failed or the switch did; each group's result is printed.
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: tier.sh <build dir>}

group() {  # group NAME SCRIPT: runs one group's checks and prints its result and time
    started=$(date +%s)
    /usr/bin/python3 "$here/$2" "$build"
    grc=$?
    result=passed
    [ $grc -eq 0 ] || result="FAILED ($grc)"
    echo "vm tier ($1): $result in $(($(date +%s) - started))s"
    return $grc
}

group vxcan test_kernel.py
rc=$?
if [ "${STATION_VM_CAN:-}" = both ]; then
    if /bin/sh "$here/can_setup.sh" kvaser; then
        group controllers test_controllers.py
        crc=$?
    else
        echo "vm tier (controllers): FAILED: switching to the emulated controllers"
        crc=125
    fi
    [ $rc -ne 0 ] || rc=$crc
fi
exit $rc
