#!/usr/bin/python3
"""Hostile messages against the front end: does it live, how long does its event loop
stall, how much memory and log does each case leave behind.

Usage: scripts/measure_ui_hostile.py <build dir> [messages of the 5 MB text case,
default 100]

Needs the targets ui_driver and a mosquitto on the machine. Runs in private namespaces
with its own broker (nothing of the machine is touched). The front end is ui_driver (the
objects `ui`'s main builds, driven from standard input); its "lag" command reports how
late a 5 ms timer of its event loop came at worst, which is how long a handler held the
loop. Cases, each on "dt/app_to_ui/resp":
  - retained 100,000-deep nesting, there before the front end starts;
  - 100,000-deep nesting;
  - a DTC reply of 10,000 codes;
  - a DTC reply with one 5 MB code;
  - N status messages of 5 MB text;
  - the largest DTC reply the bounds accept (tiles are built for it).
After each case a small DTC reply with a new code is sent and the tile of that code is
awaited, so every message of the case has been handled by then (for the largest reply,
all its tiles are awaited first, and the stall while they were built is printed too). Prints per case: alive,
the worst event-loop stall, resident memory (VmRSS) before and after, log growth.
"""

import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import bench  # noqa: E402
import hostile  # noqa: E402
from test_ui_pages import DTC_PAGE, HOME_PAGE, ROW_DTC, UiDriver  # noqa: E402

MAX_DTC_CODES = 384  # ui/net/mqtt.h: kMaxDtcCodes
STALL_TARGET_MS = 50.0
ECU_STATUS = b'{"TYP":1,"CMD":0,"ERROR":0,"DATA":{"msg":"ECU"}}'


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise RuntimeError(f"no VmRSS for {pid}")


class Sentinel:
    """A fresh one-code DTC reply; its tile shows once all before it was handled."""

    def __init__(self, ui, pub):
        self.ui, self.pub, self.n = ui, pub, 0

    def sync(self, timeout=120):
        self.n += 1
        code = f"C{self.n:04X}"
        self.pub.publish(hostile.RESP_TOPIC, hostile.dtc_reply([code]), qos=1, timeout=60)
        self.ui.wait_state(lambda s: s["page"] == DTC_PAGE and any(code in t for t in s["dtc"]),
                           timeout, f"tile of {code}")


def main():
    bench.enter_namespace()
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    bench.install_shipped_configs()
    with bench.Bench() as b:
        b.start_broker()
        pub = bench.MessageLog(["sim/unused"])
        pub.wait_connected()
        pub.publish(hostile.RESP_TOPIC, hostile.deep(), qos=1, retain=True)
        ui = UiDriver(b)
        ui.proc.wait_log(r"\[MQTT\] ECU message dropped", 30)
        alive = ui.proc.running()
        pub.publish(hostile.RESP_TOPIC, b"", qos=1, retain=True)  # clears the retained one
        # A status word closes the boot overlay; then the DTC page is the one shown.
        pub.publish(hostile.RESP_TOPIC, ECU_STATUS, qos=1)
        ui.wait_state(lambda s: s["page"] == HOME_PAGE and s["boot_overlay"] is None
                      and s["sidebar"], 60, "home page")
        ui.command(f"click {ROW_DTC}")
        sentinel = Sentinel(ui, pub)
        sentinel.sync()
        print(f"retained deep nesting at start: ui alive {alive}", flush=True)

        largest = hostile.largest_dtc_reply(MAX_DTC_CODES)
        cases = [
            ("100,000-deep nesting", [hostile.deep()], 0),
            ("DTC reply of 10,000 codes", [hostile.many_codes()], 0),
            ("one 5 MB code", [hostile.long_code()], 0),
            (f"{rounds} messages of 5 MB text", [hostile.long_text()] * rounds, 0),
            (f"largest accepted DTC reply ({MAX_DTC_CODES} codes, {len(largest)} bytes)",
             [largest], MAX_DTC_CODES),
        ]
        time.sleep(2)  # settle after start-up
        rest = rss_kib(ui.proc.pid)
        print(f"at rest: VmRSS {rest} KiB", flush=True)
        worst_all = 0.0
        for name, payloads, want_tiles in cases:
            before_rss = rss_kib(ui.proc.pid)
            before_log = ui.proc.log_path.stat().st_size
            ui.command("lag")
            built_ms = 0.0
            started = time.monotonic()
            for p in payloads:
                pub.publish(hostile.RESP_TOPIC, p, qos=1, timeout=120)
            if want_tiles:
                # Every tile built, before the sentinel's reply replaces them.
                bench.wait_for(lambda: ui.command("tiles")["tiles"] >= want_tiles, 120,
                               f"{want_tiles} tiles", interval=0.2)
                built_ms = ui.command("lag")["lag_ms"]
                print(f"  {want_tiles} tiles built: worst stall {built_ms:.1f} ms", flush=True)
            sentinel.sync()
            lag = ui.command("lag")
            took = time.monotonic() - started
            after_rss = rss_kib(ui.proc.pid)
            grown = ui.proc.log_path.stat().st_size - before_log
            worst_all = max(worst_all, lag["lag_ms"], built_ms)
            print(f"{name}: ui alive {ui.proc.running()}, worst event-loop stall "
                  f"{lag['lag_ms']:.1f} ms over {lag['rounds']} rounds, VmRSS {before_rss} -> "
                  f"{after_rss} KiB ({after_rss - rest:+d} KiB from rest), log +{grown} bytes, "
                  f"{took:.1f} s", flush=True)
        print(f"worst stall of all cases: {worst_all:.1f} ms (target <= {STALL_TARGET_MS:.0f} "
              f"ms: {'met' if worst_all <= STALL_TARGET_MS else 'NOT met'})", flush=True)


if __name__ == "__main__":
    main()
