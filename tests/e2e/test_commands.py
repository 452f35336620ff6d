"""Commands of the front end executed by the daemon, end to end on the simulated bench."""
import json
import time

import bench
from bench import CONFIG_DIR, check
from session import SCENARIOS, STARTUP, TEST_SCENARIOS, Station, tester_frames

bench.enter_namespace()

LIVE_KEYS = ["ENGLD", "COLTMP", "ENGRPM", "SPD", "INTTMP", "THRTPS", "FLLVL", "CNTMDVOL"]


def ready(scenario):
    bench.install_shipped_configs()
    b = bench.Bench()
    st = Station(b, scenario)
    st.wait_sequence(STARTUP, 30)
    return b, st


def test_dtc_read_and_live_stream():
    b, st = ready(SCENARIOS / "default.json")
    with b:
        mark = len(st.obs.messages)
        st.send('{"TYP": 1, "CMD": 1}')
        _, _, reply = st.wait_reply(1, 20, mark)
        check(reply == {"TYP": 1, "CMD": 1, "DATA": {"STRDTC": ["P0301"], "PNDDTC": ["P0301"],
                                                     "PRMDTC": ["P0301"]}}, f"{reply}")

        mark = len(st.obs.messages)
        st.send('{"TYP": 1, "CMD": 2}')
        replies = []
        i = mark
        for _ in range(3):
            i, t, r = st.wait_reply(2, 15, i)
            replies.append((t, r))
            i += 1
        for _, r in replies:
            check(list(r["DATA"]) == LIVE_KEYS, f"live members {list(r['DATA'])}")
            check(isinstance(r["DATA"]["ENGRPM"], float) and r["DATA"]["COLTMP"] == 83.0,
                  f"live values {r['DATA']}")
        mark = len(st.obs.messages)
        t_stop = st.send('{"TYP": 1, "CMD": 3}')
        # Idle again: the heartbeat resumes. Two heartbeats, 4 to 5 s apart, close a
        # window in which no live reply may come but one already on its way.
        beat, _, _ = st.obs.wait_status("ECU", 20, mark)
        beat, _, _ = st.obs.wait_status("ECU", 20, beat + 1)
        after = [t for t, _, p, _ in st.obs.messages[mark:beat]
                 if json.loads(p).get("CMD") == 2 and t > t_stop]
        check(len(after) <= 1, f"{len(after)} live replies after the stop")


def test_commands_without_a_meaning():
    b, st = ready(SCENARIOS / "default.json")
    with b:
        since = time.monotonic()
        mark_log = len(st.app.output())
        mark = len(st.obs.messages)
        st.send('{"TYP": 1, "CMD": 0}')
        # Command 0 fails again about every second until another command comes: the
        # first and the third failure, each bracketed in time as it is logged.
        (first_before, first_seen), _, (third_before, third_seen) = st.app.wait_count(
            r"OBD2_ERROR : CAN command detection failed\.", 3, 20, mark_log, since)
        longest, shortest = third_seen - first_before, third_before - first_seen
        check(longest >= 1.6, f"two detection failures within {longest:.2f} s")
        check(shortest <= 3.2, f"two detection failures took {shortest:.2f} s")
        st.send('{"TYP": 1, "CMD": 5}')
        # The thread that logs the failures has parsed the new command: no failure of
        # command 0 may follow this line.
        new_cmd = st.app.wait_log(r"\[DEBUG\] TYP=1, CMD=5", 10, mark_log)
        st.send('{"TYP": 1}')
        st.app.wait_log(r"\[DEBUG\] TYP=1, CMD=-1", 10, new_cmd.end())
        st.obs.wait_status("ECU", 15, mark)
        words = [w for _, _, w in st.statuses(mark)]
        check(set(words) == {"ECU"}, f"replies to commands without a meaning: {words}")
        check("CAN command detection failed." not in st.app.output()[new_cmd.end():],
              "command 0 kept failing after a new command")


def test_reload_with_new_padding():
    b, st = ready(SCENARIOS / "default.json")
    with b:
        before = tester_frames(b)
        check(any(f == "7DF#0201000000000000" for f in before), f"probe {before[:3]}")
        cfg = json.loads((CONFIG_DIR / "config.json").read_text())
        cfg["can_port"]["padding"] = 170
        (CONFIG_DIR / "config.json").write_text(json.dumps(cfg, indent=2))
        n = len(b.can_frames())
        mark = len(st.obs.messages)
        st.send('{"TYP": 1, "CMD": 10}')
        st.wait_sequence(STARTUP, 30, mark)
        st.app.wait_log(r"Padding: 170", 10)
        st.send('{"TYP": 1, "CMD": 1}')
        st.wait_reply(1, 20, mark)
        after = tester_frames(b, n)
        check(any(f == "7DF#020100AAAAAAAAAA" for f in after), f"probe {after[:3]}")
        check(any(f == "7DF#0103AAAAAAAAAAAA" for f in after), "DTC request not padded")
        for f in after:
            data = f.split("#")[1]
            length = int(data[:2], 16) & 0x0F if not data.startswith("3") else 2
            tail = data[2 + 2 * length:]
            check(set(tail) <= {"A"}, f"frame {f} not padded with 0xAA")


