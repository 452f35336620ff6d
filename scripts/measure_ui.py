#!/usr/bin/python3
"""Measures the front end's footprint offscreen against a bare Qt Widgets window.

Usage: scripts/measure_ui.py <build dir> [rounds, default 5] [seconds per CPU sample at
rest, default 5] [seconds of live streaming sampled, default 10]

Needs the targets ui, ui_bare_window, ui_driver, app, sim_ecu and vcan_bus.

Runs, in private namespaces with a real broker (nothing of the machine is touched),
`ui_bare_window` (an empty 1024 x 600 QWidget), `ui_bare_window --text` (the same window
drawing one line of text, so with the font set-up any window with text pays) and the real
`ui` one after the other, `rounds` times, alternating the order, after one warm-up round
that is not counted. Both run with the offscreen platform from the same working directory.
Prints every figure of every round, then the median and the worst over the rounds:
  - start to first painted frame, counted from just before the process was spawned to the
    CLOCK_MONOTONIC time stamp the program logs at its first paint;
  - resident memory (VmRSS) and thread count at rest: for `ui` on the home page after a
    "NOECU" closed the boot overlay, for the bare window once it has painted;
  - the ratios `ui` / bare window, each taken within one round; the targets hold against
    the window with one line of text (memory <= 1.25 x, start to first painted frame
    <= 2.5 x), the ratios against the empty window are printed beside them; `ui`'s
    thread count (target <= 4);
  - `ui`'s CPU use at rest and its peak memory (VmHWM).
Then, on the simulated bench (virtual bus, simulated ECU, the real daemon), the front end
as `ui` builds it (ui_driver, which can be told to open a page) goes to the live page,
and its CPU use is sampled while the daemon streams live data into it (target <= 2 % of
one core).
"""

import json
import os
import re
import signal
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import bench  # noqa: E402
import session  # noqa: E402
from test_ui_pages import HOME_PAGE, LIVE_PAGE, ROW_LIVE, UiDriver, numeric  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
RSS_TARGET = 1.25   # ui's resident memory at rest, at most this times the bare window's
START_TARGET = 2.5  # ui's start to first paint, at most this times the bare window's
THREADS_TARGET = 4  # ui's threads at rest on the home page
REST_CPU_TARGET = 1.0  # % of one core, ui at rest on the home page
LIVE_CPU_TARGET = 2.0  # % of one core, ui on the live page with live data streaming
SETTLE_S = 2.0      # after the last start-up step, before the figures at rest are taken
FIRST_PAINT = r"\[Main\] First paint at monotonic (\d+\.\d+) s"
LIVE_UPDATED = r"\[DynamicLivePage\] Live data updated from broker"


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


