#!/usr/bin/python3
"""Every restart ends in a working station: the daemon killed (SIGKILL, by its pid) at varied
moments of a DTC read, of the supported-PID scan and of a live cycle, and started again at
once; every time MODEDETECTED, GOTINFO, GOTPID, SAVSUC must follow, and the next DTC read and
live request must be answered with the ECU's codes and values.

    /usr/bin/python3 tests/e2e/restart_matrix.py <build dir> [--kills N] [--variants LIST]
                                                 [--kinds LIST]

The real programs run in private namespaces (tests/e2e/bench.py): the broker, the virtual
bus, the simulated ECU, the daemon with the stand-in relay chips and the real front end `ui`
(offscreen), whose retained command 11 reaches every new daemon at its subscription. The
ECU answers each DTC request only after three response-pending answers 0.7 s apart, so a
daemon killed during a read leaves it busy and the new daemon's first probe can miss.

Variants, each running every kind N times (kill moments 1..5, then again):
  ui_running        only the daemon restarts, the front end runs on
  ui_restarted      the front end is killed with the daemon, both start again
  broker_restarted  the broker is killed with the daemon and started again before it
  ecu_silent        the ECU is silent for the first 10 s after the daemon's restart

Without options (the ctest entry): one kill per kind with the front end running, and one
kill during a DTC read with the ECU silent afterwards. Prints one line per run and the
figures: runs, passes, time, and how many restarts missed the ECU at their first probe.
Exits 1 when a run failed.
"""

import argparse
import json
import os
import re
import signal
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench  # noqa: E402
import session  # noqa: E402
from bench import CONFIG_DIR, check  # noqa: E402
from test_relays import app_env, preload_lib  # noqa: E402

SCENARIO = session.TEST_SCENARIOS / "restart_busy_dtc.json"
UI_WORKDIR = bench.SOURCE_DIR / "ui" / "resources" / "workdir"
APP_SUBSCRIBED = r"INTR_MQTT_INFO : successfully Subscribed topics"
UI_BOOTED = r"\[Main\] Boot overlay closed on "
PARSED = re.compile(r"^\[DEBUG\] TYP=-?\d+, CMD=(-?\d+)$", re.M)
SCANNED = r"PID 0x[0-9A-F]{2} → "
LIVE_ANSWER = r"response of live request"
KINDS = ["dtc", "scan", "live"]
VARIANTS = ["ui_running", "ui_restarted", "broker_restarted", "ecu_silent"]
SILENT_AFTER_RESTART_S = 10.0

# What the scenario's ECU reports: a stored code is reported only when it is also pending.
EXPECTED_DTC = {"STRDTC": ["P0301", "P0171"], "PNDDTC": ["P0301", "P0171"],
                "PRMDTC": ["P0420"]}
# The scenario's static live values, scaled as the PID catalogue does.
EXPECTED_LIVE = {
    "ENGLD": 0x4D * 100 / 255, "COLTMP": 0x7B - 40, "ENGRPM": 0x0BB8 / 4, "SPD": 0x28,
    "INTTMP": 0x41 - 40, "THRTPS": 0x26 * 100 / 255, "FLLVL": 0xB3 * 100 / 255,
    "CNTMDVOL": 0x36B0 / 1000,
}
# Always among the live sensors: shown in the shipped configuration and in the default
# availability a reset file holds.
LIVE_ALWAYS = ("ENGRPM", "COLTMP")


def command_number(text):
    try:
        return json.loads(text).get("CMD")
    except (ValueError, AttributeError):
        return None


def dtc_kill_moment(k):
    """The k-th moment of a DTC read: (what, predicate on the daemon's log and bus frames
    since the command was sent)."""
    def frames_with(data, n):
        return lambda log, frames: sum(f" 7E8#{data}" in f for f in frames) >= n
    return [
        ("command taken", lambda log, frames: re.search(r"\[DEBUG\] TYP=1, CMD=1\n", log)),
        ("first busy answer to the stored codes", frames_with("037F0378", 1)),
        ("last busy answer to the stored codes", frames_with("037F0378", 3)),
        ("first busy answer to the pending codes", frames_with("037F0778", 1)),
        ("second busy answer to the permanent codes", frames_with("037F0A78", 2)),
    ][k % 5]


def scan_kill_moment(k):
    n = [1, 12, 25, 40, 54][k % 5]
    return (f"PID {n} of 56 scanned",
            lambda log, frames: len(re.findall(SCANNED, log)) >= n)


def live_kill_moment(k):
    n = [1, 4, 8, 11, 15][k % 5]
    return (f"live answer {n}", lambda log, frames: len(re.findall(LIVE_ANSWER, log)) >= n)


