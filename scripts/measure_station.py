#!/usr/bin/python3
"""Measures the whole station as scripts/run-station.sh brings it up without a display.

Usage: scripts/measure_station.py <build dir> [rounds, default 5] [seconds per CPU sample
at rest, default 20] [seconds of live streaming sampled, default 60]

Runs in private namespaces like the end-to-end tests (its own loopback with the ports 1883
and 5900, /opt on a tmpfs), so nothing of the machine is touched. Each round starts
`bash scripts/run-station.sh` with STATION_BUILD=<build dir> and no display (`ui` on the
X server with VNC, its password in the measurement's temporary folder), waits for the home
page, and stops the station with SIGINT. It prints:

  - start to home page ready: from the start of the station's first program (the broker,
    after the set-up check and the build) to the moment the front end logs that its boot
    overlay closed, which it does on the daemon's "GOTPID" once the ECU was found and its
    information and supported PIDs were read; with the moments in between;
  - every pause the protocol prescribes on that path, with how often this run met it and
    its value (counted in the daemon's log of the run), their sum, and the ratio of the
    start time to that sum (target <= 1.05); the simulated ECU's own answer time (its
    scenario's answer delay per answer) is listed apart, as the vehicle's share;
  - the median and the worst over the rounds.
In the last round, the station's footprint: resident memory (RSS) and proportional memory
(PSS, shared pages split among their users) of every process of it, and CPU use at rest on
the home page and while live data streams on the live page (opened by a click sent over VNC,
as an operator would open it). While live data streams, every process is sampled every
few seconds: its RSS at the first and the last sample, its highest, its growth per minute
(least-squares slope over the samples) and its CPU use per interval (median, worst), and
a verdict line says whether any program's memory grows.
"""

import json
import os
import re
import shutil
import signal
import socket
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import bench  # noqa: E402
import vnc  # noqa: E402
from test_run_station import (ECU_STATUS, LIVE_ROW, LIVE_UPDATED,  # noqa: E402
                              OVERLAY_CLOSED, RUN_DIR, SCENARIO, VNC_PORT, StationRun, alive,
                              is_live_data, pid_in, proc_stat)

TICKS = os.sysconf("SC_CLK_TCK")
RATIO_TARGET = 1.05
SERVICE_VEHICLE_INFO = 0x09
LIVE_INTERVAL_S = 5.0  # between two samples of the station while live data streams
# A program's memory grows when, over the live sample, its RSS rose by more than this and
# its least-squares slope is steeper than GROWTH_PER_MIN_KIB: allocator noise of a few
# pages stays below both.
GROWTH_KIB = 256
GROWTH_PER_MIN_KIB = 128
SETTLE_S = 3.0  # after the last start-up step, before the figures at rest are taken
RESP_TOPIC = "dt/app_to_ui/resp"

# What the daemon logs for each prescribed wait on its way to the end of the scan.
SOCKET_RETRY = r"INIT CAN SOCKET FAILED"  # the retry lines, their summaries and end
NO_ECU = r"ECU MODE DETECTION FAILED"
TIMEOUT_LINE = "Timeout: No CAN frame received"
SCAN_START = "Checking supported PIDs one by one..."
REQUEST_LINE = re.compile(r"^REQUEST \[\s*[0-9a-f]+ \] \[\s*([0-9a-f]+) \]")

def boot_seconds(pid):
    """Start of a process on the CLOCK_BOOTTIME scale (1/CLK_TCK resolution)."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return int(fields[19]) / TICKS


def bus_times(can_log, wall_to_mono):
    """Monotonic times of the first probe and of the scan's last request on the bus."""
    first_probe = last_scan = None
    for line in can_log.read_text().splitlines():
        ts, _, frame = line.split()
        t = float(ts.strip("()")) + wall_to_mono
        if frame.startswith("7DF#020100") and first_probe is None:
            first_probe = t
        if frame.startswith("7DF#020163"):  # PID 0x63 is the scan's last
            last_scan = t
            break
    return first_probe, last_scan


