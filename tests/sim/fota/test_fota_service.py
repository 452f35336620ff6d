#!/usr/bin/python3
"""sim_fota against a real mosquitto, in private namespaces (see tests/e2e/bench.py).

Usage: test_fota_service.py <build dir> [test name ...]

Every wait is on a message or a log line, with a deadline. Where a test shows that
something did not happen (a cancelled download going on), it asks for a reply that the
service plans later than the reply that must not come: replies leave the service in the
order they are due and arrive in that order, so the later one closes the window. What
the service sent after it handled a command is read from its log, which its one working
thread writes in the order it handles commands and sends replies.
"""

import json
import os
import re
import signal
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "e2e"))
import bench  # noqa: E402
from bench import Bench, check  # noqa: E402

CMD = "dt/ui_to_fota/cmd"
RESP = "dt/fota_to_ui/resp"
CONTROL = "sim/fota/scenario"
STATE = "sim/fota/state"

CHECK = '{"TYP": 4, "CMD": 1, "MSG": "CHKVER"}'
DOWNLOAD = '{"TYP": 4, "CMD": 2, "MSG": "STRTDOWNLD"}'
INSTALL = '{"TYP": 4, "CMD": 3, "MSG": "INSTALL"}'
DISCARD = '{"TYP": 4, "CMD": 4, "MSG": "DELINSTALL"}'

WAIT = 20  # s: for anything the service does at once, on a loaded machine


def as_json(text):
    try:
        return json.loads(text)
    except ValueError:
        return None


def is_reply(text, cmd=None):
    obj = as_json(text)
    return isinstance(obj, dict) and "cmd" in obj and (cmd is None or obj["cmd"] == cmd)


def is_state(text):
    obj = as_json(text)
    return isinstance(obj, dict) and "ok" in obj


class Service:
    """One run of sim_fota with an observer of its reply and state topics."""

    def __init__(self, b, scenario=None, name="sim_fota"):
        self.b = b
        if b.broker is None:
            b.start_broker()
        self.obs = b.observe((RESP, STATE))
        argv = [b.build / "sim" / "fota" / "sim_fota"]
        if scenario is not None:
            path = b.work / f"{name}.json"
            path.write_text(json.dumps(scenario))
            argv += ["--scenario", path]
        self.proc = b.start(name, argv)
        _, _, self.ready = self.obs.wait_for(is_state, WAIT, what="state message at start")

    def mark(self):
        """Index of the next message the observer records."""
        return len(self.obs.messages)

    def send(self, payload):
        self.obs.publish(CMD, payload)

    def control(self, scenario_text):
        """Publishes a scenario on the control topic; returns the acknowledgement."""
        start = self.mark()
        self.obs.publish(CONTROL, scenario_text, qos=1)
        _, _, text = self.obs.wait_for(is_state, WAIT, start, "acknowledgement")
        return json.loads(text)

    def reply(self, start, cmd=None, timeout=WAIT):
        """The first reply (to cmd) at index >= start: (index, text)."""
        i, _, text = self.obs.wait_for(lambda t: is_reply(t, cmd), timeout, start,
                                       f"reply to command {cmd}")
        return i, text

    def replies(self, start, n, cmd=None):
        """The first n replies (to cmd) from index start on: (index of the last, [objects])."""
        out = []
        i = start - 1
        for _ in range(n):
            i, text = self.reply(i + 1, cmd)
            out.append(json.loads(text))
        return i, out

    def between(self, start, end):
        """Replies recorded at indexes start..end-1."""
        return [json.loads(t) for t in self.obs.texts()[start:end] if is_reply(t)]

    def stop(self, sig=signal.SIGTERM):
        os.kill(self.proc.pid, sig)
        rc = self.proc.popen.wait(WAIT)
        check(rc == 0, f"sim_fota ended with {rc} on {sig!r}:\n{self.proc.output()[-2000:]}")


def test_ready_and_default_check():
    with Bench() as b:
        svc = Service(b)
        check(svc.ready == '{"ok": true, "scenario": "default", "ready": true}',
              f"ready state: {svc.ready}")
        start = svc.mark()
        # Not update commands: logged and ignored, no reply.
        for payload in ("not json", "[4, 1]", '{"TYP": 1, "CMD": 1}', '{"TYP": 4, "CMD": 9}'):
            svc.send(payload)
        svc.send(CHECK)
        _, text = svc.reply(start)
        check(text == '{"cmd": 1, "status": 200, "cur_ver": "1.4.2", "new_ver": "1.5.0", '
                      '"chang": ["Faster DTC read", "Live data refreshed every second", '
                      '"Fixes in the settings page"]}', f"check reply: {text}")
        for why in (r"not JSON", r"not a JSON object", r"TYP 1 is not an update command",
                    r"unknown CMD 9"):
            svc.proc.wait_log(r"\[FOTA\] command ignored \(" + why + r"\)", WAIT)
        svc.proc.wait_log(r"\[FOTA\] reply \{\"cmd\": 1, ", WAIT)
        svc.stop(signal.SIGINT)


