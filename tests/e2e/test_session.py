"""The OBD session end to end: start-up sequences, heartbeat, loss and return of the
ECU, 29-bit addressing, and commands arriving while the sequence runs."""
import json
import time

import bench
from bench import CONFIG_DIR, check
from session import SCENARIOS, STARTUP, TEST_SCENARIOS, Station

bench.enter_namespace()


def intervals(times):
    return [b - a for a, b in zip(times, times[1:])]


def start_detected(b, scenario, bits):
    """The daemon through its start-up with the ECU of scenario, found in bits-bit mode;
    returns the station and the start-up sequence."""
    st = Station(b, scenario)
    seq = st.wait_sequence(STARTUP, 30)
    st.app.wait_log(rf"OBD2_INFO : Detected ECU with {bits}-bit mode\.", 10)
    return st, seq


def test_start_with_ecu_then_short_path_after_restart():
    bench.install_shipped_configs()
    with bench.Bench() as b:
        st = Station(b, SCENARIOS / "default.json")
        seq = st.wait_sequence(STARTUP, 30)
        check("NOECU" not in [w for _, _, w in st.statuses()], "NOECU with an ECU present")
        info = st.saved_ecu_info()["ECU_INFO"]
        check(info["VID"] == "MA1TEST0000000001", f"VIN {info}")
        check(info["CID"] == "TEVRACAL00000001", f"CALID {info}")
        check(info["CVN"] == "011234ABCD", f"CVN {info}")
        check(info["ECUNM"] == "ECM-EngineControl", f"ECU name {info}")
        check(info["PROTO"] == "ISO15765-4 (11-bit)" and info["BR"] == 500000, f"{info}")
        live = st.ecu_info()["LIVE_PIDS"]
        check(live["ENGRPM"] == 1 and live["COLTMP"] == 1 and live["REFTORQ"] == 0,
              f"availability {live}")
        # The heartbeat: "ECU" every 4 to 5 s.
        i, t1, _ = st.obs.wait_status("ECU", 15, seq[-1][0] + 1)
        i, t2, _ = st.obs.wait_status("ECU", 15, i + 1)
        i, t3, _ = st.obs.wait_status("ECU", 15, i + 1)
        for gap in intervals([t1, t2, t3]):
            check(3.9 < gap < 5.6, f"heartbeat every {gap:.2f} s")

        # The same vehicle again: the short path, the file left as it was.
        mtime = (CONFIG_DIR / "ecu_info.json").stat().st_mtime_ns
        st.app.stop()
        mark = len(st.obs.messages)
        st.start_app()
        seq = st.wait_sequence(STARTUP, 30, mark)
        gap = seq[3][1] - seq[1][1]
        check(gap < 0.5, f"GOTINFO to SAVSUC took {gap:.2f} s on the short path")
        check((CONFIG_DIR / "ecu_info.json").stat().st_mtime_ns == mtime, "file rewritten")


def test_no_ecu_then_idle_then_ecu_appears():
    bench.install_shipped_configs()
    with bench.Bench() as b:
        st = Station(b, SCENARIOS / "default.json", start_app=False)
        st.ecu_command("silent")
        st.start_app()
        i, t, _ = st.obs.wait_status("NOECU", 20)
        times = [t]
        for _ in range(3):
            i, t, _ = st.obs.wait_status("NOECU", 15, i + 1)
            times.append(t)
        for gap in intervals(times):
            check(0.9 < gap < 1.8, f"NOECU every {gap:.2f} s while detecting")
        check("MODEDETECTED" not in [w for _, _, w in st.statuses()], "detected nothing")

        # The front end's retained command 11 sends the machine idle.
        mark = len(st.obs.messages)
        st.send('{"TYP": 1, "CMD": 11}', retain=True, qos=1)
        st.app.wait_log(r"\[DEBUG\] TYP=1, CMD=11", 10)
        i, t1, _ = st.obs.wait_status("NOECU", 15, mark)
        i, t2, _ = st.obs.wait_status("NOECU", 15, i + 1)
        check(3.9 < t2 - t1 < 5.8, f"idle NOECU every {t2 - t1:.2f} s")

        mark = len(st.obs.messages)
        st.ecu_command("answer")
        seq = st.wait_sequence(["ECU", "GOTECU"] + STARTUP, 30, mark)
        check(seq[1][0] == seq[0][0] + 1, "GOTECU does not follow ECU at once")
        # Idle again with the ECU back: no further loss reported.
        i, _, _ = st.obs.wait_status("ECU", 15, seq[-1][0] + 1)
        check("NOECU" not in [w for _, _, w in st.statuses(mark)], "NOECU after the return")


