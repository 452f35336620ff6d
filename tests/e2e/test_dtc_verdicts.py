"""End-to-end: what the DTC page tells the operator when the codes cannot all be read.

The real daemon, the simulated ECU on the virtual bus and the front end (ui_driver,
offscreen) on the simulated bench. Five cases, each with its own text on the page:
no ECU at all, an ECU silent only to the DTC requests, an ECU with no codes, one kind's
segmented answer broken off by a wrong sequence number, and a clear the ECU refuses.
Only the ECU with no codes gets "No DTC found". Screenshots go to
<build>/tests/e2e/screenshots. Argument 1: the build directory.
"""

import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench  # noqa: E402
import session  # noqa: E402
from bench import check  # noqa: E402
from test_ui_pages import DTC_PAGE, HOME_PAGE, ROW_DTC, UiDriver  # noqa: E402

NONE_FOUND = "No DTC found"
NO_ANSWER = "ECU did not answer"
NOT_CONFIRMED = "Clear not confirmed"
CLEARED = "Cleared DTC codes..."
READ_CMD = '{"TYP": 1, "CMD": 1}'


def tiles_of(texts):
    return sorted(t for t in texts if "</b> : <span" in t)


def tile(kind, code):
    return (f"<b style='color:#333;'>{kind}</b> : "
            f"<span style='color:blue;'>{code}</span>")


def ready_station(b, scenario):
    """The daemon through its start-up with the ECU, then the front end on its home page."""
    st = session.Station(b, scenario)
    st.wait_sequence(session.STARTUP, 60)
    st.saved_ecu_info()
    ui = UiDriver(b)
    ui.wait_state(lambda s: s["page"] == HOME_PAGE and s["boot_overlay"] is None and s["sidebar"],
                  60, "home page")
    # The first heartbeat tells the front end that the ECU answers.
    ui.wait_state(lambda s: s["indicator"] == "green", 30, "indicator green")
    return st, ui


def read_dtc(ui, timeout, what):
    """Opens the DTC page (a read) and waits until the page has its verdict."""
    ui.command(f"click {ROW_DTC}")
    return ui.wait_state(lambda s: s["page"] == DTC_PAGE and s["dtc_overlay"] is None
                         and s["sidebar"] and s["dtc"], timeout, what)


def read_on_ready_station(b, scenario, what):
    """ready_station, then a read; returns the station, the front end, the observer's mark
    from before the read and the page once it has its verdict."""
    st, ui = ready_station(b, scenario)
    mark = len(st.obs.messages)
    return st, ui, mark, read_dtc(ui, 60, what)


def test_no_ecu_says_so_at_once():
    bench.install_shipped_configs()
    with bench.Bench() as b:
        st = session.Station(b, session.SCENARIOS / "default.json", start_app=False)
        st.ecu_command("silent")
        cmds = b.observe([session.CMD])
        st.start_app()
        st.obs.wait_status("NOECU", 20)
        ui = UiDriver(b)
        ui.wait_state(lambda s: s["page"] == HOME_PAGE and s["boot_overlay"] is None
                      and s["sidebar"], 60, "home page after NOECU")
        ui.command(f"click {ROW_DTC}")
        # At once: the answer of the click already holds the verdict, no overlay.
        page = ui.state()
        check(page["page"] == DTC_PAGE and page["dtc_overlay"] is None, f"{page}")
        check(NO_ANSWER in page["dtc"] and NONE_FOUND not in page["dtc"], f"{page['dtc']}")
        check(page["sidebar"] and page["indicator"] == "red", f"{page}")
        ui.shot(b, "verdict_no_ecu.png")
        check(READ_CMD not in cmds.texts(), f"a read was asked for without an ECU: {cmds.texts()}")


def test_ecu_silent_to_dtc_requests():
    bench.install_shipped_configs()
    with bench.Bench() as b:
        # app waits 10 s for each of the three kinds before it reports.
        st, ui, mark, page = read_on_ready_station(b, session.TEST_SCENARIOS / "dtc_silent.json",
                                                   "the page's verdict on a silent ECU")
        _, _, text = st.obs.wait_status("NORES", 5, mark)
        check(text == '{"TYP":1,"CMD":1,"ERROR":1,"DATA":{"msg":"NORES"}}', text)
        check(NO_ANSWER in page["dtc"] and NONE_FOUND not in page["dtc"], f"{page['dtc']}")
        check(not tiles_of(page["dtc"]), f"tiles {page['dtc']}")
        ui.shot(b, "verdict_dtc_silent.png")


def test_no_codes_and_broken_kind_and_refused_clear():
    bench.install_shipped_configs()
    with bench.Bench() as b:
        st, ui, mark, page = read_on_ready_station(b, session.TEST_SCENARIOS / "dtc_none.json",
                                                   "the page's verdict on an ECU without codes")
        _, _, reply = st.wait_reply(1, 5, mark)
        check(reply["DATA"] == {"STRDTC": [], "PNDDTC": [], "PRMDTC": []}, f"{reply}")
        check(NONE_FOUND in page["dtc"] and not tiles_of(page["dtc"]), f"{page['dtc']}")
        ui.shot(b, "verdict_no_codes.png")

    bench.install_shipped_configs()
    with bench.Bench() as b:
        st, ui, mark, page = read_on_ready_station(b, session.TEST_SCENARIOS / "dtc_faults.json",
                                                   "the page's verdict on a broken stored answer")
        _, _, reply = st.wait_reply(1, 5, mark)
        check(reply["DATA"] == {"STRDTC": [], "PNDDTC": ["P0301"], "PRMDTC": ["P0301"],
                                "FAILED": ["STRDTC"]}, f"{reply}")
        check(st.app.count(r"OBD2 unexpected sequence") == 1, "no broken sequence on the bus")
        check(tiles_of(page["dtc"]) == sorted([tile("Pending", "P0301"),
                                               tile("Permanent", "P0301")]), f"{page['dtc']}")
        check("Stored codes could not be read" in page["dtc"] and NONE_FOUND not in page["dtc"],
              f"{page['dtc']}")
        ui.shot(b, "verdict_stored_broken.png")

        # The ECU refuses the clear: app reports NORES, the page does not call it cleared.
        mark = len(st.obs.messages)
        ui.command("later button Clear DTC")
        ui.wait_state(lambda s: s["box"] is not None, 20, "the clear question")
        ui.command("answer Yes")
        _, _, text = st.obs.wait_status("NORES", 20, mark)
        check(text == '{"TYP":1,"CMD":4,"ERROR":1,"DATA":{"msg":"NORES"}}', text)
        page = ui.wait_state(lambda s: s["dtc_overlay"] is None and NOT_CONFIRMED in s["dtc"],
                             20, "the 'not confirmed' line")
        check(CLEARED not in page["dtc"] and NONE_FOUND not in page["dtc"], f"{page['dtc']}")
        ui.shot(b, "verdict_clear_refused.png")
        words = [w for _, _, w in st.statuses(mark)]
        check("DTC_CLEARED" not in words, f"statuses after the refused clear: {words}")
        check(all(json.loads(t).get("CMD") != 4 or "NORES" in t
                  for t in st.obs.texts()[mark:]), "a reply to the clear other than NORES")


if __name__ == "__main__":
    bench.enter_namespace()
    bench.run_tests([
        test_no_ecu_says_so_at_once,
        test_ecu_silent_to_dtc_requests,
        test_no_codes_and_broken_kind_and_refused_clear,
    ])
