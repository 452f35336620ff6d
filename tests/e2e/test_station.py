"""End-to-end: the whole station on the simulated bench, in one boot.

The front end (ui_driver: `ui` as main builds it, offscreen, driven through its own
handlers), the daemon with the stand-in relay chips, the broker, the simulated ECU on the
virtual bus and the simulated update service run together in private namespaces. One
boot serves the whole sequence, step by step as an operator meets it: boot to the home
page, a relay switch reaching the chips, the live page streaming, DTC read and clear,
a settings save with re-detection, the ECU lost and back (the reconnect overlay over the
home page), the broker killed and started again (both programs reconnect and the
station works again), and the update from Check Update to the install overlay. A failure
names its step. Argument 1: the build directory; a step name after it stops the sequence
after that step.
"""

import contextlib
import json
import os
import signal
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench  # noqa: E402
import session  # noqa: E402
from bench import check  # noqa: E402
from test_relays import RELAY_MAP, app_env, preload_lib, read_levels  # noqa: E402
from test_settings_save import PADDING_ROW, padded_with  # noqa: E402
from test_ui_pages import (DTC_PAGE, HOME_PAGE, LIVE_PAGE, ROW_DTC, ROW_HOME,  # noqa: E402
                           ROW_LIVE, UiDriver, numeric)

INFO_PAGE, ROW_INFO = 5, 3
FOTA_SCENARIO = bench.SOURCE_DIR / "sim" / "fota" / "scenarios" / "upgrade.json"
FOTA_SUBSCRIBED = r"\[FOTA\] subscribed to dt/ui_to_fota/cmd"
APP_SUBSCRIBED = r"INTR_MQTT_INFO : successfully Subscribed topics"
UI_CONNECTED = r"\[MQTT\] Connected successfully to broker!"
UI_LOST = r"\[MQTT\] Disconnected from broker\."
INSTALLING = "Installing update... Do not turn off the device."


@contextlib.contextmanager
def step(name):
    """Names the step in any failure inside it."""
    started = time.monotonic()
    try:
        yield
    except Exception as exc:
        raise AssertionError(f"step '{name}': {exc}") from exc
    print(f"  step {name}: {time.monotonic() - started:.1f}s", flush=True)


def relay_line(state_file, relay):
    return (read_levels(state_file) or {}).get(RELAY_MAP[relay])


def tiles_of(dtc_texts):
    return sorted(t for t in dtc_texts if "</b> : <span" in t)


def tile(kind, code):
    return (f"<b style='color:#333;'>{kind}</b> : "
            f"<span style='color:blue;'>{code}</span>")


class StationBench:
    """Everything of the station, started once."""

    def __init__(self, b):
        self.b = b
        self.state_file = b.work / "relays.json"
        # The broker as shipped: logins and ACL; every program logs in with its own file.
        self.st = session.Station(b, session.SCENARIOS / "default.json", start_app=False,
                                  logins=True)
        self.broker_conf = b.work / "mosquitto.conf"
        self.fota = b.start("sim_fota", [b.build / "sim" / "fota" / "sim_fota",
                                         "--scenario", FOTA_SCENARIO])
        self.fota.wait_log(FOTA_SUBSCRIBED, 20)
        self.st.app = b.start_app(preload=[preload_lib(b)], env=app_env(b, self.state_file))
        self.st.app.wait_log(APP_SUBSCRIBED, 20)
        self.cmds = b.observe([session.CMD])
        self.ui = None
        self.broker_starts = 1

    def restart_broker(self):
        """Kills the broker by its pid and starts a new one on the same port."""
        old = self.b.broker
        os.kill(old.pid, signal.SIGKILL)
        old.popen.wait(20)
        self.broker_starts += 1
        self.b.broker = self.b.start(f"mosquitto-{self.broker_starts}",
                                     ["mosquitto", "-c", self.broker_conf])
        bench.wait_port(1883, 20, self.b.broker)


def boot(sb):
    st, b = sb.st, sb.b
    # The front end reads the live sensors' availability at start: it starts once the
    # daemon has written what the ECU supports, as on a station booted before.
    st.wait_sequence(session.STARTUP, 60)
    st.saved_ecu_info()
    sb.ui = UiDriver(b)
    home = sb.ui.wait_state(lambda s: s["page"] == HOME_PAGE and s["boot_overlay"] is None
                            and s["home"] and s["sidebar"], 60,
                            "home page with tiles, boot overlay closed")
    config = json.loads((bench.CONFIG_DIR / "config.json").read_text())
    shown = [s for s in config["Mahindra"]["sensors"] if s.get("show") == 1]
    check(len(home["home"]) == len(shown), f"tiles {home['home']} for {len(shown)} shown")
    check(all(t["on"] for t in home["home"]), f"not every switch on at boot: {home['home']}")
    check(sb.ui.proc.count(UI_CONNECTED) == 1, "front end not connected once")
    for proc, line in ((st.app, r"INTR_MQTT_INFO : broker user app \(from /opt/tevra/mqtt/"),
                       (sb.ui.proc, r"\[MQTT\] broker user ui \(from /opt/tevra/mqtt/"),
                       (sb.fota, r"broker user fota \(from /opt/tevra/mqtt/")):
        check(proc.count(line) == 1, f"{proc.name} did not log in with its credential file")