class RestartBench:
    def __init__(self, b):
        self.b = b
        self.state_file = b.work / "relays.json"
        self.st = session.Station(b, SCENARIO, start_app=False)
        self.broker_conf = b.work / "mosquitto.conf"
        self.cmds = b.observe([session.CMD])
        self.starts = {"app": 0, "ui": 0, "mosquitto": 1}
        self.resent = 0  # our commands sent again after one of the front end's replaced them
        self.start_app()
        # The front end reads the live sensors' availability at its start: it starts once
        # the daemon has written what the ECU supports, as on a station booted before.
        self.st.wait_sequence(session.STARTUP, 60)
        self.st.saved_ecu_info()
        self.ui = self.start_ui()
        self.ui.wait_log(UI_BOOTED, 60)

    def _name(self, what):
        self.starts[what] += 1
        return what if self.starts[what] == 1 else f"{what}-{self.starts[what]}"

    def start_app(self):
        app = self.b.start_app(preload=[preload_lib(self.b)],
                               env=app_env(self.b, self.state_file), name=self._name("app"))
        self.app = self.st.app = app
        return app

    def start_ui(self):
        cwd = UI_WORKDIR if UI_WORKDIR.is_dir() else self.b.work
        return self.b.start(self._name("ui"), [self.b.build / "ui" / "ui"],
                            env={"QT_QPA_PLATFORM": "offscreen"}, cwd=cwd)

    def restart_broker(self):
        old = self.b.broker
        os.kill(old.pid, signal.SIGKILL)
        old.popen.wait(20)
        self.b.broker = self.b.start(self._name("mosquitto"),
                                     ["mosquitto", "-c", self.broker_conf])
        bench.wait_port(1883, 20, self.b.broker)
        # Observers of the new broker from now on (the old ones reconnect by themselves).
        self.st.obs = self.b.observe()
        self.cmds = self.b.observe([session.CMD])

    def until(self, moment, app_mark, frames_mark, timeout=30):
        what, reached = moment
        bench.wait_for(lambda: reached(self.app.output()[app_mark:],
                                       self.b.can_frames()[frames_mark:]),
                       timeout, what, detail=lambda: self.app.output()[-2000:])
        return what

    def start_activity(self, kind, k):
        """Starts what the kill interrupts and returns once its k-th moment is reached."""
        frames_mark = len(self.b.can_frames())
        if kind == "dtc":
            app_mark, _ = self.send_taken(1)
            return self.until(dtc_kill_moment(k), app_mark, frames_mark)
        if kind == "scan":
            # A different vehicle in the saved file makes the re-read (command 10) scan.
            info = json.loads((CONFIG_DIR / "ecu_info.json").read_text())
            info["ECU_INFO"]["VID"] = "N/A"
            (CONFIG_DIR / "ecu_info.json").write_text(json.dumps(info, indent="\t"))
            app_mark, _ = self.send_taken(10)
            return self.until(scan_kill_moment(k), app_mark, frames_mark)
        app_mark, _ = self.send_taken(2)
        return self.until(live_kill_moment(k), app_mark, frames_mark)

    def send_taken(self, cmd, timeout=30):
        """Sends a command as the front end does and waits until the daemon has taken it;
        returns the marks of the daemon's log and of the replies from before the send.

        The daemon keeps one command: one of the front end's own (its command 3 when it
        builds its home page) arriving right behind ours replaces ours before the daemon
        has taken it. Ours is sent again only when the daemon's log shows exactly that."""
        for _ in range(3):
            app_mark, msg_mark = len(self.app.output()), len(self.st.obs.messages)
            cmds_mark = len(self.cmds.messages)
            text = f'{{"TYP": 1, "CMD": {cmd}}}'
            self.st.send(text)
            mine, _, _ = self.cmds.wait_for(lambda t: t == text, 20, cmds_mark, "our command")

            def outcome():
                parsed = [int(n) for n in PARSED.findall(self.app.output()[app_mark:])]
                if cmd in parsed:
                    return "taken"
                later = [command_number(t) for t in self.cmds.texts()[mine + 1:]]
                # Every command after ours parsed, ours not: it was replaced.
                if later and parsed[-len(later):] == later:
                    return "replaced"
                return None

            state = bench.wait_for(outcome, timeout, f"command {cmd} taken by the daemon",
                                   detail=lambda: self.app.output()[-2000:])
            if state == "taken":
                return app_mark, msg_mark
            self.resent += 1
        raise AssertionError(f"command {cmd} replaced three times by the front end's")

    def request(self, cmd, timeout):
        """The daemon's reply to a command sent as the front end does."""
        _, msg_mark = self.send_taken(cmd)
        _, _, reply = self.st.wait_reply(cmd, timeout, msg_mark)
        return reply

    def check_replies(self):
        dtc = self.request(1, 40)
        check(dtc["DATA"] == EXPECTED_DTC, f"DTC reply {dtc}")
        live = self.request(2, 20)
        self.send_taken(3)  # the stream ends after the reply being built
        data = live["DATA"]
        for key in LIVE_ALWAYS:
            check(key in data, f"{key} missing from the live reply {data}")
        # A sensor the configuration shows but the ECU does not answer reads "--".
        for key, value in data.items():
            if key not in EXPECTED_LIVE:
                check(value == "--", f"{key}={value!r}: the ECU has no such value")
                continue
            check(isinstance(value, (int, float)) and abs(value - EXPECTED_LIVE[key]) < 0.006,
                  f"{key}={value!r}, the ECU's value is {EXPECTED_LIVE[key]:.2f}")

    def run(self, kind, k, variant):
        started = time.monotonic()
        moment = self.start_activity(kind, k)
        os.kill(self.app.pid, signal.SIGKILL)
        self.app.popen.wait(20)
        if variant == "ui_restarted":
            os.kill(self.ui.pid, signal.SIGKILL)
            self.ui.popen.wait(20)
        if variant == "broker_restarted":
            self.restart_broker()
        if variant == "ecu_silent":
            self.st.ecu_command("silent")
        mark = len(self.st.obs.messages)
        restarted = time.monotonic()
        self.start_app()
        if variant == "ui_restarted":
            self.ui = self.start_ui()
        if variant == "ecu_silent":
            self.app.wait_log(APP_SUBSCRIBED, 20)
            self.st.obs.wait_status("NOECU", 20, mark)
            # The silence itself is the fault under test: it lasts its 10 s.
            time.sleep(max(0.0, SILENT_AFTER_RESTART_S - (time.monotonic() - restarted)))
            self.st.ecu_command("answer")
        seq = self.st.wait_sequence(session.STARTUP, 60, mark)
        back = seq[-1][1] - restarted
        words = [w for _, _, w in self.st.statuses(mark)]
        missed = "NOECU" in words[:words.index("MODEDETECTED")]
        self.check_replies()
        words = [w for _, _, w in self.st.statuses(mark)]
        for failure in ("COMER", "NORES"):
            check(failure not in words, f"{failure} after the restart: {words}")
        check(self.app.running() and self.ui.running(), "a program ended")
        return moment, missed, back, time.monotonic() - started


