#!/usr/bin/python3
"""Measures the front end offscreen: start to first painted window, memory and CPU.

Usage: scripts/measure_ui.py <build dir> [seconds per CPU sample, default 10]

Runs the real `ui` with the offscreen platform and a real broker in private
namespaces (nothing of the machine is touched) and prints:
  - time from process start to the first painted window (as `ui` logs it, and as
    seen from here, which adds the log round trip);
  - CPU use while the boot overlay's spinner turns (no status word yet);
  - CPU use at rest after a "NOECU" closed the overlay (target: below 1 % of one core);
  - peak resident memory (VmHWM) and resident memory at rest (VmRSS).
"""

import os
import re
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import bench  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime


def status_kib(pid, key):
    m = re.search(rf"^{key}:\s+(\d+) kB", Path(f"/proc/{pid}/status").read_text(), re.M)
    return int(m.group(1)) if m else -1


def cpu_percent(pid, seconds):
    c0, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return 100.0 * (cpu_seconds(pid) - c0) / (time.monotonic() - t0)


def main():
    bench.enter_namespace()
    sample = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    bench.install_shipped_configs()
    workdir = bench.SOURCE_DIR / "ui" / "resources" / "workdir"
    with bench.Bench() as b:
        b.start_broker()
        announce = b.observe(["dt/ui_to_app/cmd"])
        t_start = time.monotonic()
        ui = b.start("ui", [b.build / "ui" / "ui"], env={"QT_QPA_PLATFORM": "offscreen"},
                     cwd=workdir if workdir.is_dir() else b.work)
        m = ui.wait_log(r"\[Main\] First paint after (\d+) ms", 30)
        seen = (time.monotonic() - t_start) * 1000
        ui.wait_log(r"\[State\] CONNECTED", 20)
        # Start-up ends with the announce: CMD 3, then the retained CMD 11.
        announce.wait_for(lambda s: '"CMD": 11' in s, 20, what="announce (CMD 11)")

        spinning = cpu_percent(ui.pid, sample)
        obs = b.observe()
        obs.publish("dt/app_to_ui/resp", b'{"TYP":1,"CMD":0,"ERROR":1,"DATA":{"msg":"NOECU"}}')
        ui.wait_log(r"Boot overlay closed", 20)
        time.sleep(2)  # the close's own work stays out of the figure at rest
        rest = cpu_percent(ui.pid, sample)

        print(f"start to first paint: {int(m.group(1))} ms (logged by ui), "
              f"{seen:.0f} ms (seen by this script)")
        print(f"CPU with the spinner turning: {spinning:.2f} % of one core")
        print(f"CPU at rest, no overlay: {rest:.2f} % of one core "
              f"({'meets' if rest < 1.0 else 'MISSES'} the 1 % target)")
        print(f"peak memory (VmHWM): {status_kib(ui.pid, 'VmHWM') / 1024:.1f} MiB; "
              f"at rest (VmRSS): {status_kib(ui.pid, 'VmRSS') / 1024:.1f} MiB")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    main()
