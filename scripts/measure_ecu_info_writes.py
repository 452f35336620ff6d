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
from session import SCENARIOS, Station  # noqa: E402

ECU_INFO = bench.CONFIG_DIR / "ecu_info.json"


def main():
    bench.enter_namespace()
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
    bench.install_shipped_configs()
    with bench.Bench() as b:
        st = Station(b, SCENARIOS / "silent.json")
        started = time.monotonic()
        inodes = set()
        while time.monotonic() - started < seconds:
            try:
                s = ECU_INFO.stat()
                inodes.add((s.st_ino, s.st_mtime_ns))
            except FileNotFoundError:
                pass
            time.sleep(0.05)
        out = st.app.output()
        resets = out.count("OBD2_INFO : RESETING SUPPORTED PID CONFIG FILE")
        saved = out.count("OBD2_INFO : ECU info saved to")
        unchanged = out.count("OBD2_INFO : ECU info unchanged")
        print(f"ecu_info.json with a silent ECU over {seconds:.0f} s: {saved} rewrites "
              f"({max(len(inodes) - 1, 0)} replacements seen on disk) for {resets} resets, "
              f"{unchanged} left unchanged (target: no rewrite after the first failed "
              f"detection, i.e. 2 writes in all)")


if __name__ == "__main__":
    main()
