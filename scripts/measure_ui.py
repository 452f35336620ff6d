#!/usr/bin/python3
"""Measures the front end's footprint offscreen against a bare Qt Widgets window.

Usage: scripts/measure_ui.py <build dir> [rounds, default 5] [seconds per CPU sample, default 5]

Runs, in private namespaces with a real broker (nothing of the machine is touched),
`ui_bare_window` (an empty 1024 x 600 QWidget) and the real `ui` one after the other,
`rounds` times, alternating which of the two goes first, after one warm-up round that is
not counted. Both run with the offscreen platform from the same working directory.
Prints the median of each figure:
  - start to first painted frame, counted from just before the process was spawned to the
    CLOCK_MONOTONIC time stamp the program logs at its first paint;
  - resident memory (VmRSS) and thread count at rest: for `ui` on the home page after a
    "NOECU" closed the boot overlay, for the bare window once it has painted;
  - the ratios `ui` / bare against the targets (memory <= 1.3 x, start <= 1.2 x);
  - `ui`'s CPU use at rest and its peak memory (VmHWM).
"""

import os
import re
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import bench  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
RSS_TARGET = 1.3    # ui's resident memory at rest, at most this times the bare window's
START_TARGET = 1.2  # ui's start to first paint, at most this times the bare window's
SETTLE_S = 2.0      # after the last start-up step, before the figures at rest are taken
FIRST_PAINT = r"\[Main\] First paint at monotonic (\d+\.\d+) s"


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime


def status_value(pid, key):
    m = re.search(rf"^{key}:\s+(\d+)", Path(f"/proc/{pid}/status").read_text(), re.M)
    if m is None:
        raise RuntimeError(f"no {key} in /proc/{pid}/status")
    return int(m.group(1))


def cpu_percent(pid, seconds):
    c0, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return 100.0 * (cpu_seconds(pid) - c0) / (time.monotonic() - t0)


def first_paint_ms(proc, spawned_at):
    """Milliseconds from spawned_at to the first paint the program logged."""
    m = proc.wait_log(FIRST_PAINT, 30)
    return (float(m.group(1)) - spawned_at) * 1000.0


def at_rest(proc):
    return {"rss_mib": status_value(proc.pid, "VmRSS") / 1024.0,
            "threads": status_value(proc.pid, "Threads")}


def run_bare(b, n, cwd):
    spawned_at = time.monotonic()
    proc = b.start(f"bare_{n}", [b.build / "ui" / "ui_bare_window"],
                   env={"QT_QPA_PLATFORM": "offscreen"}, cwd=cwd)
    figures = {"start_ms": first_paint_ms(proc, spawned_at)}
    time.sleep(SETTLE_S)
    figures.update(at_rest(proc))
    proc.stop()
    return figures


def run_ui(b, n, cwd, announce, cpu_sample):
    first = len(announce.texts())
    spawned_at = time.monotonic()
    proc = b.start(f"ui_{n}", [b.build / "ui" / "ui"], env={"QT_QPA_PLATFORM": "offscreen"},
                   cwd=cwd)
    figures = {"start_ms": first_paint_ms(proc, spawned_at)}
    logged = proc.wait_log(r"\[Main\] First paint after (\d+) ms", 30)
    figures["logged_ms"] = int(logged.group(1))
    proc.wait_log(r"\[State\] CONNECTED", 20)
    # Start-up ends with the announce: CMD 3, then the retained CMD 11 (a live message to
    # this subscriber, so it carries no retained flag; `first` skips earlier runs').
    announce.wait_for(lambda s: '"CMD": 11' in s, 20, start=first, what="announce (CMD 11)")
    closed = len(proc.output())
    announce.publish("dt/app_to_ui/resp",
                     b'{"TYP":1,"CMD":0,"ERROR":1,"DATA":{"msg":"NOECU"}}')
    proc.wait_log(r"Boot overlay closed", 20, start=closed)
    time.sleep(SETTLE_S)  # the close's own work stays out of the figures at rest
    figures.update(at_rest(proc))
    figures["cpu_rest"] = cpu_percent(proc.pid, cpu_sample) if cpu_sample > 0 else None
    figures["hwm_mib"] = status_value(proc.pid, "VmHWM") / 1024.0
    figures["cpu_live"] = measure_cpu_live_streaming(b, proc)
    proc.stop()
    return figures


