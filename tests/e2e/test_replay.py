"""Record a session once, replay it: the daemon runs a session against a scenario of the
simulated ECU, the bus log is kept and given to `sim_ecu --replay`, and the same session
against the replay gives the same DTC reply, the same ecu_info.json, the same live values in
the same order and the same bus log frame for frame (times apart). Also: logs that cannot be
replayed are refused with one error line."""
import json
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import bench
from bench import check
from replay_bench import ReplayBench, fresh_configs
from session import SCENARIOS, STARTUP, TEST_SCENARIOS, Station

bench.enter_namespace()

LIVE_S = 3  # live phase of the recorded session (the replayed one takes as many replies)
# Frames the two logs may differ in at their ends: the live cycle under way when the stop
# command came, and the frames of the stop itself.
TAIL_FRAMES = 48


def live_replies(st, start, count=None, seconds=None):
    """Live replies from message index start: `count` of them, or those of `seconds`."""
    out = []
    i = start
    end = time.monotonic() + seconds if seconds is not None else None
    while (count is None or len(out) < count) and (end is None or time.monotonic() < end):
        i, _, r = st.wait_reply(2, 15, i)
        out.append(r["DATA"])
        i += 1
    return out


def session(b, scenario, clear, live_count=None):
    """Start-up, DTC read (a busy clear and a read again with `clear`), the live page, and
    the end. Returns what the session showed and the frames of the bus log."""
    started = time.monotonic()
    st = Station(b, scenario)
    st.wait_sequence(STARTUP, 30)
    t_startup = time.monotonic() - started
    info = st.saved_ecu_info()
    mark = len(st.obs.messages)
    st.send('{"TYP": 1, "CMD": 1}')
    _, _, dtc = st.wait_reply(1, 20, mark)
    dtc_after = None
    if clear:
        mark = len(st.obs.messages)
        st.send('{"TYP": 1, "CMD": 4}')
        _, _, text = st.obs.wait_status("DTC_CLEARED", 30, mark)
        mark = len(st.obs.messages)
        st.send('{"TYP": 1, "CMD": 1}')
        _, _, dtc_after = st.wait_reply(1, 20, mark)
    mark = len(st.obs.messages)
    st.send('{"TYP": 1, "CMD": 2}')
    if live_count is None:
        live = live_replies(st, mark, seconds=LIVE_S)
    else:
        live = live_replies(st, mark, count=live_count)
    st.send('{"TYP": 1, "CMD": 3}')
    st.app.stop()
    frames = [line.split()[2] for line in b.can_frames()]
    print(f"  session: start-up {t_startup:.1f} s, all {time.monotonic() - started:.1f} s",
          flush=True)
    return {"info": info, "dtc": dtc, "dtc_after": dtc_after, "live": live,
            "frames": frames, "ecu": st.ecu.output()}


def round_trip(scenario, clear=False, single=True):
    keep = Path(tempfile.mkdtemp(prefix="replay-e2e-"))
    try:
        fresh_configs()
        with bench.Bench() as b:
            rec = session(b, scenario, clear)
            log = keep / "recorded.log"
            shutil.copy(b.can_log, log)
        check(len(rec["live"]) >= 3, f"only {len(rec['live'])} live replies recorded")
        fresh_configs()
        with ReplayBench(log) as b:
            rep = session(b, scenario, clear, live_count=len(rec["live"]))
            check("replaying" in rep["ecu"], f"the ECU did not replay:\n{rep['ecu'][-2000:]}")
        check(rep["dtc"] == rec["dtc"], f"DTC reply {rep['dtc']} != {rec['dtc']}")
        check(rep["dtc_after"] == rec["dtc_after"],
              f"DTC reply after the clear {rep['dtc_after']} != {rec['dtc_after']}")
        check(rep["info"] == rec["info"], f"ecu_info.json {rep['info']} != {rec['info']}")
        check(rep["live"] == rec["live"],
              f"live values differ: first {next((i for i, (a, b) in enumerate(zip(rep['live'], rec['live'])) if a != b), None)}")
        # Frame for frame: the tester's frames and each ECU's, each in their order; with one
        # ECU the whole log in its order too (with two, a late answer of the second ECU may
        # pass the tester's next request one way or the other).
        streams = [("whole log", rec["frames"], rep["frames"])] if single else []
        for ident in sorted({f.split("#")[0] for f in rec["frames"] + rep["frames"]}):
            streams.append((ident, [f for f in rec["frames"] if f.startswith(ident + "#")],
                            [f for f in rep["frames"] if f.startswith(ident + "#")]))
        for what, a, r in streams:
            n = min(len(a), len(r))
            diff = next((i for i in range(n) if a[i] != r[i]), None)
            check(diff is None, f"{what}: bus logs differ at frame {diff}: "
                                f"{a[max(0, (diff or 0) - 2):(diff or 0) + 3]} vs "
                                f"{r[max(0, (diff or 0) - 2):(diff or 0) + 3]}")
            check(n >= len(a) - TAIL_FRAMES,
                  f"{what}: only {n} of {len(a)} recorded frames compared "
                  f"(replay log {len(r)} frames)")
        n = min(len(rec["frames"]), len(rep["frames"]))
        print(f"  {scenario.name}: {len(rec['live'])} live replies, {n} of "
              f"{len(rec['frames'])} recorded frames compared", flush=True)
        return rec
    finally:
        shutil.rmtree(keep, ignore_errors=True)


