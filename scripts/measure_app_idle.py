#!/usr/bin/env python3
"""Prints the daemon's CPU use and peak memory over 10 s in three unhappy situations:
the broker down, a broken configuration (factory copy broken too, so every attempt
fails), and a bit rate of 0. Runs in private namespaces like the end-to-end tests.

usage: scripts/measure_app_idle.py <build dir>
"""
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import bench  # noqa: E402

SECONDS = 10.0


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])  # utime + stime
    return ticks / os.sysconf("SC_CLK_TCK")


def peak_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return -1


def measure(name, with_broker, prepare, repeated):
    """Measures from the first summary of the failure `repeated` (a regex) in the log: the
    failing loop has come round for 10 s, start-up is long over."""
    for p in bench.CONFIG_DIR.glob("**/*"):
        if p.is_file():
            p.unlink()
    bench.install_shipped_configs()
    prepare()
    with bench.Bench() as b:
        if with_broker:
            b.start_broker()
        app = b.start_app()
        app.wait_log(repeated + r".* \(repeated \d+ times in", 40)
        c0, t0 = cpu_seconds(app.pid), time.monotonic()
        time.sleep(SECONDS)
        c1, t1 = cpu_seconds(app.pid), time.monotonic()
        cpu = 100.0 * (c1 - c0) / (t1 - t0)
        lines = app.output().count("\n")
        print(f"{name:32s} CPU {cpu:5.2f} % of one core   peak memory {peak_kib(app.pid)} KiB"
              f"   log lines {lines}")
        return cpu


def broken():
    (bench.CONFIG_DIR / "config.json").write_text("{broken")
    (bench.CONFIG_DIR / "default_config" / "default_config.json").write_text("{broken")


def bitrate_zero():
    path = bench.CONFIG_DIR / "config.json"
    path.write_text(path.read_text().replace('"BR": 500000', '"BR": 0'))


def main():
    bench.enter_namespace()
    results = [
        measure("broker down", False, lambda: None, r"Failed to connect"),
        measure("broken config (broker up)", True, broken, r"Error while parsing json\."),
        measure("bit rate 0 (broker up)", True, bitrate_zero, r"Incorrect bitrate"),
    ]
    print("target: below 1 % of one core:", "met" if max(results) < 1.0 else "NOT met")


if __name__ == "__main__":
    main()
