"""End-to-end: the front end's pages on the simulated bench.

The whole front end, built as `ui`'s main builds it (ui_driver: the same objects,
driven through its own handlers from standard input), runs offscreen against the real
daemon, the simulated ECU on the virtual bus and the stand-in relay chips. Opening the
live page streams values into its tiles, Read DTC shows the ECU's codes with their
descriptions, and a switch on the home page reaches the relay lines. Screenshots go to
<build>/tests/e2e/screenshots. Argument 1: the build directory.
"""

import json
import re
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench  # noqa: E402
import session  # noqa: E402
from bench import check  # noqa: E402
from test_relays import RELAY_MAP, app_env, preload_lib, read_levels  # noqa: E402

UI_WORKDIR = bench.SOURCE_DIR / "ui" / "resources" / "workdir"
HOME_PAGE, LIVE_PAGE, DTC_PAGE = 2, 1, 4
LOGIN_PAGE, SETTINGS_PAGE = 6, 7
ROW_HOME, ROW_LIVE, ROW_DTC = 0, 1, 2
ANSWER = re.compile(r"^@@ (.*)$", re.M)


class UiDriver:
    """The front end under ui_driver: one command line in, one answer line out."""

    def __init__(self, b, env=None):
        """env: the platform's environment; offscreen when not given."""
        cwd = UI_WORKDIR if UI_WORKDIR.is_dir() else b.work
        self.proc = b.start("ui", [b.build / "tests" / "e2e" / "ui_driver"],
                            env=env or {"QT_QPA_PLATFORM": "offscreen"}, cwd=cwd,
                            pipe_input=True)
        self.answers = 0
        self._answer(20)  # {"ready": true}

    def _answer(self, timeout):
        want = self.answers + 1
        bench.wait_for(lambda: len(ANSWER.findall(self.proc.output())) >= want
                       or not self.proc.running(), timeout, "answer of ui_driver",
                       detail=self.proc._tail)
        found = ANSWER.findall(self.proc.output())
        check(len(found) >= want, f"ui_driver ended:\n{self.proc.output()[-3000:]}")
        self.answers = want
        return json.loads(found[want - 1])

    def command(self, line, timeout=20):
        self.proc.popen.stdin.write((line + "\n").encode())
        self.proc.popen.stdin.flush()
        reply = self._answer(timeout)
        check("error" not in reply, f"{line}: {reply}")
        return reply

    def state(self):
        return self.command("state")

    def wait_state(self, predicate, timeout, what):
        last = {}

        def holds():
            last["state"] = self.state()
            return predicate(last["state"])

        bench.wait_for(holds, timeout, what, interval=0.2,
                       detail=lambda: json.dumps(last.get("state")))
        return last["state"]

    def log_in(self, ready=lambda s: s["can_rows"] == 4, what="settings page with the CAN table"):
        """Opens the settings page through the login with the shipped credentials; returns
        the page's state once ready(state) holds."""
        self.command("tap btnSetting")
        self.wait_state(lambda s: s["page"] == LOGIN_PAGE, 20, "login page")
        self.command("set ltdUsername  admin ")
        self.command("set ltdPassword tevra@123")
        self.command("tap btnlogin")
        return self.wait_state(lambda s: s["page"] == SETTINGS_PAGE and ready(s), 20, what)

    def shot(self, b, name):
        folder = b.build / "tests" / "e2e" / "screenshots"
        folder.mkdir(parents=True, exist_ok=True)
        check(self.command(f"shot {folder / name}")["ok"], f"screenshot {name} not saved")


def numeric(text):
    return re.match(r"^-?\d+\.\d+ ", text) is not None


def test_pages_on_the_bench():
    bench.install_shipped_configs()
    with bench.Bench() as b:
        state_file = b.work / "relays.json"
        st = session.Station(b, session.SCENARIOS / "default.json", start_app=False)
        st.app = b.start_app(preload=[preload_lib(b)], env=app_env(b, state_file))
        st.app.wait_log(r"INTR_MQTT_INFO : successfully Subscribed topics", 20)
        # The front end reads the live sensors' availability at start: start it once the
        # daemon has written what the ECU supports.
        st.wait_sequence(session.STARTUP, 60)
        st.saved_ecu_info()
        ui = UiDriver(b)

        home = ui.wait_state(lambda s: s["page"] == HOME_PAGE and s["boot_overlay"] is None
                             and s["home"], 60, "home page with tiles")
        config = json.loads((bench.CONFIG_DIR / "config.json").read_text())
        shown = [s for s in config["Mahindra"]["sensors"] if s.get("show") == 1]
        check(len(home["home"]) == len(shown), f"tiles {home['home']} for {len(shown)} shown")
        check(home["home"][0]["label"].endswith("(DO1)") and home["home"][0]["on"],
              f"first tile: {home['home'][0]}")
        ui.shot(b, "bench_home.png")

        # A switch: off, then on again; the second packet pulls relay 1's line low.
        mark = len(st.app.output())
        ui.command("press 0")
        st.app.wait_log(r'DO_INFO : PACKET : \{"TYP": 2, "CMD": 1, .*"DO0": 0', 10, mark)
        ui.command("press 0")
        st.app.wait_log(r'DO_INFO : PACKET : \{"TYP": 2, "CMD": 1, .*"DO0": 1', 10, mark)
        bench.wait_for(lambda: (read_levels(state_file) or {}).get(RELAY_MAP[0]) == 0, 10,
                       "relay 1's line low", detail=lambda: str(read_levels(state_file)))

        # Live page: values stream into the tiles and keep changing (engine speed ramps).
        ui.command(f"click {ROW_LIVE}")
        live = ui.wait_state(lambda s: s["page"] == LIVE_PAGE and s["live"].get("ENGRPM")
                             and numeric(s["live"]["ENGRPM"]), 30, "engine speed on the live page")
        first = live["live"]["ENGRPM"]
        check(live["live"]["ENGRPM"].endswith(" rpm"), f"engine speed tile: {first!r}")
        ui.wait_state(lambda s: s["live"]["ENGRPM"] != first, 30, "engine speed changing")
        ui.shot(b, "bench_live.png")

        # DTC page: the ECU stores P0301 and P0420, with P0301 pending and permanent; app
        # reports as stored only the stored codes that are also pending.
        ui.command(f"click {ROW_DTC}")
        dtc = ui.wait_state(lambda s: s["page"] == DTC_PAGE and s["dtc_overlay"] is None
                            and s["dtc"], 60, "DTC tiles")
        texts = dtc["dtc"]
        tiles = [t for t in texts if "</b> : <span" in t]
        check(len(tiles) == 3, f"three DTC tiles: {texts}")
        for kind in ("Stored", "Pending", "Permanent"):
            check(any(f">{kind}</b>" in t and ">P0301</span>" in t for t in tiles),
                  f"no {kind} P0301 tile: {tiles}")
        check(texts.count("Cylinder 1 Misfire Detected") == 3, f"P0301's description: {texts}")
        ui.shot(b, "bench_dtc.png")
        check(st.app.running(), "the daemon ended")


if __name__ == "__main__":
    bench.enter_namespace()
    bench.run_tests([test_pages_on_the_bench])
