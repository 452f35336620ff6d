"""Relays end to end: the real daemon with the simulated GPIO chips preloaded.

A relay packet published on "dt/ui_to_app/cmd" exactly as the front end writes it must
show up as line levels in the simulator's state file (a relay that is on has its line
low); the time each took is printed. Argument 1: the build directory.
"""

import json
import os
import re
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench  # noqa: E402

CMD_TOPIC = "dt/ui_to_app/cmd"

# Where each relay DO0..DO11 is wired: (chip, line offset).
RELAY_MAP = [
    ("/dev/gpiochip4", 10), ("/dev/gpiochip4", 11), ("/dev/gpiochip3", 31),
    ("/dev/gpiochip4", 0), ("/dev/gpiochip3", 27), ("/dev/gpiochip3", 26),
    ("/dev/gpiochip4", 14), ("/dev/gpiochip3", 25), ("/dev/gpiochip4", 13),
    ("/dev/gpiochip0", 20), ("/dev/gpiochip0", 21), ("/dev/gpiochip0", 13),
]


def preload_lib(b):
    lib = b.build / "sim" / "gpio" / "libgpio_preload.so"
    bench.check(lib.is_file(), f"missing {lib}: build the gpio_preload target")
    return lib


def app_env(b, state_file, extra=None):
    env = dict(b.sanitizer_env())
    asan = os.environ.get("ASAN_OPTIONS", "")
    if "verify_asan_link_order" not in asan:
        # The preload comes ahead of the sanitizer runtime of a sanitized daemon.
        env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "verify_asan_link_order=0"
    env["GPIO_SIM_STATE"] = str(state_file)
    env.update(extra or {})
    return env


def read_levels(state_file):
    """{(chip, offset): level} of every requested line, or None while unreadable."""
    try:
        chips = json.loads(state_file.read_text())
    except (OSError, ValueError):
        return None
    return {(chip, int(off)): level for chip, lines in chips.items()
            for off, level in lines.items()}


def wanted_levels(states):
    return {RELAY_MAP[i]: 0 if on else 1 for i, on in enumerate(states)}


def wait_levels(state_file, states, timeout=10):
    """Waits until the twelve relay lines show states; returns the time it took."""
    want = wanted_levels(states)
    started = time.monotonic()

    def shown():
        levels = read_levels(state_file)
        return levels is not None and {k: levels.get(k) for k in want} == want

    bench.wait_for(shown, timeout, f"line levels {want}", interval=0.01,
                   detail=lambda: f"got {read_levels(state_file)}")
    return time.monotonic() - started


def relay_packet(states):
    """The relay packet as the front end writes it: ", " and ": " separators."""
    return json.dumps({"TYP": 2, "CMD": 1, "DATA": {"method": "status", "params": {
        "msgid": "do_val", "DO": {f"DO{i}": s for i, s in enumerate(states)}}}})


def test_packet_sets_lines_per_relay_map():
    with bench.Bench() as b:
        bench.install_shipped_configs()
        b.start_broker()
        state_file = b.work / "relays.json"
        app = b.start_app(preload=[preload_lib(b)], env=app_env(b, state_file))
        app.wait_log(r"DO_INFO: GPIO initialized, all 12 relays set HIGH\.", 20)
        wait_levels(state_file, [0] * 12)
        # Packets are not retained: publish only once the daemon has subscribed.
        app.wait_log(r"INTR_MQTT_INFO : successfully Subscribed topics", 20)
        client = b.observe()

        figures = []
        for states in ([1, 0, 1, 1, 0, 0, 1, 0, 0, 1, 0, 1],
                       [0, 1, 0, 0, 1, 1, 0, 1, 1, 0, 1, 0],
                       [0] * 12):
            text = relay_packet(states)
            client.publish(CMD_TOPIC, text)
            figures.append(wait_levels(state_file, states))
            app.wait_log(r"DO_INFO : PACKET : " + re.escape(text), 10)

        # After a settings save the front end sends a relay message without "DATA"
        # and then relays 0 to 7 on: the first changes nothing, the second applies.
        client.publish(CMD_TOPIC, '{"TYP": 2, "CMD": 1}')
        mark = app.wait_log(r"DO_ERROR: Missing DATA object", 10).end()
        app.wait_log(r"DO_ERROR: Failed to parse packet", 10, start=mark)
        bench.check(read_levels(state_file) == wanted_levels([0] * 12),
                    "a packet without DATA changed the lines")
        client.publish(CMD_TOPIC, relay_packet([1] * 8))
        figures.append(wait_levels(state_file, [1] * 8 + [0] * 4))

        bench.check(app.running(), "the daemon ended")
        print(f"relay packet to line levels: "
              f"{', '.join(f'{f * 1000:.0f} ms' for f in figures)}", flush=True)