def plan(kills, variants, kinds):
    return [(v, kind, k) for v in variants for kind in kinds for k in range(kills)]


def main():
    bench.enter_namespace()
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--kills", type=int, default=0, help="kills per kind and variant")
    parser.add_argument("--variants", default=",".join(VARIANTS))
    parser.add_argument("--kinds", default=",".join(KINDS))
    args = parser.parse_args()
    if args.kills > 0:
        runs = plan(args.kills, args.variants.split(","), args.kinds.split(","))
    else:
        runs = plan(1, ["ui_running"], KINDS) + [("ecu_silent", "dtc", 0)]
    for v, kind, _ in runs:
        check(v in VARIANTS and kind in KINDS, f"unknown variant or kind: {v} {kind}")
    bench.install_shipped_configs()
    started = time.monotonic()
    results = []
    with bench.Bench() as b:
        rb = RestartBench(b)
        print(f"station up in {time.monotonic() - started:.1f}s; {len(runs)} runs", flush=True)
        for i, (variant, kind, k) in enumerate(runs):
            try:
                moment, missed, back, took = rb.run(kind, k, variant)
            except Exception as exc:  # report every failing run, then fail the matrix
                results.append((variant, kind, False, False))
                print(f"FAIL {i + 1} {variant} {kind} kill {k + 1}: {exc}", flush=True)
                continue
            results.append((variant, kind, True, missed))
            print(f"PASS {i + 1} {variant} {kind} kill {k + 1} at '{moment}': "
                  f"{'first probe missed, ' if missed else ''}SAVSUC {back:.1f}s after the "
                  f"restart, run {took:.1f}s", flush=True)
        resent = rb.resent
    passed = sum(1 for r in results if r[2])
    print(f"restart matrix: {len(results)} runs, {passed} passed, "
          f"{sum(1 for r in results if r[3])} with the first probe missed, {resent} commands "
          f"sent again after the front end's replaced them, {time.monotonic() - started:.0f}s",
          flush=True)
    for variant in dict.fromkeys(r[0] for r in results):
        mine = [r for r in results if r[0] == variant]
        print(f"  {variant}: {sum(1 for r in mine if r[2])}/{len(mine)} passed", flush=True)
    return 0 if passed == len(results) else 1


if __name__ == "__main__":
    sys.exit(main())