def test_default_scenario_round_trip():
    rec = round_trip(SCENARIOS / "default.json")
    check(rec["info"]["ECU_INFO"]["VID"] == "MA1TEST0000000001", f"{rec['info']}")
    check(rec["dtc"]["DATA"]["STRDTC"] == ["P0301"], f"{rec['dtc']}")
    rpm = [v["ENGRPM"] for v in rec["live"]]
    check(len(set(rpm)) > 1, f"engine speed did not move in the recording: {rpm}")


def test_29bit_scenario_round_trip():
    rec = round_trip(SCENARIOS / "ecu29.json")
    check(rec["info"]["ECU_INFO"]["PROTO"] == "ISO15765-4 (29-bit)", f"{rec['info']}")
    check(any(f.startswith("18DAF110#") for f in rec["frames"]), "no 29-bit answers")


def test_two_ecus_busy_clear_round_trip():
    rec = round_trip(TEST_SCENARIOS / "two_ecus_busy_clear.json", clear=True, single=False)
    frames = rec["frames"]
    check(sum(f.startswith("7E8#037F0478") for f in frames) == 2, "no two busy answers")
    check(any(f.startswith("7E9#") for f in frames), "the second ECU did not answer")
    check(rec["dtc_after"]["DATA"] != rec["dtc"]["DATA"], f"clear changed nothing: {rec}")


def test_logs_that_cannot_be_replayed():
    good = ("(1767000000.000000) can0 7DF#02010C5555555555\n"
            "(1767000000.005000) can0 7E8#04410C0BB8AAAAAA\n")
    cases = [
        ("cut mid-line", good + "(1767000000.100000) can0 7E8#04410", "line 3:"),
        ("no OBD-II frame at all", "(1767000000.000000) can0 6F1#0102\n"
                                   "(1767000000.100000) can0 0C9#8000004E20000000\n", "line 2:"),
        ("ELM327 line of neither kind", "> 01 0C\n7E8 04 41 0C 0B B8 00 00 00\nHELLO\n",
         "line 3:"),
        ("CSV row cut", "Time,ID,Data\n0.000,7DF,02010C5555555555\n0.005,7E8\n", "line 3:"),
        ("CAN FD line", "(1767000000.000000) can0 7DF##10201\n" + good, "line 1:"),
        ("empty file", "", "line 1:"),
    ]
    sim_ecu = bench.build_dir() / "sim" / "ecu" / "sim_ecu"
    with tempfile.TemporaryDirectory() as d:
        for what, text, line in cases:
            path = Path(d) / "bad.log"
            path.write_text(text)
            res = subprocess.run([sim_ecu, "--replay", path, "--iface", "none0"],
                                 capture_output=True, text=True, timeout=20)
            lines = res.stderr.splitlines()
            check(res.returncode != 0, f"{what}: exit code 0")
            check(len(lines) == 1 and line in lines[0] and res.stdout == "",
                  f"{what}: {res.stderr!r} {res.stdout!r}")


bench.run_tests([
    test_logs_that_cannot_be_replayed,
    test_default_scenario_round_trip,
    test_29bit_scenario_round_trip,
    test_two_ecus_busy_clear_round_trip,
])
