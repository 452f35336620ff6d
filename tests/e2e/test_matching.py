"""Answers matched to their requests, end to end on the simulated bench: stray and stale
frames on the bus around DTC reads, two ECUs answering every functional request, and a
VIN that the ECU announces with "response pending" (NRC 0x78) before sending it."""
import contextlib
import json

import bench
from bench import check
from canbus import bus_frames, inject, meddler
from session import SCENARIOS, STARTUP, Station, shipped_station

bench.enter_namespace()

DTC_DEFAULT = {"STRDTC": ["P0301"], "PNDDTC": ["P0301"], "PRMDTC": ["P0301"]}
DTC_ENGINE_OF_PAIR = {"STRDTC": ["P0301"], "PNDDTC": ["P0301"], "PRMDTC": []}
# The shipped config's live sensors; the pair's engine knows the first four.
LIVE_ENGINE_OF_PAIR = {"ENGLD": 30.2, "COLTMP": 83.0, "ENGRPM": 750.0, "SPD": 40.0,
                       "INTTMP": "--", "THRTPS": "--", "FLLVL": "--", "CNTMDVOL": "--"}
PAIR_PIDS = {"ENGLD", "COLTMP", "ENGRPM", "SPD"}  # PIDs 04 05 0C 0D

# Frames from the engine's identifier that can answer no request of the daemon: an empty
# frame, a single frame of length 0, a lone service byte, single frames whose length does not
# fit the frame, consecutive frames without a first frame, flow control, first frames cut
# short before their service byte, a negative answer naming service 01 with NRC 0x31.
JUNK = ["7E8#", "7E8#00", "7E8#43", "7E8#044301", "7E8#0943010301AAAAAA",
        "7E8#2B01020304050607", "7E8#2C08090A0B0C0D0E", "7E8#2D0F101112131415",
        "7E8#32", "7E8#300000", "7E8#10", "7E8#1014", "7E8#037F0131AAAAAAAA"]
# Left over on the bus before a DTC read: answers of earlier requests (a permanent list
# without codes, a stored code the ECU does not have) among the junk. Only the drain before
# each request keeps them from answering it.
STALE = ["7E8#024A00", "7E8#0443010700AAAAAA"] + JUNK


@contextlib.contextmanager
def ready(scenario, timeout=20):
    """The bench with the shipped configuration, once the daemon has read the vehicle."""
    with shipped_station(scenario) as (b, st):
        st.wait_sequence(STARTUP, timeout)
        yield b, st


def dtc_read(st, timeout=40):
    """One DTC command; returns the reply's DATA."""
    mark = len(st.obs.messages)
    st.send('{"TYP": 1, "CMD": 1}')
    _, _, reply = st.wait_reply(1, timeout, mark)
    check(reply.get("TYP") == 1, f"reply {reply}")
    return reply["DATA"]


def saved_ecu_info(st, proto):
    """ecu_info.json once the daemon has written the detected vehicle into it, checked to
    name the protocol it was found on."""
    info = st.saved_ecu_info()
    check(info["ECU_INFO"].get("PROTO") == proto, f"ecu_info.json, want PROTO {proto}: {info}")
    return info


TESTER_IDS = ("7DF", "7E0", "7E1", "18DB33F1", "18DA10F1", "18DA18F1")


def flow_controls(frames):
    """Identifiers of the flow-control frames the daemon sent on the tester's identifiers
    (its requests start with a single-frame length byte 01 or 02)."""
    return [f.split("#")[0] for f in frames
            if f.split("#")[0] in TESTER_IDS and f.split("#")[1][:1] == "3"]


def test_stray_and_stale_frames_around_dtc_reads():
    with ready(SCENARIOS / "default.json") as (b, st):
        clean = dtc_read(st)
        check(clean == DTC_DEFAULT, f"DTC read without injection: {clean}")

        # Stale frames queued at the daemon before the command.
        mark = len(b.can_frames())
        inject(b, STALE)
        got = dtc_read(st)
        check(got == clean, f"after stale frames: {got}, without them {clean}\n"
                            f"bus: {bus_frames(b, mark)}")

        # Junk right after every request and every answer of the reads.
        m = meddler(b, [{"after": after, "send": JUNK}
                        for after in ("7DF#0103", "7DF#0107", "7DF#010A",
                                      "7E8#0643", "7E8#0447")])
        for n in range(2):
            mark = len(b.can_frames())
            got = dtc_read(st)
            frames = bus_frames(b, mark)
            check(got == clean, f"read {n + 1} with junk: {got}, without {clean}\n"
                                f"bus: {frames}")
            # Every DTC answer is a single frame: a flow control means a cut first frame
            # was taken for an answer.
            check(flow_controls(frames) == [], f"flow control during read {n + 1}: {frames}")
        # Five triggers per read; the meddler must have seen them, or nothing was tested.
        m.wait_sent(10)
        m.proc.stop()

        # Stale frames before the idle heartbeat's probe: the probe still finds the ECU,
        # and the read after it is as before.
        inject(b, STALE)
        mark = len(st.obs.messages)
        st.obs.wait_status("ECU", 20, mark)
        words = [w for _, _, w in st.statuses(mark)]
        check("NOECU" not in words, f"statuses after stale frames: {words}")
        check(dtc_read(st) == clean, "read after the heartbeat")