def relay_switch(sb):
    ui, app = sb.ui, sb.st.app
    check(relay_line(sb.state_file, 0) is not None, "relay 1's line never requested")
    mark = len(app.output())
    ui.command("press 0")
    app.wait_log(r'DO_INFO : PACKET : \{"TYP": 2, "CMD": 1, .*"DO0": 0', 10, mark)
    bench.wait_for(lambda: relay_line(sb.state_file, 0) == 1, 10, "relay 1 off (line high)",
                   detail=lambda: str(read_levels(sb.state_file)))
    off = ui.state()["home"][0]
    check(not off["on"], f"first switch still on: {off}")
    ui.command("press 0")
    bench.wait_for(lambda: relay_line(sb.state_file, 0) == 0, 10, "relay 1 on (line low)",
                   detail=lambda: str(read_levels(sb.state_file)))


def live_streaming(sb, what="live page"):
    ui, st = sb.ui, sb.st
    mark = len(st.obs.messages)
    ui.command(f"click {ROW_LIVE}")
    live = ui.wait_state(lambda s: s["page"] == LIVE_PAGE and numeric(s["live"].get("ENGRPM", "")),
                         30, f"engine speed on the {what}")
    first = live["live"]["ENGRPM"]
    check(first.endswith(" rpm"), f"engine speed tile: {first!r}")
    ui.wait_state(lambda s: s["live"]["ENGRPM"] != first, 30, "engine speed changing")
    replies = [j for j, text in enumerate(st.obs.texts()[mark:])
               if json.loads(text).get("CMD") == 2 and "ENGRPM" in json.loads(text)["DATA"]]
    check(len(replies) >= 2, f"{len(replies)} live replies on the broker")
    # Back home: the page's build sends command 3, which ends the stream.
    ui.command(f"click {ROW_HOME}")
    ui.wait_state(lambda s: s["page"] == HOME_PAGE and s["home"], 20, "home page again")
    sb.cmds.wait_for(lambda t: t == '{"TYP": 1, "CMD": 3}', 20, 0, "command 3")


def dtc_read_and_clear(sb):
    ui, st = sb.ui, sb.st
    ui.command(f"click {ROW_DTC}")
    dtc = ui.wait_state(lambda s: s["page"] == DTC_PAGE and s["dtc_overlay"] is None
                        and tiles_of(s["dtc"]), 60, "DTC tiles")
    want = sorted(tile(k, "P0301") for k in ("Stored", "Pending", "Permanent"))
    check(tiles_of(dtc["dtc"]) == want, f"DTC tiles {tiles_of(dtc['dtc'])}")
    check(dtc["dtc"].count("Cylinder 1 Misfire Detected") == 3, f"descriptions: {dtc['dtc']}")

    # Clear: the page asks first; the daemon confirms 4 s after the ECU did.
    mark = len(st.obs.messages)
    ui.command("later button Clear DTC")
    box = ui.wait_state(lambda s: s["box"] is not None, 20, "the clear question")["box"]
    check(box["title"] == "Confirm Clear DTC" and "Yes" in box["buttons"], f"box {box}")
    ui.command("answer Yes")
    st.obs.wait_status("DTC_CLEARED", 30, mark)
    ui.wait_state(lambda s: (s["dtc_overlay"] or "").startswith("clearing dtc codes.."), 20,
                  "the cleared overlay")
    # The overlay runs its 20 s out into the "cleared" line.
    ui.wait_state(lambda s: s["dtc_overlay"] is None and "Cleared DTC codes..." in s["dtc"],
                  40, "the 'Cleared DTC codes...' line")

    mark = len(st.obs.messages)
    ui.command("button Read DTC")
    dtc = ui.wait_state(lambda s: s["dtc_overlay"] is None and tiles_of(s["dtc"]), 60,
                        "DTC tiles after the clear")
    _, _, reply = st.wait_reply(1, 20, mark)
    # Permanent codes survive a clear; stored and pending are gone.
    check(reply["DATA"] == {"STRDTC": [], "PNDDTC": [], "PRMDTC": ["P0301"]},
          f"DTC reply after the clear: {reply}")
    check(tiles_of(dtc["dtc"]) == [tile("Permanent", "P0301")], f"tiles {tiles_of(dtc['dtc'])}")