def test_download_replies_in_order():
    with Bench() as b:
        svc = Service(b, {"name": "quick",
                          "check": {"delay_ms": 200},
                          "download": {"total_dw": 1000, "steps": 5, "interval_ms": 50}})
        check(json.loads(svc.ready) == {"ok": True, "scenario": "quick", "ready": True},
              f"ready state: {svc.ready}")
        start = svc.mark()
        svc.send(DOWNLOAD)
        last, got = svc.replies(start, 5, cmd=2)
        check([r["dw_per"] for r in got] == [200, 400, 600, 800, 1000],
              f"amounts: {got}")
        check(all(r["status"] == 200 and r["total_dw"] == 1000 for r in got), f"replies: {got}")
        check(all(list(r)[:2] == ["cmd", "status"] for r in got), f"member order: {got}")
        # A sixth reply would be due 50 ms after the fifth, the check reply 200 ms after
        # the check.
        svc.send(CHECK)
        i, _ = svc.reply(last + 1, cmd=1)
        extra = svc.between(last + 1, i)
        check(extra == [], f"replies after the last step: {extra}")
        svc.stop(signal.SIGTERM)


def test_scenario_swap_on_the_control_topic():
    with Bench() as b:
        svc = Service(b)
        ack = svc.control('{"name": "swapped", "check": {"cur_ver": "2.0", "new_ver": "2.1", '
                          '"delay_ms": 0}}')
        check(ack == {"ok": True, "scenario": "swapped"}, f"acknowledgement: {ack}")
        start = svc.mark()
        svc.send(CHECK)
        _, text = svc.reply(start, cmd=1)
        check(text == '{"cmd": 1, "status": 200, "cur_ver": "2.0", "new_ver": "2.1"}',
              f"check reply under the new scenario: {text}")

        for bad, why in (('{"name": "bad", "download": {"interval_ms": 20001}}',
                          "download.interval_ms"),
                         ('{"download": {"steps": 0}}', "download.steps"),
                         ('{"check": {"silent": "yes"}}', "check.silent"),
                         ("[]", "must be a JSON object"),
                         ("not json", "not valid JSON")):
            ack = svc.control(bad)
            check(ack.get("ok") is False and why in ack.get("error", ""),
                  f"acknowledgement of {bad}: {ack}")
        start = svc.mark()
        svc.send(CHECK)
        _, text = svc.reply(start, cmd=1)
        check(text == '{"cmd": 1, "status": 200, "cur_ver": "2.0", "new_ver": "2.1"}',
              f"check reply after the refused scenarios: {text}")
        svc.proc.wait_log(r"scenario refused \(download\.interval_ms.*\"swapped\" stays", WAIT)
        svc.stop()


# Two quick steps, then a pause of 2.5 s before the rest. A check is answered only after
# 3 s, so its reply closes the window in which a paused download would go on.
PAUSING = {"name": "pausing",
           "check": {"delay_ms": 3000, "cur_ver": "1.0", "new_ver": "1.1"},
           "download": {"total_dw": 4, "steps": 4, "interval_ms": 50,
                        "stall_after": 2, "stall_ms": 2500},
           "install": {"delay_ms": 0},
           "discard": {"delay_ms": 0}}
CHECK_REPLY_LOGGED = r'\[FOTA\] reply \{"cmd": 1, '


def logged_replies(svc, offset, first):
    """The replies the service logged between its line matching `first` and the next
    logged check reply, both after output offset `offset` (waits for that reply's line).

    The log is written by the one thread that handles commands and sends replies, in the
    order it does so, whenever the observer happens to see the messages."""
    last = svc.proc.wait_log(CHECK_REPLY_LOGGED, WAIT, start=offset)
    text = svc.proc.output()
    begin = re.compile(first).search(text, offset)
    check(begin is not None and begin.start() < last.start(),
          f"no /{first}/ before the check reply in the log:\n{text[offset:][-2000:]}")
    return [json.loads(m.group(1))
            for m in re.finditer(r"\[FOTA\] reply (\{.*\})", text[begin.end():last.start()])]


def test_new_download_restarts_the_download():
    with Bench() as b:
        svc = Service(b, PAUSING)
        start = svc.mark()
        svc.send(DOWNLOAD)
        paused, got = svc.replies(start, 2, cmd=2)
        check([r["dw_per"] for r in got] == [1, 2], f"first steps: {got}")
        # In the pause: the download starts again from the first step, and the old series
        # does not go on. A check after the fourth step closes the window.
        offset = len(svc.proc.output())
        svc.send(DOWNLOAD)
        svc.obs.wait_for(lambda t: is_reply(t, 2) and json.loads(t)["dw_per"] == 4, WAIT,
                         paused + 1, "fourth step")
        svc.send(CHECK)
        i, _ = svc.reply(paused + 1, cmd=1)
        seen = [r for r in svc.between(paused + 1, i) if r["cmd"] == 2]
        # Only a restart command that reached the service after the old third step (late
        # on a loaded machine) lets a step of the old series come first.
        check([r["dw_per"] for r in seen[-4:]] == [1, 2, 3, 4], f"restarted download: {seen}")
        check(seen[-1]["dw_per"] == seen[-1]["total_dw"], f"last step: {seen[-1]}")
        after = logged_replies(svc, offset, r"\[FOTA\] command download: ")
        check([r.get("dw_per") for r in after if r["cmd"] == 2] == [1, 2, 3, 4],
              f"download replies sent after the restart: {after}")
        svc.stop()


