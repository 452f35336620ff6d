"""End to end: the engine's services against simulated ECUs on the virtual CAN bus.

usage: e2e_engine.py <engine_driver> <sim_ecu> <vcan_bus> <libvcan_preload.so> <scenario dir>

- a full supported-PID scan of an ECU that answers 20 catalogue PIDs;
- the vehicle information read in 11-bit and in 29-bit mode;
- a DTC read of the three kinds, in both modes.
"""

import json
import sys
from pathlib import Path

sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
from engine_bench import EngineBench, check  # noqa: E402

# Catalogue PIDs in catalogue order (row index = position).
CATALOGUE = [
    0x04, 0x05, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x22, 0x2F, 0x33, 0x42, 0x46,
    0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x23, 0x2C, 0x2D, 0x2E, 0x30, 0x31, 0x3C,
    0x3D, 0x3E, 0x3F, 0x44, 0x45, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x06, 0x07,
    0x08, 0x09, 0x21, 0x32, 0x43, 0x5C, 0x5D, 0x5E, 0x61, 0x62, 0x63,
]
SCAN_PIDS = [0x04, 0x05, 0x0C, 0x0D, 0x0F, 0x10, 0x11, 0x14, 0x15, 0x21, 0x2F, 0x31, 0x33,
             0x3C, 0x42, 0x46, 0x5C, 0x5D, 0x5E, 0x63]
# Answered too, but no catalogue row: the scan never asks for it.
EXTRA_PID = 0x1F


def one(results, tag):
    found = [text for t, text in results if t == tag]
    check(len(found) == 1, f"expected one {tag} line, got {found}")
    return found[0]


def scan_scenario():
    two_bytes = (0x0C, 0x10, 0x1F, 0x21, 0x31, 0x3C, 0x42, 0x5D, 0x5E, 0x63)
    pids = {f"{pid:02X}": "12 34" if pid in two_bytes else "40"
            for pid in SCAN_PIDS + [EXTRA_PID]}
    return {
        "description": "20 PIDs answered, everything else silent",
        "addressing": "11bit",
        "fill": "0x00",
        "unsupported": "silent",
        "ecus": [{"address": 0, "answer_delay_ms": 0, "pids": pids}],
    }


def test_scan(bench):
    bench.start_ecu("scan_ecu", scan_scenario())
    try:
        rc, results = bench.run_driver("scan", 1)
    finally:
        bench.stop("scan_ecu")
    check(rc == 0, f"scan failed with {rc}")
    status, avail = one(results, "SCAN").split()
    check(status == "1", f"scan result {status}")
    want = "".join("1" if pid in SCAN_PIDS else "0" for pid in CATALOGUE)
    check(avail == want, f"availability\n got {avail}\nwant {want}")
    check(avail.count("1") == 20, "20 catalogue rows answered")
    publish = one(results, "PUBLISH")
    check(publish == '0 {"TYP":1,"CMD":0,"ERROR":0,"DATA":{"msg":"GOTPID"}}', publish)
    # 36 silent PIDs of 100 ms each, the answered ones at once.
    ms = float(one(results, "ELAPSED_MS"))
    check(3600 <= ms < 5000, f"scan took {ms:.0f} ms")
    print(f"scan: 20 of 56 catalogue rows available, {ms:.0f} ms", flush=True)


def test_info(bench, mode, vin, calid, cvn, name):
    rc, results = bench.run_driver("info", mode)
    check(rc == 0, f"info in mode {mode} failed with {rc}")
    infos = [text for tag, text in results if tag == "INFO"]
    want = [f"02 {vin}", f"04 {calid}", f"06 {cvn}", f"0A {name}"]
    check(infos == want, f"mode {mode} vehicle information {infos}, want {want}")
    proto = "ISO15765-4 (11-bit)" if mode == 1 else "ISO15765-4 (29-bit)"
    vehicle = json.loads(one(results, "VEHICLE"))
    check(vehicle == {"TYP": 1, "CMD": 7, "DATA": {"CVN": cvn, "VID": vin, "CID": calid,
                                                    "ECUNM": name, "PROTO": proto,
                                                    "BR": 500000}}, vehicle)
    print(f"info mode {mode}: VIN {vin}", flush=True)


def test_dtc(bench, mode, reply):
    rc, results = bench.run_driver("dtc", mode)
    check(rc == 0, f"dtc in mode {mode} failed with {rc}")
    got = one(results, "DTC")
    check(got == reply, f"mode {mode} DTC reply\n got {got}\nwant {reply}")
    print(f"dtc mode {mode}: {got}", flush=True)


def main():
    driver, sim_ecu, vcan_bus, preload, scenarios = sys.argv[1:6]
    with EngineBench(driver, sim_ecu, vcan_bus, preload) as bench:
        try:
            test_scan(bench)
            bench.start_ecu("ecu11", f"{scenarios}/default.json")
            bench.start_ecu("ecu29", f"{scenarios}/ecu29.json")
            test_info(bench, 1, "MA1TEST0000000001", "TEVRACAL00000001", "011234ABCD",
                      "ECM-EngineControl")
            test_info(bench, 2, "MA1TEST0000000029", "TEVRACAL00000029", "0189ABCDEF",
                      "ECM-EngineControl29")
            test_dtc(bench, 1, '{"TYP":1,"CMD":1,"DATA":{"STRDTC":["P0301"],'
                               '"PNDDTC":["P0301"],"PRMDTC":["P0301"]}}')
            test_dtc(bench, 2, '{"TYP":1,"CMD":1,"DATA":{"STRDTC":["P0171"],'
                               '"PNDDTC":["P0171"],"PRMDTC":[]}}')
            candump = (bench.work / "candump.log").read_text()
            check("can0 7E0#3000000000000000" in candump, "11-bit flow control not on the bus")
            check("can0 18DA10F1#3000000000000000" in candump,
                  "29-bit flow control not on the bus")
        except Exception as exc:
            print(f"FAIL: {exc}", flush=True)
            bench.dump()
            return 1
    print("engine end-to-end: all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