def settings_save(sb):
    ui, st, b = sb.ui, sb.st, sb.b
    ui.log_in()
    ui.command(f"choose tblCan {PADDING_ROW} 0x55")
    status_from, frames_from = len(st.obs.messages), len(b.can_frames())
    ui.command("tap btnSave")
    saving = ui.wait_state(lambda s: s["settings_overlay"] is not None, 20, "the saving overlay")
    check(saving["settings_overlay"].startswith("Saving Settings…"),
          f"overlay: {saving['settings_overlay']!r}")
    # Re-detection: the whole connection sequence again, ending in SAVSUC.
    st.wait_sequence(["MODEDETECTED", "GOTINFO", "GOTPID", "SAVSUC"], 60, status_from)
    ui.wait_state(lambda s: s["settings_overlay"] is None and s["sidebar"], 20,
                  "overlay closed by SAVSUC")
    config = json.loads((bench.CONFIG_DIR / "config.json").read_text())
    check(config["can_port"]["padding"] == 85, f"can_port: {config['can_port']}")
    bench.wait_for(lambda: any(padded_with(f, "55") for f in session.tester_frames(b, frames_from)),
                   20, "a request padded with 0x55",
                   detail=lambda: str(session.tester_frames(b, frames_from)[-5:]))
    # The save switched every relay on again.
    bench.wait_for(lambda: relay_line(sb.state_file, 0) == 0, 10, "relay 1 on after the save")


def ecu_lost_and_back(sb):
    ui, st = sb.ui, sb.st
    ui.command(f"click {ROW_HOME}")
    ui.wait_state(lambda s: s["page"] == HOME_PAGE and s["home"] and s["boot_overlay"] is None,
                  20, "home page before the loss")
    ui.command("history")  # forget what came before
    mark = len(st.obs.messages)
    st.ecu_command("silent")
    i, _, _ = st.obs.wait_status("NOECU", 20, mark)
    st.ecu_command("answer")
    st.wait_sequence(["ECU", "GOTECU", "MODEDETECTED", "GOTINFO", "GOTPID", "SAVSUC"], 30, i + 1)
    ui.wait_state(lambda s: s["page"] == HOME_PAGE and s["boot_overlay"] is None
                  and s["sidebar"] and s["home"], 20, "home page after the return")
    steps = ui.command("history")["history"]
    words = [h["word"] for h in steps]
    k = words.index("GOTECU") if "GOTECU" in words else -1
    check(k >= 0 and words[k:k + 4] == ["GOTECU", "MODEDETECTED", "GOTINFO", "GOTPID"],
          f"words the front end got: {words}")
    seen = [(h["page"], h["overlay"], h["sidebar"]) for h in steps[k:k + 4]]
    check(seen == [(HOME_PAGE, "Connecting to ECU...", False),
                   (HOME_PAGE, "Getting ECU Information...", False),
                   (HOME_PAGE, "Getting PID...", False),
                   (HOME_PAGE, None, True)],
          f"the reconnect overlay: {seen}")
    before = [h for h in steps[:k] if h["word"] == "NOECU"]
    check(before and all(h["overlay"] is None for h in before), f"before the return: {steps[:k]}")


def check_indicator(entries, green_at_start):
    """The indicator after each status word the front end got: green from an answering ECU
    ("MODEDETECTED", "ECU") until "NOECU", red from "NOECU" on, whatever comes between."""
    present, seen = green_at_start, []
    for h in entries:
        if h["word"] == "NOECU":
            present = False
        elif h["word"] in ("ECU", "MODEDETECTED"):
            present = True
        seen.append((h["word"], h["indicator"]))
        check(h["indicator"] == ("green" if present else "red"),
              f"indicator after each word: {seen}")
    return [w for w, _ in seen]


