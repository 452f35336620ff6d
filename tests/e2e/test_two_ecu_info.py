"""Two ECUs answering the vehicle information at once, end to end on the simulated bench:
both say "response pending" (NRC 0x78) to 09 02, then the engine's first frame, the
daemon's flow control and the transmission's first frame come before the engine's
consecutive frames. The engine answered detection first, so ecu_info.json carries its VIN,
CALID, CVN and name, on every one of five readings."""
import bench
from bench import CONFIG_DIR, check
from canbus import bus_frames
from session import STARTUP, TEST_SCENARIOS, Station

bench.enter_namespace()

ENGINE = {"VID": "MA1TEST0000000001", "CID": "TEVRACAL00000001", "CVN": "011234ABCD",
          "ECUNM": "ECM-EngineControl", "PROTO": "ISO15765-4 (11-bit)"}
READINGS = 5
INTERRUPTED = "segmented answer interrupted"


def vin_exchange(frames):
    """The frames between the VIN request and the CALID request."""
    vin = [i for i, f in enumerate(frames) if f.startswith("7DF#020902")]
    cal = [i for i, f in enumerate(frames) if f.startswith("7DF#020904")]
    check(len(vin) == 1 and len(cal) == 1 and vin[0] < cal[0],
          f"VIN requested {len(vin)} times, CALID {len(cal)} times: {frames[-80:]}")
    return frames[vin[0] + 1:cal[0]]


def check_interleaved(during, n):
    """0x78 from both, then the engine's first frame, the transmission's first frame and
    the engine's consecutive frames, the flow control (to the engine alone) between the
    engine's first and consecutive frames. The transmission's first frame comes 150 ms
    after the engine's and the engine's consecutive frames 400 ms after the flow control,
    so the flow control normally precedes the transmission's first frame too; that part
    depends on how fast the daemon answers and is not required."""
    def first(pred, what):
        for i, f in enumerate(during):
            if pred(f):
                return i
        raise AssertionError(f"reading {n}: no {what} in the VIN exchange: {during}")

    pend_e = first(lambda f: f == "7E8#037F0978AAAAAAAA", "engine 0x78")
    pend_t = first(lambda f: f == "7E9#037F0978AAAAAAAA", "transmission 0x78")
    ff_e = first(lambda f: f.startswith("7E8#10144902"), "engine first frame")
    fc = first(lambda f: f.startswith("7E0#30"), "flow control")
    ff_t = first(lambda f: f.startswith("7E9#10144902"), "transmission first frame")
    cf_e = first(lambda f: f.startswith("7E8#21"), "engine consecutive frame")
    check(max(pend_e, pend_t) < ff_e < ff_t < cf_e and ff_e < fc < cf_e,
          f"reading {n}: not the interleaving under test: {during}")
    fcs = [f.split("#")[0] for f in during if f.split("#")[1][:1] == "3"]
    check(fcs == ["7E0"], f"reading {n}: flow controls {fcs}")


def test_engine_identity_with_two_ecus_after_response_pending():
    bench.install_shipped_configs()
    with bench.Bench() as b:
        st = Station(b, TEST_SCENARIOS / "two_ecus_pending_vin.json", start_app=False)
        for n in range(1, READINGS + 1):
            # A new reading each time: no saved vehicle, so the daemon reads and writes all.
            (CONFIG_DIR / "ecu_info.json").unlink(missing_ok=True)
            mark_bus = len(b.can_frames())
            mark = len(st.obs.messages)
            app = b.start_app(name=f"app{n}")
            st.wait_sequence(STARTUP, 60, mark)
            info = st.saved_ecu_info()
            ecu = {k: info["ECU_INFO"].get(k) for k in ENGINE}
            check(ecu == ENGINE, f"reading {n}: ECU_INFO {info['ECU_INFO']}, want {ENGINE}")
            log = app.output()
            check(INTERRUPTED not in log, f"reading {n}: '{INTERRUPTED}' in the log")
            check("OBD2_INFO : reading vehicle information from ECU 7E8" in log,
                  f"reading {n}: the engine was not the chosen ECU")
            check_interleaved(vin_exchange(bus_frames(b, mark_bus)), n)
            app.stop()


bench.run_tests([
    test_engine_identity_with_two_ecus_after_response_pending,
])