def prescribed_pauses(app_log):
    """The waits the daemon met on its way to "GOTPID", from its log: rows of
    (what, count, seconds each). A transport timeout is a prescribed wait for an answer
    that did not come: 10 s for vehicle information, 100 ms for every other request."""
    end = app_log.find('"msg":"GOTPID"')
    text = app_log[:end if end >= 0 else len(app_log)]
    probes = info = scan = 0
    service = None
    in_scan = False
    for line in text.splitlines():
        m = REQUEST_LINE.match(line)
        if m:
            service = int(m.group(1), 16)
        elif line.startswith(SCAN_START):
            in_scan = True
        elif line.startswith(TIMEOUT_LINE):
            n = bench.repeat_times(line)  # repeats of the same request are summarised
            if service == SERVICE_VEHICLE_INFO:
                info += n
            elif in_scan:
                scan += n
            else:
                probes += n
    return [
        ("CAN socket set-up failed: retried after", bench.repeat_count(text, SOCKET_RETRY), 0.1),
        ("mode detection probe (11 or 29 bit) without an answer", probes, 0.1),
        ("mode detection failed: next attempt after", bench.repeat_count(text, NO_ECU), 1.0),
        ("vehicle information: InfoType without an answer", info, 10.0),
        ("supported-PID scan: PID without an answer", scan, 0.1),
        ("front end boot sequence (none: the overlay closes on GOTPID)", 0, 0.0),
    ]


# Prescribed waits of the same programs that lie off that path, listed for completeness.
OFF_PATH = [
    "daemon idle heartbeat, 4 x 1 s sleeps before each probe: starts after SAVSUC",
    "daemon link, 5 s between checks once connected: the status messages do not wait on it",
    "front end client loop, 1 s sleeps (CONNECTING, WAIT): messages come through the "
    "connection callback, not the loop",
    "front end, 5 s before a new connect attempt: the broker listens before the front end "
    "starts",
    "live data, 100 ms after each request: only once the live page is opened",
]


def answered_requests(can_log):
    """Answers of the ECU on the bus up to its last scan answer (first frames counted once)."""
    answers = 0
    for line in can_log.read_text().splitlines():
        frame = line.split()[2]
        if frame.startswith("7E8#") and frame[4] in "01":  # single or first frame
            answers += 1
        if frame.startswith("7DF#020163"):
            break
    return answers


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def start_round(build, work):
    """Starts the station; returns (run, observer) once the script has started it all. The
    observer subscribes as soon as the broker listens, before the daemon starts."""
    run = StationRun(build, work)
    try:
        bench.wait_for(lambda: port_open(1883) or run.popen.poll() is not None, 400,
                       "broker of the station", interval=0.005, detail=run.output)
        # The run's broker takes only this run's logins, written before it started: the
        # observer reads as the front end does.
        m = re.search(RUN_DIR, run.output())
        bench.check(m is not None, f"no run folder in the script's output:\n{run.output()}")
        cred = (Path(m.group(1)) / "mqtt" / "ui.cred").read_text().rstrip("\n")
        obs = bench.MessageLog([RESP_TOPIC], tuple(cred.split(":", 1)))
        obs.wait_connected()
        run.wait_up(120)
    except BaseException:  # the script runs in a session of its own: stop it here
        run.close(run.processes())
        raise
    return run, obs


def wait_ready(run, timeout):
    """Waits for the front end's line that its boot overlay closed; returns the middle of
    the last look that did not find it and the first that did (5 ms apart)."""
    rx = re.compile(OVERLAY_CLOSED)
    looks = {"before": None, "seen": None}

    def seen():
        looked = time.monotonic()
        m = rx.search(run.log("ui"))
        if m:
            looks["seen"] = time.monotonic()
            looks["word"] = m.group(1)
            return True
        looks["before"] = looked
        return False

    bench.wait_for(seen, timeout, "boot overlay closed", interval=0.005,
                   detail=lambda: run.log("ui")[-2000:])
    before = looks["before"] if looks["before"] is not None else looks["seen"]
    return (before + looks["seen"]) / 2, looks["word"]