def indicator_through_loss_and_detection(sb):
    """Frame by frame: the ECU lost while idle, the connection sequence run again while it
    stays silent, then the ECU detected: green from "MODEDETECTED" on, before any "ECU"."""
    ui, st = sb.ui, sb.st
    ui.command(f"click {ROW_HOME}")
    ui.wait_state(lambda s: s["page"] == HOME_PAGE and s["boot_overlay"] is None, 20, "home page")
    ui.command("history")  # forget what came before
    mark, log_mark = len(st.obs.messages), len(st.app.output())
    st.ecu_command("silent")
    st.obs.wait_status("NOECU", 20, mark)
    st.send('{"TYP": 1, "CMD": 10}')
    # The configuration read again: from here on only the detection can report NOECU.
    st.app.wait_log(r"=== CAN Config ===", 30, log_mark)
    st.obs.wait_status("NOECU", 20, len(st.obs.messages))
    st.ecu_command("answer")
    st.wait_sequence(session.STARTUP + ["ECU"], 40, mark)
    entries = []

    def all_seen():
        entries.extend(ui.command("history")["history"])
        words = [h["word"] for h in entries]
        return "SAVSUC" in words and "ECU" in words[words.index("SAVSUC"):]

    bench.wait_for(all_seen, 20, "the front end through the final ECU",
                   detail=lambda: str(entries))
    words = check_indicator(entries, green_at_start=True)
    k = words.index("MODEDETECTED")
    check("NOECU" in words[:k], f"words before the detection: {words}")
    check(words[k:k + 4] == session.STARTUP, f"words from the detection: {words}")


def broker_restarted(sb):
    ui, st, b = sb.ui, sb.st, sb.b
    app_mark, ui_mark, fota_mark = len(st.app.output()), len(ui.proc.output()), \
        len(sb.fota.output())
    sb.restart_broker()
    st.app.wait_log(APP_SUBSCRIBED, 60, app_mark)
    ui.proc.wait_log(UI_LOST, 30, ui_mark)
    ui.proc.wait_log(UI_CONNECTED, 60, ui_mark)
    ui.wait_state(lambda s: s["mqtt"] in ("SUBSCRIBED", "WAIT"), 30, "front end subscribed")
    sb.fota.wait_log(FOTA_SUBSCRIBED, 30, fota_mark)
    # The old observers reconnect by themselves; the new one sees the new broker from now.
    st.obs = b.observe()
    sb.cmds = b.observe([session.CMD])
    st.obs.wait_status("ECU", 20)
    check(st.app.running() and ui.proc.running(), "a program ended with the broker")
    # The station works again: a switch reaches the chips, the live page streams.
    ui.command(f"click {ROW_HOME}")
    ui.wait_state(lambda s: s["page"] == HOME_PAGE and s["home"], 20, "home page")
    relay_switch(sb)
    live_streaming(sb, "live page after the broker's restart")


def update_to_install(sb):
    ui = sb.ui
    ui.command(f"click {ROW_INFO}")
    ui.wait_state(lambda s: s["page"] == INFO_PAGE, 20, "ECU information page")
    fota_mark = len(sb.fota.output())
    ui.command("tap btnChkupdate")
    box = ui.wait_state(lambda s: s["box"] is not None, 30, "the update offer")["box"]
    check(box["title"] == "Update Available" and "New Version     : 1.5.0" in box["text"]
          and "Current Version : 1.4.2" in box["text"], f"offer {box}")
    ui.command("answer Yes")
    sb.fota.wait_log(r"\[FOTA\] command download", 20, fota_mark)
    shown = []

    def ready_box(s):
        if s["progress"] is not None:
            shown.append(s["progress"])
        return s["box"] is not None

    box = ui.wait_state(ready_box, 60, "the 'Update Ready' box")["box"]
    check(box["title"] == "Update Ready" and "Install" in box["buttons"], f"box {box}")
    check(any(0 < p < 100 for p in shown) and shown == sorted(shown),
          f"progress values shown: {shown}")
    ui.command("answer Install")
    sb.fota.wait_log(r"\[FOTA\] command install", 20, fota_mark)
    state = ui.wait_state(lambda s: (s["update_overlay"] or "").startswith(INSTALLING), 30,
                          "the install overlay")
    check(state["box"] is None and state["progress"] is None, f"left open: {state}")


STEPS = [boot, relay_switch, live_streaming, dtc_read_and_clear, settings_save,
         ecu_lost_and_back, indicator_through_loss_and_detection, broker_restarted,
         update_to_install]


STOP_AFTER = []  # step names given after the build dir


def test_station():
    bench.install_shipped_configs()
    with bench.Bench() as b:
        sb = StationBench(b)
        for fn in STEPS:
            with step(fn.__name__):
                fn(sb)
            if fn.__name__ in STOP_AFTER:
                break
        check(sb.st.app.running() and sb.ui.proc.running() and sb.fota.running()
              and sb.st.ecu.running(), "a program of the station ended")


if __name__ == "__main__":
    bench.enter_namespace()
    # Step names after the build dir belong to test_station, not to run_tests.
    STOP_AFTER.extend(sys.argv[2:])
    del sys.argv[2:]
    bench.run_tests([test_station])
