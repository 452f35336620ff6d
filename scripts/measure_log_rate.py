#!/usr/bin/python3
"""Prints how many lines a second the daemon logs while a failure lasts: in the first
10 s of it and in the steady state after that (30 s by default). The conditions:

- no CAN device: the daemon runs without the virtual bus, so can0 does not exist;
- no ECU: the ECU is silent from the start, so mode detection goes on and on;
- ECU silent: after a good start (the ECU information saved) the simulated ECU stops
  answering;
- bus lost: after a good start the virtual bus itself goes away;
- broker down: the daemon starts with an answering ECU and no broker.

The daemon drives the stand-in relay chips, as a board has its chips; with --no-relays
it runs without them, and their missing chips are a failure of their own that repeats.
Runs in private namespaces like the end-to-end tests.

usage: scripts/measure_log_rate.py <build dir> [--no-relays] [steady seconds [condition...]]
   conditions: no_can_device no_ecu ecu_silent bus_lost broker_down (default: all)
"""
import signal
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import bench  # noqa: E402

FIRST_S = 10.0
# After the build dir (argument 1, which the bench reads); the re-run inside the
# namespaces gets the same arguments.
RELAYS = "--no-relays" not in sys.argv[2:]
ARGS = [a for a in sys.argv[2:] if a != "--no-relays"]
STEADY_S = float(ARGS[0]) if ARGS else 30.0
SCENARIO = bench.SOURCE_DIR / "sim" / "ecu" / "scenarios" / "default.json"
SILENT = bench.SOURCE_DIR / "sim" / "ecu" / "scenarios" / "silent.json"
# Target while a failure lasts.
STEADY_TARGET = 1.0


def start_app(b):
    if not RELAYS:
        return b.start_app()
    lib = b.build / "sim" / "gpio" / "libgpio_preload.so"
    if not lib.is_file():
        raise SystemExit(f"missing {lib}: build the gpio_preload target, or use --no-relays")
    return b.start_app(preload=[lib], env={"GPIO_SIM_STATE": str(b.work / "relays.json")})


def lines(app):
    return app.output().count("\n")


def rates(name, app):
    """Counts the daemon's lines from now on: the first 10 s, then the steady state."""
    n0, t0 = lines(app), time.monotonic()
    time.sleep(FIRST_S)
    n1, t1 = lines(app), time.monotonic()
    time.sleep(STEADY_S)
    n2, t2 = lines(app), time.monotonic()
    first, steady = (n1 - n0) / (t1 - t0), (n2 - n1) / (t2 - t1)
    print(f"{name:14s} first {FIRST_S:.0f} s: {first:6.1f} lines/s   "
          f"steady ({STEADY_S:.0f} s): {steady:6.2f} lines/s   "
          f"({(n2 - n1) * 86400 / (t2 - t1) / 1e3:.0f} k lines a day)", flush=True)
    return steady


def fresh_configs():
    for p in bench.CONFIG_DIR.glob("**/*"):
        if p.is_file():
            p.unlink()
    bench.install_shipped_configs()


def good_start(b):
    """Broker, bus, ECU and daemon; returns once the daemon saved the ECU information
    and went idle."""
    b.start_broker()
    b.start_vcan(log=False)
    ecu = b.start_ecu(SCENARIO)
    app = start_app(b)
    app.wait_log(r'"msg":"SAVSUC"', 60)
    return app, ecu


def no_can_device():
    with bench.Bench() as b:
        b.start_broker()
        app = start_app(b)
        app.wait_log(r"INIT CAN SOCKET FAILED", 30)
        return rates("no CAN device", app)


def no_ecu():
    with bench.Bench() as b:
        b.start_broker()
        b.start_vcan(log=False)
        b.start_ecu(SILENT)
        app = start_app(b)
        app.wait_log(r"ECU MODE DETECTION FAILED", 30)
        return rates("no ECU", app)


def ecu_silent():
    with bench.Bench() as b:
        app, ecu = good_start(b)
        ecu.popen.send_signal(signal.SIGUSR1)
        return rates("ECU silent", app)


def bus_lost():
    with bench.Bench() as b:
        app, _ = good_start(b)
        b.vcan.stop(signal.SIGKILL)
        return rates("bus lost", app)


def broker_down():
    with bench.Bench() as b:
        b.start_vcan(log=False)
        b.start_ecu(SCENARIO)
        app = start_app(b)
        app.wait_log(r"MQTT_CONNECT failed", 30)
        return rates("broker down", app)


def main():
    bench.build_dir()
    bench.enter_namespace()
    print(f"relay chips: {'stand-in' if RELAYS else 'missing'}", flush=True)
    worst = 0.0
    conditions = (no_can_device, no_ecu, ecu_silent, bus_lost, broker_down)
    chosen = ARGS[1:]
    for condition in conditions:
        if chosen and condition.__name__ not in chosen:
            continue
        fresh_configs()
        worst = max(worst, condition())
    print(f"target: at most {STEADY_TARGET:.0f} line a second in the steady state:",
          "met" if worst <= STEADY_TARGET else "NOT met")


if __name__ == "__main__":
    main()