def test_install_discard_and_new_scenario_cancel_a_download():
    with Bench() as b:
        svc = Service(b, PAUSING)

        def answered(command, text, start):
            """Sends a command; the index of its reply, checked to be text."""
            svc.send(command)
            i, got = svc.reply(start, cmd=json.loads(text)["cmd"])
            check(got == text, f"reply to {command}: {got}")
            return i

        def new_scenario(start):
            svc.obs.publish(CONTROL, json.dumps(PAUSING), qos=1)
            i, _, got = svc.obs.wait_for(is_state, WAIT, start, "acknowledgement")
            check(json.loads(got) == {"ok": True, "scenario": "pausing"}, f"ack: {got}")
            return i

        # Each: what, how (returns the index of its answer), its log line once handled.
        cancellers = (
            ("install", lambda start: answered(INSTALL, '{"cmd": 3, "status": 200}', start),
             r"\[FOTA\] command install: "),
            ("discard", lambda start: answered(DISCARD, '{"cmd": 4, "status": 200}', start),
             r"\[FOTA\] command discard: "),
            ("new scenario", new_scenario, r'\[FOTA\] scenario "pausing" taken'),
        )
        for what, cancel, handled in cancellers:
            start = svc.mark()
            svc.send(DOWNLOAD)
            paused, got = svc.replies(start, 2, cmd=2)
            check([r["dw_per"] for r in got] == [1, 2], f"{what}: first steps: {got}")
            offset = len(svc.proc.output())
            # Its answer leaves after anything the download sent before it was handled.
            answer = cancel(paused + 1)
            svc.send(CHECK)
            i, _ = svc.reply(answer + 1, cmd=1)
            rest = [r for r in svc.between(answer + 1, i) if r["cmd"] == 2]
            check(rest == [], f"{what}: download went on: {rest}")
            after = [r for r in logged_replies(svc, offset, handled) if r["cmd"] == 2]
            check(after == [], f"{what}: download replies sent after it: {after}")
            svc.proc.wait_log(rf"download cancelled \({what}\)", WAIT, start=offset)
        svc.stop()


def test_reconnects_after_the_broker_restarts():
    with Bench() as b:
        svc = Service(b, {"name": "quick", "check": {"delay_ms": 0, "new_ver": "9"}})
        start = svc.mark()
        svc.send(CHECK)
        svc.reply(start, cmd=1)
        svc.obs.close()
        b.broker.stop(signal.SIGKILL)
        b.broker = None
        svc.proc.wait_log(r"connection to .* lost", WAIT)
        b.start_broker()
        svc.obs = b.observe((RESP, STATE))
        # Subscribed again: a command now reaches it.
        svc.proc.wait_count(r"\[FOTA\] subscribed to ", 2, WAIT)
        start = svc.mark()
        svc.send(CHECK)
        _, text = svc.reply(start, cmd=1)
        check(text == '{"cmd": 1, "status": 200, "new_ver": "9"}', f"check reply: {text}")
        check(svc.proc.running(), "sim_fota ended")
        svc.stop()


def test_bad_arguments_exit_2():
    with Bench() as b:
        exe = str(b.build / "sim" / "fota" / "sim_fota")
        bad = b.work / "bad.json"
        bad.write_text('{"download": {"steps": 0}}')
        missing = b.work / "missing.json"
        for argv, words in (([exe, "--scenario", str(bad)], [str(bad), "download.steps"]),
                            ([exe, "--scenario", str(missing)], [str(missing)]),
                            ([exe, "--port", "0"], ["usage"]),
                            ([exe, "--frobnicate", "1"], ["usage"])):
            res = subprocess.run(argv, capture_output=True, text=True, timeout=WAIT)
            lines = res.stderr.splitlines()
            check(res.returncode == 2, f"{argv[1:]}: exit {res.returncode}, {res.stderr}")
            check(len(lines) == 1 and all(w in lines[0] for w in words),
                  f"{argv[1:]}: error output {res.stderr!r}")


if __name__ == "__main__":
    bench.enter_namespace()
    bench.run_tests([
        test_ready_and_default_check,
        test_download_replies_in_order,
        test_scenario_swap_on_the_control_topic,
        test_new_download_restarts_the_download,
        test_install_discard_and_new_scenario_cancel_a_download,
        test_reconnects_after_the_broker_restarts,
        test_bad_arguments_exit_2,
    ])