def test_missing_chip_retried_every_500ms():
    with bench.Bench() as b:
        bench.install_shipped_configs()
        b.start_broker()
        state_file = b.work / "relays.json"
        app = b.start_app(preload=[preload_lib(b)],
                          env=app_env(b, state_file, {"GPIO_SIM_FAIL_OPEN": "gpiochip3"}))
        line = r"DO_ERROR: Failed to open gpiochip3: No such file or directory"

        # The first failure is logged in full; the later ones are counted into one summary
        # line at most every 10 s: k more in s whole seconds. s is at most the time they
        # took, so s / k is at most their period.
        app.wait_log(line + r"\n", 30)
        summary = app.wait_log(line + r" \(repeated (\d+) times in (\d+) s, (\d+) in all\)", 40)
        bench.check(app.running(), f"the daemon ended:\n{app.output()[-2000:]}")
        k, s, total = (int(g) for g in summary.groups())
        bench.check(s >= 10 and total == k + 1, f"summary {summary.group(0)!r}")
        bench.check(s / k >= 0.49, f"{k} retries in {s} s: faster than every 500 ms")
        bench.check(app.count(line + r"\n") == 1, "the failure logged in full more than once")
        bench.check(not state_file.exists() or read_levels(state_file) == {},
                    f"lines requested although chip 3 is missing: {read_levels(state_file)}")
        bench.check("DO_INFO: GPIO initialized" not in app.output(), "initialised without chip 3")
        print(f"retry period: {s / k * 1000:.0f} to {(s + 1) / k * 1000:.0f} ms", flush=True)


def test_retained_packet_is_not_applied_at_start():
    with bench.Bench() as b:
        bench.install_shipped_configs()
        b.start_broker()
        # Some client left a relay packet retained on the command topic: the broker hands
        # it to the daemon with its subscription. No relay may switch by itself.
        client = b.observe()
        retained = relay_packet([1] * 12)
        client.publish(CMD_TOPIC, retained, qos=1, retain=True)
        state_file = b.work / "relays.json"
        app = b.start_app(preload=[preload_lib(b)], env=app_env(b, state_file))
        app.wait_log(r"DO_INFO: GPIO initialized, all 12 relays set HIGH\.", 20)
        app.wait_log(r"INTR_MQTT_INFO : successfully Subscribed topics", 20)
        app.wait_log(r"DO_INFO : retained relay packet ignored", 20)
        bench.check(read_levels(state_file) == wanted_levels([0] * 12),
                    f"the retained packet changed the lines: {read_levels(state_file)}")
        bench.check("DO_INFO : PACKET" not in app.output(), "the retained packet was taken")

        # A packet sent now is applied, the same text as the retained one included.
        client.publish(CMD_TOPIC, relay_packet([0, 1] * 6))
        wait_levels(state_file, [0, 1] * 6)
        client.publish(CMD_TOPIC, retained)
        wait_levels(state_file, [1] * 12)
        bench.check(app.count(r"retained relay packet ignored") == 1, "logged more than once")


if __name__ == "__main__":
    bench.enter_namespace()
    bench.run_tests([test_packet_sets_lines_per_relay_map, test_missing_chip_retried_every_500ms,
                     test_retained_packet_is_not_applied_at_start])