def measure_start(run, obs):
    ready, word = wait_ready(run, 120)
    out = run.output()
    b2m = time.monotonic() - time.clock_gettime(time.CLOCK_BOOTTIME)
    starts = {}
    for name, pattern in (("mosquitto", r"broker +mosquitto"), ("app", r"daemon +app"),
                          ("Xvnc", r"screen +Xvnc"), ("ui", r"front end +ui")):
        starts[name] = boot_seconds(pid_in(out, pattern)) + b2m
    statuses = {}
    for t, _, payload, _ in list(obs.messages):
        word_seen = bench.status_word(payload.decode(errors="replace"))
        if word_seen and word_seen not in statuses:
            statuses[word_seen] = t
    wall_to_mono = time.monotonic() - time.time()
    first_probe, last_scan = bus_times(run.run_dir / "can0.log", wall_to_mono)
    return {"starts": starts, "ready": ready, "closed_on": word, "statuses": statuses,
            "first_probe": first_probe, "last_scan": last_scan,
            "pauses": prescribed_pauses(run.log("app")),
            "answers": answered_requests(run.run_dir / "can0.log")}


def memory_kib(pid):
    status = Path(f"/proc/{pid}/status").read_text()
    rss = int(re.search(r"^VmRSS:\s+(\d+)", status, re.M).group(1))
    pss = int(re.search(r"^Pss:\s+(\d+)", Path(f"/proc/{pid}/smaps_rollup").read_text(),
                        re.M).group(1))
    return rss, pss


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def footprint(pids, seconds):
    """{pid: (name, RSS KiB, PSS KiB, CPU % of one core over the sample)}."""
    c0 = {p: cpu_seconds(p) for p in pids}
    t0 = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - t0
    out = {}
    for p in pids:
        st = proc_stat(p)
        if st is None:
            continue
        rss, pss = memory_kib(p)
        out[p] = (st[2], rss, pss, 100.0 * (cpu_seconds(p) - c0[p]) / elapsed)
    return out


def sample_series(pids, seconds, interval):
    """Samples every process of pids every `interval` s for `seconds` s.

    Returns [(monotonic time, {pid: (name, RSS KiB, PSS KiB, CPU seconds)})]; a process
    that ended drops out of the later samples."""
    samples = []
    deadline = time.monotonic() + seconds
    while True:
        t = time.monotonic()
        row = {}
        for p in pids:
            st = proc_stat(p)
            if st is None:
                continue
            try:
                rss, pss = memory_kib(p)
                cpu = cpu_seconds(p)
            except (OSError, AttributeError):  # it ended between the reads
                continue
            row[p] = (st[2], rss, pss, cpu)
        samples.append((t, row))
        if t >= deadline:
            return samples
        time.sleep(min(interval, max(deadline - time.monotonic(), 0.0)))


def slope_per_minute(points):
    """Least-squares slope of [(seconds, value)] in value per minute."""
    n = len(points)
    if n < 2:
        return 0.0
    mt = sum(t for t, _ in points) / n
    mv = sum(v for _, v in points) / n
    var = sum((t - mt) ** 2 for t, _ in points)
    if var == 0:
        return 0.0
    return 60.0 * sum((t - mt) * (v - mv) for t, v in points) / var


def series_figures(samples):
    """{pid: figures} of the processes present in the first and the last sample."""
    (t0, first), (t1, last) = samples[0], samples[-1]
    out = {}
    for pid in first.keys() & last.keys():
        points = [(t - t0, row[pid][1]) for t, row in samples if pid in row]
        cpu = []
        for (ta, ra), (tb, rb) in zip(samples, samples[1:]):
            if pid in ra and pid in rb and tb > ta:
                cpu.append(100.0 * (rb[pid][3] - ra[pid][3]) / (tb - ta))
        rss_first, rss_last = first[pid][1], last[pid][1]
        slope = slope_per_minute(points)
        out[pid] = {"name": first[pid][0], "rss_first": rss_first, "rss_last": rss_last,
                    "rss_max": max(v for _, v in points), "pss_last": last[pid][2],
                    "slope": slope,
                    "cpu_total": 100.0 * (last[pid][3] - first[pid][3]) / (t1 - t0),
                    "cpu_median": statistics.median(cpu) if cpu else 0.0,
                    "cpu_worst": max(cpu) if cpu else 0.0,
                    "grows": rss_last - rss_first > GROWTH_KIB and slope > GROWTH_PER_MIN_KIB}
    return out