def test_29bit_ecu_is_detected_and_served_in_29bit():
    bench.install_shipped_configs()
    with bench.Bench() as b:
        st, seq = start_detected(b, SCENARIOS / "ecu29.json", 29)
        info = st.saved_ecu_info()["ECU_INFO"]
        check(info["PROTO"] == "ISO15765-4 (29-bit)", f"{info}")
        mark = len(st.obs.messages)
        st.send('{"TYP": 1, "CMD": 1}')
        _, _, reply = st.wait_reply(1, 20, mark)
        check(reply["DATA"]["PNDDTC"], f"no pending codes read in 29-bit: {reply}")
        frames = b.can_frames()
        check(any(" 18DB33F1#0103" in f for f in frames), "no 29-bit DTC request on the bus")
        check(any(" 18DA10F1#30" in f for f in frames), "no 29-bit flow control on the bus")
        check(seq[0][0] < mark, "sequence order")


def test_negative_heartbeat_answers_three_probes_then_noecu():
    bench.install_shipped_configs()
    with bench.Bench() as b:
        st, seq = start_detected(b, TEST_SCENARIOS / "negative_probe.json", 11)
        t_idle = seq[-1][1]
        i, t_noecu, _ = st.obs.wait_status("NOECU", 20, seq[-1][0] + 1)
        # Four idle ticks, then three negative probes one second apart without a message.
        check(6.3 < t_noecu - t_idle < 9.0, f"first NOECU {t_noecu - t_idle:.2f} s after idle")
        words = [w for _, _, w in st.statuses(seq[-1][0] + 1) if w != "NOECU"]
        check(words == [], f"other messages while probing: {words}")
        probes = st.app.count(r"response for mode detection")
        check(probes == 1, "the heartbeat changed the ECU entry")
        # From now on every probe reports at once.
        _, t_next, _ = st.obs.wait_status("NOECU", 15, i + 1)
        check(3.9 < t_next - t_noecu < 5.8, f"next NOECU after {t_next - t_noecu:.2f} s")


def test_command_during_vehicle_information_runs_afterwards():
    bench.install_shipped_configs()
    with bench.Bench() as b:
        st = Station(b, SCENARIOS / "default.json")
        i, _, _ = st.obs.wait_status("MODEDETECTED", 30)
        st.send('{"TYP": 1, "CMD": 1}')
        seq = st.wait_sequence(["GOTINFO", "GOTPID", "SAVSUC"], 30, i + 1)
        j, _, reply = st.wait_reply(1, 20, i + 1)
        check(j > seq[-1][0], "the DTC reply came before the information sequence ended")
        check(reply["DATA"]["PNDDTC"] == ["P0301"], f"{reply}")
        check(json.loads((CONFIG_DIR / "ecu_info.json").read_text())["ECU_INFO"]["VID"]
              == "MA1TEST0000000001", "information not saved")


bench.run_tests([
    test_start_with_ecu_then_short_path_after_restart,
    test_no_ecu_then_idle_then_ecu_appears,
    test_29bit_ecu_is_detected_and_served_in_29bit,
    test_negative_heartbeat_answers_three_probes_then_noecu,
    test_command_during_vehicle_information_runs_afterwards,
])