def run_bare(b, n, cwd, text):
    spawned_at = time.monotonic()
    argv = [b.build / "ui" / "ui_bare_window"] + (["--text"] if text else [])
    proc = b.start(f"bare{'_text' if text else ''}_{n}", argv,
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
    proc.stop()
    return figures


def is_live_data(text):
    try:
        obj = json.loads(text)
    except ValueError:
        return False
    return isinstance(obj, dict) and obj.get("TYP") == 1 and obj.get("CMD") == 2 \
        and isinstance(obj.get("DATA"), dict) and "msg" not in obj["DATA"]


def measure_cpu_live_streaming(seconds):
    """CPU use (% of one core) of the front end on the live page while the daemon streams
    live data from the simulated ECU, with the number of live messages in the sample.

    Returns (cpu %, live messages the daemon sent, live messages the page took in)."""
    bench.install_shipped_configs()
    with bench.Bench() as b:
        st = session.Station(b, session.SCENARIOS / "default.json")
        # The front end reads the live sensors' availability at start: it starts once
        # the daemon has written what the ECU supports.
        st.wait_sequence(session.STARTUP, 60)
        st.saved_ecu_info()
        ui = UiDriver(b)
        ui.wait_state(lambda s: s["page"] == HOME_PAGE and s["boot_overlay"] is None, 60,
                      "home page, boot overlay closed")
        ui.command(f"click {ROW_LIVE}")
        ui.wait_state(lambda s: s["page"] == LIVE_PAGE and numeric(s["live"].get("ENGRPM", "")),
                      30, "engine speed on the live page")
        # Streaming: one more live message after the page showed a value. From here on
        # no command goes to the driver, so the sample is the page's own work.
        start = len(st.obs.messages)
        st.obs.wait_for(is_live_data, 30, start=start, what="live data message")
        sent_from = len(st.obs.messages)
        taken_from = len(ui.proc.output())
        cpu = cpu_percent(ui.proc.pid, seconds)
        sent = sum(1 for text in st.obs.texts()[sent_from:] if is_live_data(text))
        taken = ui.proc.count(LIVE_UPDATED, taken_from)
        bench.check(sent > 0 and taken > 0,
                    f"no live data streamed during the sample: {sent} sent, {taken} taken in")
        return cpu, sent, taken


def median(runs, key):
    values = [r[key] for r in runs if r.get(key) is not None]
    return statistics.median(values) if values else None


def worst(runs, key):
    """The highest value of a figure over the rounds: every figure here is better lower."""
    values = [r[key] for r in runs if r.get(key) is not None]
    return max(values) if values else None


def verdict(value, target):
    return "PASS" if value <= target else "over"


def ratios(ui_runs, bare_runs):
    """Per round: ui's start and RSS over the bare window's of the same round."""
    return [{"start": u["start_ms"] / b["start_ms"], "rss": u["rss_mib"] / b["rss_mib"]}
            for u, b in zip(ui_runs, bare_runs)]


def spread(runs, key, fmt):
    """'median M, worst W' of a figure over the rounds."""
    return f"median {fmt.format(median(runs, key))}, worst {fmt.format(worst(runs, key))}"


def main():
    bench.enter_namespace()
    # A stop request ends the script through its clean-up (every process it started).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    cpu_sample = float(sys.argv[3]) if len(sys.argv) > 3 else 5.0
    live_sample = float(sys.argv[4]) if len(sys.argv) > 4 else 10.0
    bench.install_shipped_configs()
    workdir = bench.SOURCE_DIR / "ui" / "resources" / "workdir"
    with bench.Bench() as b:
        cwd = workdir if workdir.is_dir() else b.work
        b.start_broker()
        announce = b.observe(["dt/ui_to_app/cmd"])
        bare_runs, text_runs, ui_runs = [], [], []
        # Round 0 warms the page cache and the font cache for all and is not counted.
        for n in range(rounds + 1):
            order = ("bare", "text", "ui") if n % 2 == 0 else ("ui", "text", "bare")
            for which in order:
                if which in ("bare", "text"):
                    r = run_bare(b, n, cwd, which == "text")
                    if n > 0:
                        (bare_runs if which == "bare" else text_runs).append(r)
                else:
                    r = run_ui(b, n, cwd, announce, cpu_sample if n > 0 else 0)
                    if n > 0:
                        ui_runs.append(r)
                print(f"round {n}{' (warm-up)' if n == 0 else ''} {which}: " +
                      ", ".join(f"{k} {v:.1f}" for k, v in r.items() if v is not None),
                      flush=True)

    cpu_live, sent, taken = measure_cpu_live_streaming(live_sample)

    print(f"\nover {rounds} alternating rounds (median, worst):")
    print(f"ui: start to first painted frame {spread(ui_runs, 'start_ms', '{:.0f}')} ms (from "
          f"just before the spawn; it logs {spread(ui_runs, 'logged_ms', '{:.0f}')} ms from "
          f"its main), RSS at rest {spread(ui_runs, 'rss_mib', '{:.1f}')} MiB (home page, "
          f"overlay closed), threads {spread(ui_runs, 'threads', '{:.0f}')}")
    threads = worst(ui_runs, "threads")
    print(f"  ui threads at rest: worst {threads:.0f} (target <= {THREADS_TARGET}: "
          f"{verdict(threads, THREADS_TARGET)})")
    # The targets are set against the window that draws a line of text: any window with
    # text pays for the font set-up, which the front end cannot leave out.
    for name, runs, judged in (("bare window with one line of text", text_runs, True),
                               ("bare window, empty", bare_runs, False)):
        print(f"{name}: start {spread(runs, 'start_ms', '{:.0f}')} ms, RSS "
              f"{spread(runs, 'rss_mib', '{:.1f}')} MiB, threads "
              f"{spread(runs, 'threads', '{:.0f}')}")
        per_round = ratios(ui_runs, runs)
        for key, label, target in (("rss", "RSS", RSS_TARGET),
                                   ("start", "start to first painted frame", START_TARGET)):
            med, bad = median(per_round, key), worst(per_round, key)
            judged_text = (f" (target <= {target}: median {verdict(med, target)}, worst "
                           f"{verdict(bad, target)})" if judged else " (for comparison)")
            print(f"  {label} ratio ui/bare, each round against its own: median {med:.2f}, "
                  f"worst {bad:.2f}{judged_text}; rounds "
                  f"{', '.join(f'{r[key]:.2f}' for r in per_round)}")
    cpu_rest = median(ui_runs, "cpu_rest")
    if cpu_rest is not None:
        cpu_worst = worst(ui_runs, "cpu_rest")
        print(f"ui CPU at rest: median {cpu_rest:.2f}, worst {cpu_worst:.2f} % of one core "
              f"(target <= {REST_CPU_TARGET:.0f} %: {verdict(cpu_worst, REST_CPU_TARGET)})")
    print(f"ui peak memory (VmHWM): {spread(ui_runs, 'hwm_mib', '{:.1f}')} MiB")
    print(f"ui CPU with live data streaming on the live page: {cpu_live:.2f} % of one core "
          f"over {live_sample:.0f} s, {sent} live messages sent, {taken} taken in "
          f"(target <= {LIVE_CPU_TARGET:.0f} %: {verdict(cpu_live, LIVE_CPU_TARGET)})")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    main()