def print_series(figures, samples, script_pid):
    span = samples[-1][0] - samples[0][0]
    print(f"  over time: {len(samples)} samples over {span:.0f} s, every "
          f"{LIVE_INTERVAL_S:.0f} s")
    print(f"  {'process':<14} {'RSS first':>9} {'last':>7} {'max':>7} {'KiB/min':>8} "
          f"{'CPU % med':>9} {'worst':>6}")
    order = sorted(figures.items(), key=lambda kv: (kv[0] == script_pid, -kv[1]["pss_last"]))
    for pid, f in order:
        label = "run-station" if pid == script_pid else f["name"]
        print(f"  {label:<14} {f['rss_first'] / 1024:9.1f} {f['rss_last'] / 1024:7.1f} "
              f"{f['rss_max'] / 1024:7.1f} {f['slope']:8.0f} {f['cpu_median']:9.2f} "
              f"{f['cpu_worst']:6.2f}{'  GROWS' if f['grows'] else ''}")
    growing = [f["name"] for f in figures.values() if f["grows"]]
    print("  memory while live data streams: " +
          (f"grows in {', '.join(sorted(growing))}" if growing else
           f"none grows (no program's RSS rose by more than {GROWTH_KIB} KiB at more than "
           f"{GROWTH_PER_MIN_KIB} KiB per minute)"))


def print_footprint(title, figures, script_pid, note=""):
    print(f"\n{title}{note}")
    print(f"  {'process':<14} {'pid':>7} {'RSS MiB':>8} {'PSS MiB':>8} {'CPU %':>7}")
    order = sorted(figures.items(), key=lambda kv: (kv[0] == script_pid, -kv[1][2]))
    for pid, (name, rss, pss, cpu) in order:
        label = "run-station" if pid == script_pid else name
        print(f"  {label:<14} {pid:>7} {rss / 1024:8.1f} {pss / 1024:8.1f} {cpu:7.2f}")
    progs = [v for p, v in figures.items() if p != script_pid]
    for label, rows in (("programs", progs), ("with the script", list(figures.values()))):
        print(f"  {'sum, ' + label:<22} {sum(r[1] for r in rows) / 1024:8.1f} "
              f"{sum(r[2] for r in rows) / 1024:8.1f} {sum(r[3] for r in rows):7.2f}")


def verdict(value, target):
    return "PASS" if value <= target else "over"


def stop(run, obs):
    pids = run.processes()
    obs.close()
    status = run.interrupt(60)
    bench.wait_for(lambda: not any(alive(p) for p in pids), 30, "end of the station")
    run.close(pids)
    if os.environ.get("STATION_E2E_KEEP") != "1":
        shutil.rmtree(run.run_dir, ignore_errors=True)
    return status


def round_report(n, m):
    t0 = m["starts"].get("mosquitto")
    total = m["ready"] - t0
    pauses = sum(count * each for _, count, each in m["pauses"])
    print(f"\nround {n}: start to home page ready {total:.3f} s (overlay closed on "
          f"'{m['closed_on']}')")
    marks = [("Xvnc started", m["starts"].get("Xvnc")), ("ui started", m["starts"].get("ui")),
             ("app started", m["starts"].get("app")),
             ("first probe on the bus", m["first_probe"])]
    marks += [(f'"{w}" received', m["statuses"].get(w)) for w in
              ("MODEDETECTED", "GOTINFO")]
    marks += [("last scan request on the bus", m["last_scan"]),
              ('"GOTPID" received', m["statuses"].get("GOTPID")),
              ("boot overlay closed (home page ready)", m["ready"])]
    for what, t in marks:
        print(f"  +{t - t0:7.3f} s  {what}" if t is not None else f"     (not seen)  {what}")
    print("  pauses the protocol prescribes on that path:")
    for what, count, each in m["pauses"]:
        print(f"    {what:<62} {count:>3} x {each * 1000:6.0f} ms = {count * each:6.3f} s")
    print(f"    {'sum':<62} {'':>18} {pauses:6.3f} s")
    delay = json.loads(SCENARIO.read_text())["ecus"][0].get("answer_delay_ms", 0) / 1000.0
    ecu = m["answers"] * delay
    print(f"  the simulated ECU's own answer time (not prescribed): {m['answers']} answers x "
          f"{delay * 1000:.0f} ms = {ecu:.3f} s")
    ratio = total / pauses if pauses > 0 else float("inf")
    print(f"  ratio {ratio:.3f} (target <= {RATIO_TARGET}: {verdict(ratio, RATIO_TARGET)}); "
          f"with the ECU's answer time added to the pauses {total / (pauses + ecu):.3f}; "
          f"from the daemon's start {(m['ready'] - m['starts']['app']) / pauses:.3f}")
    return total, pauses, ecu


