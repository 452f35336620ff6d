#!/usr/bin/python3
"""Measures the engine against the simulated ECU answering at once on the virtual bus.

usage: scripts/measure_engine.py [build dir] [--compare other build dir]   (default: build)

Prints
- one live cycle of 16 PIDs divided by the 16 x 100 ms of pauses it must contain
  (target: at most 1.02);
- the transport's rate on a 4095-byte answer in frames per second over ROUNDS runs of the
  driver (target: a median of at least 100,000 frames/s), every answer checked byte for
  byte, so no frame was lost.

With --compare, the rounds alternate between the driver of each build on the same bus and
ECU, so that a change is measured against what it replaces under the same load.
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
TRANSFERS = 20  # per round
ROUNDS = 7
RATE_TARGET = 100000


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


def transfer_rates(bench, driver, frames, expected):
    """One round: TRANSFERS answers through one run of the driver; their rates."""
    bench.driver = driver
    rc, results = bench.run_driver("transfer", 1, "020902", TRANSFERS)
    runs = [t.split() for tag, t in results if tag == "TRANSFER"]
    bad = [r for r in runs if (r[0], int(r[1]), int(r[3])) != ("0", *expected)]
    if rc != 0 or len(runs) != TRANSFERS or bad:
        bench.dump()
        raise SystemExit(f"measure_engine: transfers failed or changed: {bad[:3]}")
    return [frames / (float(r[2]) / 1000.0) for r in runs]


def print_rates(label, rounds):
    rates = [r for one in rounds for r in one]
    per_round = ", ".join(f"{statistics.median(one):,.0f}" for one in rounds)
    print(f"{label}: median {statistics.median(rates):,.0f} frames/s, "
          f"slowest {min(rates):,.0f} frames/s (target: median >= {RATE_TARGET:,}); "
          f"round medians {per_round}")
    return statistics.median(rates)


def main():
    args = sys.argv[1:]
    other = None
    if "--compare" in args:
        at = args.index("--compare")
        if at + 1 >= len(args):
            raise SystemExit("usage: measure_engine.py [build dir] [--compare other build dir]")
        other = Path(args[at + 1]).resolve()
        del args[at:at + 2]
    build = Path(args[0] if args else "build").resolve()
    driver = find(build, ["tests/app/driver/engine_driver", "engine_driver"])
    other_driver = (find(other, ["tests/app/driver/engine_driver", "engine_driver"])
                    if other else None)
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

        rounds, other_rounds = [], []
        for _ in range(ROUNDS):
            rounds.append(transfer_rates(bench, driver, frames, expected))
            if other_driver:
                other_rounds.append(transfer_rates(bench, other_driver, frames, expected))
        print(f"4095-byte answer: {frames} frames, {ROUNDS} rounds of {TRANSFERS} transfers, "
              f"all complete and byte-exact")
        median = print_rates(f"transport rate ({build.name})", rounds)
        if other_driver:
            other_median = print_rates(f"transport rate ({other.name}, alternating)",
                                       other_rounds)
            print(f"{build.name} / {other.name}: {median / other_median:.2f}")
        ok = max(ratios) <= 1.02 and median >= RATE_TARGET
    print("targets met" if ok else "TARGET MISSED")
    return 0 if ok else 1

if __name__ == "__main__":
    sys.exit(main())
