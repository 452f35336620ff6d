"""End-to-end: a settings save on the simulated bench.

The whole front end (ui_driver) logs in with the shipped credentials, changes the fill
byte of the CAN frames to 0x55 and saves. The save writes config.json, sends command 10,
the empty relay message and the all-on relay packet in this order, and covers the page
with its overlay; the real daemon reloads its configuration, detects the ECU again and
reports "SAVSUC", which closes the overlay. The requests on the bus from then on are
padded with 0x55. Argument 1: the build directory.
"""

import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench  # noqa: E402
import session  # noqa: E402
from bench import check  # noqa: E402
from test_ui_pages import HOME_PAGE, UiDriver  # noqa: E402

PADDING_ROW = 0
RELAYS_ON = ('{"TYP": 2, "CMD": 1, "DATA": {"method": "status", "params": {"msgid": "do_val", '
             '"DO": {"DO0": 1, "DO1": 1, "DO2": 1, "DO3": 1, "DO4": 1, "DO5": 1, "DO6": 1, '
             '"DO7": 1}}}}')


def padded_with(frame, byte):
    """A tester frame 'ID#DATA' of eight bytes whose last byte is the fill byte."""
    data = frame.split("#", 1)[1]
    return len(data) == 16 and data[-2:] == byte


def test_save_reloads_the_daemon():
    bench.install_shipped_configs()
    with bench.Bench() as b:
        st = session.Station(b, session.SCENARIOS / "default.json")
        cmds = b.observe([session.CMD])
        st.wait_sequence(session.STARTUP, 60)
        st.saved_ecu_info()
        check(all(padded_with(f, "00") for f in session.tester_frames(b)[-3:]),
              f"requests before the save: {session.tester_frames(b)[-3:]}")
        ui = UiDriver(b)
        ui.wait_state(lambda s: s["page"] == HOME_PAGE and s["boot_overlay"] is None, 60,
                      "home page, boot overlay closed")

        ui.log_in()
        ui.command(f"choose tblCan {PADDING_ROW} 0x55")

        sent_from, status_from = len(cmds.messages), len(st.obs.messages)
        frames_from = len(b.can_frames())
        ui.command("tap btnSave")
        saving = ui.wait_state(lambda s: s["settings_overlay"] is not None, 20,
                               "the saving overlay")
        check(saving["settings_overlay"].startswith("Saving Settings…"),
              f"overlay: {saving['settings_overlay']!r}")
        ui.shot(b, "bench_settings_saving.png")

        i, _, _ = cmds.wait_for(lambda t: t == '{"TYP": 1, "CMD": 10}', 20, sent_from,
                                "command 10")
        sent = cmds.texts()[i:i + 3]
        check(sent == ['{"TYP": 1, "CMD": 10}', '{"TYP": 2, "CMD": 1}', RELAYS_ON],
              f"the save's messages: {sent}")
        config = json.loads((bench.CONFIG_DIR / "config.json").read_text())
        check(config["can_port"]["padding"] == 85, f"can_port: {config['can_port']}")

        st.obs.wait_status("SAVSUC", 60, status_from)
        ui.wait_state(lambda s: s["settings_overlay"] is None and s["sidebar"], 20,
                      "overlay closed by SAVSUC")
        bench.wait_for(lambda: any(padded_with(f, "55")
                                   for f in session.tester_frames(b, frames_from)), 20,
                       "a request padded with 0x55",
                       detail=lambda: str(session.tester_frames(b, frames_from)[-5:]))
        after = session.tester_frames(b, frames_from)
        check(not any(padded_with(f, "00") for f in after[-3:]), f"requests after: {after[-3:]}")
        check(st.app.running(), "the daemon ended")


if __name__ == "__main__":
    bench.enter_namespace()
    bench.run_tests([test_save_reloads_the_daemon])