def pair_test(scenario, proto, engine_fc):
    def run():
        # The engine has no CALID and no CVN: each costs the 10 s of a silent answer.
        with ready(SCENARIOS / scenario, 45) as (b, st):
            info = saved_ecu_info(st, proto)
            ecu = info["ECU_INFO"]
            # The transmission's name starts a first frame too; the engine's came first.
            check(ecu["VID"] == "MA1TEST0000000001" and ecu["ECUNM"] == "ECM-EngineControl",
                  f"vehicle information {ecu}")
            live = info["LIVE_PIDS"]
            check(len(live) == 56, f"{len(live)} LIVE_PIDS")
            on = {k for k, v in live.items() if v == 1}
            check(on == PAIR_PIDS and all(v in (0, 1) for v in live.values()),
                  f"available: {sorted(on)}, want {sorted(PAIR_PIDS)}")
            fcs = flow_controls(bus_frames(b))
            check(fcs and set(fcs) == {engine_fc}, f"flow control went to {fcs}")

            for n in range(3):
                got = dtc_read(st)
                check(got == DTC_ENGINE_OF_PAIR, f"DTC read {n + 1}: {got}")

            mark = len(st.obs.messages)
            st.send('{"TYP": 1, "CMD": 2}')
            i = mark
            for n in range(3):
                i, _, reply = st.wait_reply(2, 20, i)
                i += 1
                check(reply["DATA"] == LIVE_ENGINE_OF_PAIR,
                      f"live cycle {n + 1}: {reply['DATA']}")
            st.send('{"TYP": 1, "CMD": 3}')
    run.__name__ = f"test_pair_{scenario.split('.')[0]}"
    return run


def test_vin_after_response_pending():
    bench.install_shipped_configs()
    with bench.Bench() as b:
        # The default engine, saying "response pending" twice, 1.5 s apart, before its VIN.
        scenario = json.loads((SCENARIOS / "default.json").read_text())
        scenario["ecus"][0]["response_pending"] = [
            {"request": "09 02", "count": 2, "delay_ms": 1500}]
        path = b.work / "vin_pending.json"
        path.write_text(json.dumps(scenario))
        st = Station(b, path)
        st.wait_sequence(STARTUP, 30)
        ecu = saved_ecu_info(st, "ISO15765-4 (11-bit)")["ECU_INFO"]
        check(ecu["VID"] == "MA1TEST0000000001", f"VIN {ecu}")
        # The request after the VIN gets its own answer, not the late VIN.
        check(ecu["CID"] == "TEVRACAL00000001", f"CALID {ecu}")
        check(ecu["CVN"] == "011234ABCD" and ecu["ECUNM"] == "ECM-EngineControl", f"{ecu}")

        frames = bus_frames(b)
        vin_req = [i for i, f in enumerate(frames) if f.startswith("7DF#020902")]
        cal_req = [i for i, f in enumerate(frames) if f.startswith("7DF#020904")]
        check(len(vin_req) == 1 and len(cal_req) == 1,
              f"VIN requested {len(vin_req)} times, CALID {len(cal_req)} times: {frames}")
        during = frames[vin_req[0] + 1:cal_req[0]]
        from_ecu = [f for f in during if f.startswith("7E8#")]
        check(len(from_ecu) == 5 and from_ecu[:2] == ["7E8#037F0978AAAAAAAA"] * 2
              and from_ecu[2].startswith("7E8#10144902")
              and [f[4:6] for f in from_ecu[3:]] == ["21", "22"],
              f"VIN exchange: {during}")
        check(flow_controls(during) == ["7E0"], f"flow control of the VIN: {during}")
        after = [f for f in frames[cal_req[0] + 1:] if f.startswith("7E8#")]
        check(after and after[0].startswith("7E8#10134904"), f"CALID answer: {after[:3]}")


bench.run_tests([
    test_stray_and_stale_frames_around_dtc_reads,
    pair_test("two_ecus.json", "ISO15765-4 (11-bit)", "7E0"),
    pair_test("two_ecus29.json", "ISO15765-4 (29-bit)", "18DA10F1"),
    test_vin_after_response_pending,
])