def measure_cpu_live_streaming(b, ui):
    """CPU use of `ui` (% of one core) with live data streaming on the live page.

    Not measured yet: returns None. To be filled in with the live page opened from the
    sidebar and live replies published on "dt/app_to_ui/resp" at the daemon's rate."""
    del b, ui
    return None


def median(runs, key):
    values = [r[key] for r in runs if r.get(key) is not None]
    return statistics.median(values) if values else None


def verdict(ratio, target):
    return "meets" if ratio <= target else "MISSES"


def main():
    bench.enter_namespace()
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    cpu_sample = float(sys.argv[3]) if len(sys.argv) > 3 else 5.0
    bench.install_shipped_configs()
    workdir = bench.SOURCE_DIR / "ui" / "resources" / "workdir"
    with bench.Bench() as b:
        cwd = workdir if workdir.is_dir() else b.work
        b.start_broker()
        announce = b.observe(["dt/ui_to_app/cmd"])
        bare_runs, ui_runs = [], []
        # Round 0 warms the page cache and the font cache for both and is not counted.
        for n in range(rounds + 1):
            order = ("bare", "ui") if n % 2 == 0 else ("ui", "bare")
            for which in order:
                if which == "bare":
                    r = run_bare(b, n, cwd)
                    if n > 0:
                        bare_runs.append(r)
                else:
                    r = run_ui(b, n, cwd, announce, cpu_sample if n > 0 else 0)
                    if n > 0:
                        ui_runs.append(r)
                print(f"round {n}{' (warm-up)' if n == 0 else ''} {which}: " +
                      ", ".join(f"{k} {v:.1f}" for k, v in r.items() if v is not None),
                      flush=True)

    bare_start, ui_start = median(bare_runs, "start_ms"), median(ui_runs, "start_ms")
    bare_rss, ui_rss = median(bare_runs, "rss_mib"), median(ui_runs, "rss_mib")
    start_ratio, rss_ratio = ui_start / bare_start, ui_rss / bare_rss
    print(f"\nmedians of {rounds} alternating rounds:")
    print(f"start to first painted frame: ui {ui_start:.0f} ms, bare window {bare_start:.0f} ms "
          f"(ui logs {median(ui_runs, 'logged_ms'):.0f} ms from its main)")
    print(f"RSS at rest: ui {ui_rss:.1f} MiB (home page, overlay closed), "
          f"bare window {bare_rss:.1f} MiB")
    print(f"threads at rest: ui {median(ui_runs, 'threads'):.0f}, "
          f"bare window {median(bare_runs, 'threads'):.0f}")
    print(f"RSS ratio ui/bare: {rss_ratio:.2f} "
          f"({verdict(rss_ratio, RSS_TARGET)} the {RSS_TARGET} x target)")
    print(f"start ratio ui/bare: {start_ratio:.2f} "
          f"({verdict(start_ratio, START_TARGET)} the {START_TARGET} x target)")
    cpu_rest = median(ui_runs, "cpu_rest")
    if cpu_rest is not None:
        print(f"ui CPU at rest: {cpu_rest:.2f} % of one core "
              f"({'meets' if cpu_rest < 1.0 else 'MISSES'} the 1 % target)")
    print(f"ui peak memory (VmHWM): {median(ui_runs, 'hwm_mib'):.1f} MiB")
    cpu_live = median(ui_runs, "cpu_live")
    print("ui CPU with live data streaming on the live page: " +
          (f"{cpu_live:.2f} % of one core" if cpu_live is not None else "not measured yet"))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    main()