def main():
    bench.enter_namespace()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    build = bench.build_dir()
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    sample = float(sys.argv[3]) if len(sys.argv) > 3 else 20.0
    live_sample = float(sys.argv[4]) if len(sys.argv) > 4 else 60.0
    results = []
    with tempfile.TemporaryDirectory(prefix="station-measure-") as work:
        for n in range(1, rounds + 1):
            for path in bench.CONFIG_DIR.glob("*.json"):
                path.unlink()  # a fresh machine: no ecu_info.json of an earlier round
            run, obs = start_round(build, work)
            try:
                m = measure_start(run, obs)
                results.append(round_report(n, m))
                if n < rounds:
                    stop(run, obs)
                    continue
                # Footprint: at rest on the home page once the indicator turned green.
                closed_at = run.log("ui").index("Boot overlay closed")
                run.wait_log("ui", ECU_STATUS, 60, start=closed_at)
                time.sleep(SETTLE_S)
                pids = sorted(run.processes())
                rest = footprint(pids, sample)
                # Live page through a click on its sidebar row, as the operator opens it.
                mark = len(run.log("ui"))
                vnc.click(VNC_PORT, run.vnc_password(), *LIVE_ROW)
                run.wait_log("ui", LIVE_UPDATED, 60, start=mark, count=2)
                sent_from = len(obs.messages)
                taken_from = len(run.log("ui"))
                samples = sample_series(pids, live_sample, LIVE_INTERVAL_S)
                span = samples[-1][0] - samples[0][0]
                series = series_figures(samples)
                live = {p: (f["name"], f["rss_last"], f["pss_last"], f["cpu_total"])
                        for p, f in series.items()}
                sent = sum(1 for t in obs.texts()[sent_from:] if is_live_data(t))
                taken = len(re.findall(LIVE_UPDATED, run.log("ui")[taken_from:]))
                print_footprint(f"at rest on the home page, over {sample:.0f} s:", rest, run.pid)
                print_footprint(f"live data streaming on the live page, over {span:.0f} s:",
                                live, run.pid,
                                f" ({sent} live messages published, {taken} shown, "
                                f"{sent / span:.1f} per second)")
                print_series(series, samples, run.pid)
                hwm = {p: int(re.search(r"^VmHWM:\s+(\d+)", Path(f"/proc/{p}/status")
                                        .read_text(), re.M).group(1))
                       for p in pids if alive(p)}
                print(f"  peak RSS (VmHWM) summed over the programs: "
                      f"{sum(v for p, v in hwm.items() if p != run.pid) / 1024:.1f} MiB")
                status = stop(run, obs)
                print(f"\nSIGINT: run-station.sh ended with status {status}; no process of "
                      f"the station left")
            except BaseException:
                print(f"run-station.sh output:\n{run.output()[-3000:]}", flush=True)
                run.close(run.processes())
                raise
    print("\nprescribed waits off that path:")
    for what in OFF_PATH:
        print(f"  {what}")
    totals = [r[0] for r in results]
    pauses = [r[1] for r in results]
    per_round = [t / p if p > 0 else float("inf") for t, p in zip(totals, pauses)]
    med, bad = statistics.median(per_round), max(per_round)
    print(f"\nover {rounds} rounds: start to home page ready median "
          f"{statistics.median(totals):.3f} s, worst {max(totals):.3f} s, against "
          f"{statistics.median(pauses):.3f} s of prescribed pauses (median); ratio, each "
          f"round against its own pauses: median {med:.3f}, worst {bad:.3f} (target <= "
          f"{RATIO_TARGET}: median {verdict(med, RATIO_TARGET)}, worst "
          f"{verdict(bad, RATIO_TARGET)})")
    print(f"  rounds (start to ready / pauses): "
          f"{', '.join(f'{t:.3f} s / {p:.3f} s' for t, p in zip(totals, pauses))}")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    main()
