#!/usr/bin/env python3
"""Prints how often the daemon rewrites ecu_info.json while the ECU stays silent (each
failed detection resets the file), over one minute on the simulated bench. Runs in
private namespaces like the end-to-end tests.

usage: scripts/measure_ecu_info_writes.py <build dir> [seconds]
"""
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import bench  # noqa: E402
from session import SCENARIOS, shipped_station  # noqa: E402

ECU_INFO = bench.CONFIG_DIR / "ecu_info.json"
RESET = r"OBD2_INFO : RESETING SUPPORTED PID CONFIG FILE"
UNCHANGED = r"OBD2_INFO : ECU info unchanged"


def file_state():
    """Inode and modification time: a replacement or a rewrite changes them."""
    st = ECU_INFO.stat()
    return st.st_ino, st.st_mtime_ns


def main():
    bench.enter_namespace()
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
    with shipped_station(SCENARIOS / "silent.json") as (b, st):
        started = time.monotonic()
        # The reset at start and the one after the first failed detection write the file;
        # from then on every reset produces the same text and leaves it unchanged.
        first = st.app.wait_log(RESET, 20)
        st.app.wait_log(UNCHANGED, 20, first.end())
        settled = file_state()
        time.sleep(max(seconds - (time.monotonic() - started), 0.0))  # the measured span
        replaced = file_state() != settled
        elapsed = time.monotonic() - started
        out = st.app.output()
        # Both repeat at the pace of the detection: logged once, then summarised.
        resets = bench.repeat_count(out, RESET)
        saved = out.count("OBD2_INFO : ECU info saved to")
        unchanged = bench.repeat_count(out, UNCHANGED)
        print(f"ecu_info.json with a silent ECU over {elapsed:.0f} s: {saved} rewrites for "
              f"{resets} resets, {unchanged} left unchanged; replaced on disk after the first "
              f"failed detection: {'yes' if replaced else 'no'} (target: no rewrite after the "
              f"first failed detection, i.e. 2 writes in all)")


if __name__ == "__main__":
    main()
