"""Logs of real vehicles as scan tools and loggers write them, replayed to the real daemon:
a whole-bus candump whose tester never asked 01 00, an ELM327 log with time stamps whose
tester asked physically, an ELM327 log without time stamps, a CAN logger's CSV export of a
29-bit ECU. Each gets through start-up, and the ECU information file and the live values are
the hand decoding of the recorded frames. The logs are small and hand-made, in the form the
tools write (tests/e2e/replay_logs)."""
import json
from pathlib import Path

import bench
from bench import check
from replay_bench import ReplayBench, fresh_configs
from session import STARTUP, Station

bench.enter_namespace()

LOGS = Path(__file__).resolve().parent / "replay_logs"
INFO_11 = {"VID": "1G1JC5444R7252367", "CID": "JMB*36761500", "CVN": "011791BC82",
           "ECUNM": "ECM-EngineControl", "PROTO": "ISO15765-4 (11-bit)", "BR": 500000}
INFO_29 = dict(INFO_11, PROTO="ISO15765-4 (29-bit)")
# The live sensors shown by the shipped configuration, in its order.
LIVE_KEYS = ["ENGLD", "COLTMP", "ENGRPM", "SPD", "INTTMP", "THRTPS", "FLLVL", "CNTMDVOL"]


def replay(name, info, live_pids, live, ecu_lines):
    """Start-up against the log, then one live reply. `live_pids`: the keys available in
    LIVE_PIDS; `live`: {key: value} of the answered sensors (the others are "--");
    `ecu_lines`: texts the replaying ECU's output must hold."""
    fresh_configs()
    with ReplayBench(LOGS / name) as b:
        st = Station(b, None)
        st.wait_sequence(STARTUP, 60)
        saved = st.saved_ecu_info()
        mark = len(st.obs.messages)
        st.send('{"TYP": 1, "CMD": 2}')
        _, _, reply = st.wait_reply(2, 30, mark)
        st.send('{"TYP": 1, "CMD": 3}')
        out = st.ecu.output()
    check(saved["ECU_INFO"] == info, f"{name}: ECU_INFO {saved['ECU_INFO']}")
    available = sorted(k for k, v in saved["LIVE_PIDS"].items() if v == 1)
    check(available == sorted(live_pids), f"{name}: available {available}")
    want = {k: live.get(k, "--") for k in LIVE_KEYS}
    check(reply["DATA"] == want, f"{name}: live {json.dumps(reply['DATA'])} != {want}")
    for text in ecu_lines:
        check(text in out, f"{name}: no \"{text}\" in the ECU's output:\n{out[-3000:]}")
    print(f"  {name}: start-up, ECU information and live values as recorded", flush=True)


def test_whole_bus_candump_without_0100():
    # Four other ECUs' frames around the OBD-II ones; the tester asked only four PIDs.
    replay("whole_bus_no_0100.log", INFO_11, ["ENGLD", "COLTMP", "ENGRPM", "SPD"],
           {"ENGLD": 30.2, "COLTMP": 83.0, "ENGRPM": 750.0, "SPD": 40.0},
           ["log form: candump -L, 142 frames",
            "skipped 108 frames on 4 identifiers that are neither OBD-II tester nor ECU "
            "(0C9 1E5 3E9 18FEF100; the first on line 1)",
            "ECU 7E8: bitmaps the log does not hold, derived: 01 00 from the 4 PIDs answered "
            "in it; 09 00 from the 4 InfoTypes answered in it",
            "request 01 00 (functional) -> 41 00 18 18 00 00 in 4 ms (derived from the log)"])


def test_elm327_with_times_asked_physically():
    # 01 00 functional (the adapter searching), then ATSH7E0 and everything physical.
    replay("elm_physical_timed.txt", INFO_11, ["COLTMP", "ENGRPM", "THRTPS"],
           {"COLTMP": 50.0, "ENGRPM": 1726.0, "THRTPS": 14.9},
           ["log form: ELM327 log (headers on) with time stamps",
            "request 09 02 (functional) -> 49 02 01 31 47 31 4A 43",
            "in 40 ms (replayed from the physical request in the log)",
            "request 01 00 (functional) -> 41 00 28 10 80 00 in 0 ms (replayed)"])


def test_elm327_without_times():
    replay("elm_untimed_no_0100.txt", INFO_11, ["ENGLD", "ENGRPM", "SPD", "INTTMP"],
           {"ENGLD": 30.2, "ENGRPM": 800.0, "SPD": 0.0, "INTTMP": 28.0},
           ["log form: ELM327 log (headers on) without time stamps",
            "request 01 00 (functional) -> 41 00 30 1A 00 00 in 1 ms (derived from the log)"])


def test_csv_export_of_a_29bit_ecu():
    replay("logger_29bit.csv", INFO_29, ["ENGRPM", "SPD", "INTTMP", "FLLVL", "CNTMDVOL"],
           {"ENGRPM": 1000.0, "SPD": 60.0, "INTTMP": 28.0, "FLLVL": 50.2, "CNTMDVOL": 14.0},
           ["log form: CSV export (',' separated, one column per data byte)",
            "request 01 00 (functional) -> 41 00 00 1A 00 01 in 9 ms (replayed)"])


bench.run_tests([
    test_whole_bus_candump_without_0100,
    test_elm327_with_times_asked_physically,
    test_elm327_without_times,
    test_csv_export_of_a_29bit_ecu,
])
