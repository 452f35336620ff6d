"""End-to-end: the settings page after a normal start, drawn on an X server as the station
draws it.

The front end (ui_driver) runs on the xcb platform against an Xvnc X server of its own,
the platform of the station command, and starts together with the daemon, before the
daemon has scanned the ECU. After the scan and a login, the settings page shows the
availability the daemon saved, and every header and cell of its four tables reads whole
with the fonts the station draws with. Reload rewrites the live "show" flags from that
availability and tells the daemon to reload its configuration; the live page then shows
exactly the parameters the daemon asks the ECU for, each with a number. Screenshots go to
<build>/tests/e2e/screenshots. Argument 1: the build directory.
"""

import json
import os
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench  # noqa: E402
import session  # noqa: E402
from bench import check  # noqa: E402
from test_ui_pages import HOME_PAGE, LIVE_PAGE, ROW_LIVE, UiDriver, numeric  # noqa: E402

RELOAD = '{"TYP": 1, "CMD": 10}'


class XServer:
    """Xvnc as an X server only: no VNC port, clients only with its cookie."""

    def __init__(self, work):
        self.auth = work / "xauthority"
        # One MIT-MAGIC-COOKIE-1 entry for any display (family 0xFFFF).
        cookie = (b"\xff\xff\x00\x00\x00\x00\x00\x12MIT-MAGIC-COOKIE-1\x00\x10" +
                  os.urandom(16))
        self.auth.write_bytes(cookie)
        self.auth.chmod(0o600)
        read_end, write_end = os.pipe()
        self.log = open(work / "Xvnc.log", "wb")
        self.popen = subprocess.Popen(
            ["Xvnc", "-displayfd", str(write_end), "-auth", str(self.auth), "-nolisten", "tcp",
             "-extension", "GLX", "-rfbport", "-1", "-SecurityTypes", "None",
             "-geometry", "1024x600", "-depth", "24"],
            pass_fds=(write_end,), stdout=self.log, stderr=subprocess.STDOUT,
            start_new_session=True)
        os.close(write_end)
        number = b""
        with os.fdopen(read_end, "rb") as r:
            # Written once the server accepts clients; end of file when it ends first.
            number = r.readline().strip()
        check(number.isdigit(),
              f"Xvnc wrote no display number:\n{(work / 'Xvnc.log').read_text()[-2000:]}")
        self.display = f":{number.decode()}"

    def env(self):
        return {"QT_QPA_PLATFORM": "xcb", "DISPLAY": self.display,
                "XAUTHORITY": str(self.auth)}

    def close(self):
        if self.popen.poll() is None:
            self.popen.terminate()
            try:
                self.popen.wait(10)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait(10)
        self.log.close()


def live_reply(text):
    try:
        m = json.loads(text)
    except ValueError:
        return False
    return (isinstance(m, dict) and m.get("TYP") == 1 and m.get("CMD") == 2
            and isinstance(m.get("DATA"), dict) and "msg" not in m["DATA"])


def test_settings_after_a_normal_start():
    bench.install_shipped_configs()
    with bench.Bench() as b:
        screen = XServer(b.work)
        try:
            st = session.Station(b, session.SCENARIOS / "default.json", start_app=False)
            cmds = b.observe([session.CMD])
            # Both programs start together, as on the board.
            st.start_app()
            ui = UiDriver(b, env=screen.env())
            st.wait_sequence(session.STARTUP, 60)
            saved = st.saved_ecu_info()
            available = ["Available" if v == 1 else "NA" for v in saved["LIVE_PIDS"].values()]
            check(available.count("Available") > 16,
                  f"the scenario offers {available.count('Available')} parameters")
            ui.wait_state(lambda s: s["page"] == HOME_PAGE and s["boot_overlay"] is None
                          and s["sidebar"], 60, "home page, boot overlay closed")

            page = ui.log_in(lambda s: s["can_rows"] == 4 and s["home_rows"] > 0,
                             "settings page with its tables")
            check(page["live_status"] == available,
                  f"Status column {page['live_status']} for the saved {available}")
            fits = ui.command("fits")
            check(fits["platform"] == "xcb", f"platform {fits['platform']}")
            check(fits["header_family"] == "Inconsolata" and fits["app_px"] == 12,
                  f"fonts: {fits}")
            check(not fits["cut"], "cut on the screen:\n" + "\n".join(fits["cut"]))
            ui.shot(b, "xcb_settings_page.png")

            # Reload: the flags follow the availability. Each rewrite that changed them
            # (at start, or this one) was followed by the reload command; the daemon
            # answers the last one with "SAVSUC".
            ui.command("tap btnReload")
            ui.wait_state(lambda s: s["settings_overlay"] is None, 20, "Reload's overlay gone")
            config = json.loads((bench.CONFIG_DIR / "config.json").read_text())
            shown = [e["name"] for e in config["live_page"]["sensors"] if e.get("show") == 1]
            check(len(shown) == available.count("Available"), f"shown after Reload: {shown}")
            reloads = [t for t, _, p, _ in list(cmds.messages) if p.decode() == RELOAD]
            check(reloads, f"no reload command: {cmds.texts()}")
            after = next((i for i, m in enumerate(list(st.obs.messages)) if m[0] >= reloads[-1]),
                         len(st.obs.messages))
            st.obs.wait_status("SAVSUC", 60, after)

            # The live page: the daemon's first sixteen, each with a number.
            live_from = len(st.obs.messages)
            ui.command(f"click {ROW_LIVE}")
            _, _, text = st.obs.wait_for(live_reply, 30, live_from, "a live reply")
            asked = list(json.loads(text)["DATA"].keys())
            check(asked == shown[:16], f"app asks for {asked}, the file shows {shown[:16]}")
            live = ui.wait_state(lambda s: s["page"] == LIVE_PAGE and s["live"]
                                 and all(numeric(v) for v in s["live"].values()), 30,
                                 "a number in every live tile")
            check(sorted(live["live"]) == sorted(asked),
                  f"tiles {sorted(live['live'])} for {sorted(asked)}")
            ui.shot(b, "xcb_live_page.png")
            check(st.app.running(), "the daemon ended")
        finally:
            screen.close()


if __name__ == "__main__":
    bench.enter_namespace()
    bench.run_tests([test_settings_after_a_normal_start])