def test_clear_with_busy_ecu():
    b, st = ready(TEST_SCENARIOS / "busy_clear_default.json")
    with b:
        mark = len(st.obs.messages)
        st.send('{"TYP": 1, "CMD": 4}')
        _, t_done, text = st.obs.wait_status("DTC_CLEARED", 20, mark)
        check(text == '{"TYP":1,"CMD":4,"ERROR":0,"DATA":{"msg":"DTC_CLEARED"}}', text)
        # The confirmation on the bus, in wall-clock time of the bus log.
        offset = time.time() - time.monotonic()
        confirm = [float(l.split()[0].strip("()")) for l in b.can_frames()
                   if "7E8#0144" in l]
        check(len(confirm) == 1, f"confirmations {confirm}")
        busy = [l for l in b.can_frames() if "7E8#037F0478" in l]
        check(len(busy) == 2, f"{len(busy)} busy answers")
        delay = t_done + offset - confirm[0]
        check(3.95 < delay < 4.6, f"DTC_CLEARED {delay:.2f} s after the confirmation")


def test_dtc_read_without_any_ecu_gives_comer():
    bench.install_shipped_configs()
    with bench.Bench() as b:
        st = Station(b, SCENARIOS / "default.json", start_app=False)
        st.ecu_command("silent")
        st.start_app()
        st.obs.wait_status("NOECU", 20)
        mark = len(st.obs.messages)
        st.send('{"TYP": 1, "CMD": 1}')
        _, _, text = st.obs.wait_status("COMER", 15, mark)
        check(text == '{"TYP":1,"CMD":1,"ERROR":1,"DATA":{"msg":"COMER"}}', text)
        check(b.can_frames() == [] or not any("#0103" in f for f in tester_frames(b)),
              "a DTC request went out without an ECU")


def test_dtc_read_with_a_silent_ecu_gives_nores():
    b, st = ready(SCENARIOS / "default.json")
    with b:
        st.ecu_command("silent")
        mark = len(st.obs.messages)
        frames = len(b.can_frames())
        t0 = st.send('{"TYP": 1, "CMD": 1}')
        # Nothing answered: an error, not three empty lists that read as a clean engine.
        i, t, text = st.obs.wait_status("NORES", 45, mark)
        check(text == '{"TYP":1,"CMD":1,"ERROR":1,"DATA":{"msg":"NORES"}}', text)
        check(29.0 < t - t0 < 35.0, f"NORES after {t - t0:.1f} s, expected three 10 s waits")
        # Then idle at once: the next heartbeat reports the lost ECU, and the read was not
        # tried again meanwhile.
        j, _, _ = st.obs.wait_status("NOECU", 20, i + 1)
        requests = [f for f in tester_frames(b, frames) if f[4:8] in ("0103", "0107", "010A")]
        check(len(requests) == 3, f"DTC requests {requests}")
        check(not any(json.loads(p).get("CMD") == 1 for _, _, p, _ in st.obs.messages[i + 1:j]),
              "another reply to the read")


def test_front_end_command_pairs_end_at_their_last_command():
    b, st = ready(SCENARIOS / "default.json")
    with b:
        # While live replies stream, the DTC page's pair: 3, then 1 after 200 ms.
        mark = len(st.obs.messages)
        st.send('{"TYP": 1, "CMD": 2}')
        st.wait_reply(2, 15, mark)
        st.send('{"TYP": 1, "CMD": 3}')
        # The DTC page sends CMD 1 200 ms after CMD 3: the gap is part of the pair under
        # test, so it is reproduced as it is, not a wait for anything.
        time.sleep(0.2)
        mark = len(st.obs.messages)
        st.send('{"TYP": 1, "CMD": 1}')
        _, _, reply = st.wait_reply(1, 20, mark)
        check(reply["DATA"]["PNDDTC"] == ["P0301"], f"{reply}")
        # 3 then 7, and 3 then 11, back to back while a DTC read runs: idle, no reply.
        for last in (7, 11):
            frames = len(b.can_frames())
            read_mark = len(st.obs.messages)
            st.send('{"TYP": 1, "CMD": 1}')
            bench.wait_for(lambda: any("#0103" in f for f in tester_frames(b, frames)), 15,
                           "DTC request on the bus")
            st.send('{"TYP": 1, "CMD": 3}')
            st.send('{"TYP": 1, "CMD": %d}' % last)
            st.app.wait_log(r"\[DEBUG\] TYP=1, CMD=%d" % last, 20)
            # The read under way still publishes its reply before the session takes the
            # pair; the window below starts once that reply is here, wherever the broker
            # delivered it.
            st.wait_reply(1, 20, read_mark)
        mark = len(st.obs.messages)
        st.obs.wait_status("ECU", 15, mark)
        # A window for a late reply, which must not come: ends at once if one does.
        st.obs.check_none(lambda s: json.loads(s).get("CMD") != 0, 0.5, mark,
                          what="reply after the pair ended idle")
        check(all(json.loads(p).get("CMD") == 0 for _, _, p, _ in st.obs.messages[mark:]),
              "a reply after the pair ended idle")


bench.run_tests([
    test_front_end_command_pairs_end_at_their_last_command,
    test_dtc_read_and_live_stream,
    test_commands_without_a_meaning,
    test_reload_with_new_padding,
    test_clear_with_busy_ecu,
    test_dtc_read_without_any_ecu_gives_comer,
    test_dtc_read_with_a_silent_ecu_gives_nores,
])
