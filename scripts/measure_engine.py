#!/usr/bin/python3
"""Measures the engine against the simulated ECU answering at once on the virtual bus.

usage: scripts/measure_engine.py [build dir]      (default: build)

Prints
- one live cycle of 16 PIDs divided by the 16 x 100 ms of pauses it must contain
  (target: at most 1.02);
- the transport's rate on a 4095-byte answer in frames per second (target: at least
  10 000 frames/s), every answer checked byte for byte, so no frame was lost.
"""

import statistics
import sys
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[1]
sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, str(SOURCE / "tests" / "app" / "driver"))
from engine_bench import EngineBench  # noqa: E402

LIVE_KEYS = ["ENGLD", "COLTMP", "FULPRS", "INTPRS", "ENGRPM", "SPD", "TMADV", "INTTMP",
             "MSFLRT", "THRTPS", "FULRPRS", "FLLVL", "THRPSB", "CNTMDVOL", "AMBTMP", "O2S1"]
LIVE_PIDS = [0x04, 0x05, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x22, 0x2F, 0x33,
             0x42, 0x46, 0x14]
TWO_BYTES = {0x0C, 0x10, 0x22, 0x42}
LONG_TEXT_LEN = 4092  # 49 02 01 + 4092 characters = 4095-byte message
LIVE_CYCLES = 5
TRANSFERS = 20


def find(build, names):
    for name in names:
        if (build / name).is_file():
            return str(build / name)
    for path in build.rglob(Path(names[0]).name):
        if path.is_file():
            return str(path)
    raise SystemExit(f"measure_engine: {names[0]} not built under {build}")


def scenario():
    text = "".join(chr(0x30 + i % 43) for i in range(LONG_TEXT_LEN))
    pids = {f"{p:02X}": "0B B8" if p in TWO_BYTES else "40" for p in LIVE_PIDS}
    return text, {
        "description": "answers at once: 16 live PIDs and a 4095-byte VIN answer",
        "addressing": "11bit",
        "fill": "0x00",
        "unsupported": "silent",
        "ecus": [{"address": 0, "answer_delay_ms": 0, "pids": pids, "vin": text}],
    }


def checksum(data):
    s = 0
    for b in data:
        s = (s * 31 + b) % 1000000007
    return s


def main():
    build = Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
    driver = find(build, ["tests/app/driver/engine_driver", "engine_driver"])
    sim_ecu = find(build, ["sim/ecu/sim_ecu"])
    vcan_bus = find(build, ["sim/vcan/vcan_bus"])
    preload = find(build, ["sim/vcan/libvcan_preload.so"])
    text, scen = scenario()
    message = bytes([0x49, 0x02, 0x01]) + text.encode()
    expected = (len(message) + 1, checksum(bytes([len(message) & 0xFF]) + message))
    frames = 1 + -(-(len(message) - 6) // 7)

    with EngineBench(driver, sim_ecu, vcan_bus, preload) as bench:
        bench.start_ecu("ecu", scen)
        rc, results = bench.run_driver("live", 1, LIVE_CYCLES, *LIVE_KEYS)
        cycles = [float(t) for tag, t in results if tag == "CYCLE_MS"]
        answered = [t for tag, t in results if tag == "LIVE" and '"--"' not in t and t != "none"]
        if rc != 0 or len(cycles) != LIVE_CYCLES or len(answered) != LIVE_CYCLES:
            bench.dump()
            raise SystemExit("measure_engine: live cycles failed or left PIDs unanswered")
        ratios = [c / (16 * 100.0) for c in cycles]
        print(f"live cycle of 16 PIDs: {statistics.mean(cycles):.1f} ms on average, "
              f"worst {max(cycles):.1f} ms")
        print(f"live cycle / (16 x 100 ms): mean {statistics.mean(ratios):.4f}, "
              f"worst {max(ratios):.4f} (target <= 1.02)")

        rc, results = bench.run_driver("transfer", 1, "020902", TRANSFERS)
        runs = [t.split() for tag, t in results if tag == "TRANSFER"]
        bad = [r for r in runs if (r[0], int(r[1]), int(r[3])) != ("0", *expected)]
        if rc != 0 or len(runs) != TRANSFERS or bad:
            bench.dump()
            raise SystemExit(f"measure_engine: transfers failed or changed: {bad[:3]}")
        rates = [frames / (float(r[2]) / 1000.0) for r in runs]
        print(f"4095-byte answer: {frames} frames, {TRANSFERS} transfers, all complete and "
              f"byte-exact")
        print(f"transport rate: median {statistics.median(rates):,.0f} frames/s, "
              f"slowest {min(rates):,.0f} frames/s (target >= 10,000)")
        ok = max(ratios) <= 1.02 and min(rates) >= 10000
    print("targets met" if ok else "TARGET MISSED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
