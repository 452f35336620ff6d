#!/usr/bin/python3
"""Faults and load on the simulated bench: what the station does, and what it lost.

    /usr/bin/python3 scripts/fault_load.py <build dir> [--ui] [--soak SECONDS]

Runs the station's real programs (broker, virtual bus, simulated ECU, `app` with the
stand-in relay chips; with --ui also the front end, offscreen, through ui_driver) in
private namespaces made by tests/e2e/bench.py, and prints per step what it did and
what was lost (target: nothing). "Lost" is defined per step in its report line.

Normal mode, in one boot:
  1. flood      10 000 malformed messages on the command topic (QoS 1, each acknowledged
                by the broker) while live data streams
  2. broker     the broker killed (SIGKILL) and started again, three times
  3. ecu        the ECU silenced and restored (its control socket)
  4. config     config.json corrupted while the daemon runs, then re-read (command 10)
  5. kill       the daemon killed (SIGKILL) during a DTC read; restarted as its unit
                (deploy/tevra-app.service: Restart=always, RestartSec=2) would be

--soak SECONDS (default 3600 when given without a value): live data streaming with a
relay toggled every 3 s; every minute each program's RSS and CPU; at the end memory
growth (%), replies lost and the CPU trend (target: growth under 1 %, nothing lost,
CPU flat).

Not part of ctest: run by hand. Exits 1 when something was lost or a step failed.
"""

import argparse
import json
import os
import re
import signal
import sys
import threading
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SOURCE / "tests" / "e2e"))
import bench  # noqa: E402
import session  # noqa: E402
from bench import CONFIG_DIR, check  # noqa: E402
from test_relays import RELAY_MAP, app_env, preload_lib, read_levels, relay_packet  # noqa: E402

UNIT = SOURCE / "deploy" / "tevra-app.service"
APP_SUBSCRIBED = r"INTR_MQTT_INFO : successfully Subscribed topics"
# The live reply is written as indented text over several lines.
# A status message repeated unchanged is summarised: its line ends in the counts.
PUBLISHED = re.compile(r"^INTER_MQTT_INFO :::: Payload \[(.*?)\] Len\[\d+\]"
                       r"(?: \(repeated \d+ times in \d+ s, \d+ in all\))?$", re.M | re.S)
# Its first lines and summaries, and the end line of a run of them.
SEND_FAILED_LINE = r"^INTR_MQTT_(ERROR|INFO) : Fail to send the data"
DROPPED = {
    "invalid JSON": r"ERROR: Invalid JSON format\.",
    "TYP missing or not a number": r"ERROR: 'TYP' field missing or not a number\.",
    "unknown TYP": r"MQTT_ERROR : Unknown TYP value: -?\d+",
}
LIVE_KEYS = {"ENGRPM", "VEHSPD"}
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")

# Malformed messages the daemon must drop, each with the drop it must log.
MALFORMED = [
    (b"", "invalid JSON"),
    (b"{", "invalid JSON"),
    (b'{"TYP": 1, "CMD": 2', "invalid JSON"),
    (b"not json at all", "invalid JSON"),
    (b"\xff\xfe\x00garbage\x80", "invalid JSON"),
    (b"[" * 2000 + b"]" * 2000, "invalid JSON"),          # cut at 1023 bytes
    (b'{"pad": "' + b"x" * 1100 + b'", "TYP": 1}', "invalid JSON"),
    (b"[1, 2, 3]", "TYP missing or not a number"),
    (b'"TYP"', "TYP missing or not a number"),
    (b'{"TYP": "1", "CMD": 2}', "TYP missing or not a number"),
    (b'{"TYP": null, "CMD": 1}', "TYP missing or not a number"),
    (b'{"CMD": 1}', "TYP missing or not a number"),
    (b'{"TYP": [1], "CMD": 1}', "TYP missing or not a number"),
    (b'{"TYP": 3}', "unknown TYP"),
    (b'{"TYP": 0, "CMD": 1}', "unknown TYP"),
    (b'{"TYP": -7, "CMD": 4}', "unknown TYP"),
    (b'{"TYP": 99, "CMD": 10}', "unknown TYP"),
]


def say(text=""):
    print(text, flush=True)


def command_of(text):
    try:
        obj = json.loads(text)
    except ValueError:
        return None
    return obj.get("CMD") if isinstance(obj, dict) else None


def is_live(text):
    """A live reply (not a status message) of the daemon."""
    try:
        obj = json.loads(text)
    except ValueError:
        return False
    return isinstance(obj, dict) and obj.get("CMD") == 2 and isinstance(obj.get("DATA"), dict) \
        and "ENGRPM" in obj["DATA"]


def live_ok(reply, keys):
    """A live reply as the daemon must write it: every requested key, a number or "--"."""
    data = reply.get("DATA")
    if reply.get("TYP") != 1 or reply.get("CMD") != 2 or not isinstance(data, dict):
        return False
    if set(data) != keys:
        return False
    if any(not (isinstance(v, (int, float)) or v == "--") for v in data.values()):
        return False
    # The ECU's engine speed ramps between 800 and 3000 rpm.
    rpm = data.get("ENGRPM")
    return rpm is None or rpm == "--" or 799 <= rpm <= 3001


class Supervisor:
    """Keeps the daemon running as its systemd unit does: restarted RestartSec after
    every exit (Restart=always), for as long as the supervisor runs."""

    def __init__(self, start, restart_sec):
        self._start = start
        self.restart_sec = restart_sec
        self.proc = start()
        self.restarts = []  # (exit time, start time, exit status)
        self._stop = threading.Event()
        self._changed = threading.Condition()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            rc = self.proc.popen.wait()
            ended = time.monotonic()
            if self._stop.wait(self.restart_sec):  # the unit's RestartSec
                return
            with self._changed:
                self.proc = self._start()
                self.restarts.append((ended, time.monotonic(), rc))
                self._changed.notify_all()

    def wait_restart(self, count, timeout):
        with self._changed:
            if not self._changed.wait_for(lambda: len(self.restarts) >= count, timeout):
                raise TimeoutError(f"daemon not restarted within {timeout}s")
            return self.proc

    def stop(self):
        self._stop.set()


def unit_settings():
    text = UNIT.read_text()
    restart = re.search(r"^Restart=(\S+)", text, re.M).group(1)
    sec = float(re.search(r"^RestartSec=(\d+)", text, re.M).group(1))
    return restart, sec


class FaultBench:
    def __init__(self, b, with_ui):
        self.b = b
        self.state_file = b.work / "relays.json"
        scenario = json.loads((session.SCENARIOS / "default.json").read_text())
        # A DTC read that takes seconds: the stored codes are answered after three
        # "response pending" answers 0.8 s apart, so the kill lands inside it.
        scenario["ecus"][0]["response_pending"] = [
            {"request": "03", "count": 3, "delay_ms": 800}]
        self.scenario = b.work / "ecu.json"
        self.scenario.write_text(json.dumps(scenario))
        self.st = session.Station(b, self.scenario, start_app=False)
        self.conf = b.work / "mosquitto.conf"
        restart, sec = unit_settings()
        check(restart == "always", f"{UNIT.name}: Restart={restart}")
        self.app_starts = 0
        self.sup = Supervisor(self._start_app, sec)
        self.ui = None
        if with_ui:
            from test_ui_pages import HOME_PAGE, UiDriver
            self.st.wait_sequence(session.STARTUP, 60)
            self.st.saved_ecu_info()
            self.ui = UiDriver(b)
            self.ui.wait_state(lambda s: s["page"] == HOME_PAGE and s["boot_overlay"] is None,
                               60, "front end on its home page")
        self.broker_starts = 1
        self.lost = {}

    def _start_app(self):
        self.app_starts += 1
        name = "app" if self.app_starts == 1 else f"app-{self.app_starts}"
        return self.b.start_app(preload=[preload_lib(self.b)],
                                env=app_env(self.b, self.state_file), name=name)

    @property
    def app(self):
        return self.sup.proc

    def observe(self):
        self.st.obs = self.b.observe()
        return self.st.obs

    def send(self, text):
        """Publishes a command at QoS 1: returns once the broker acknowledged it."""
        self.st.obs.publish(session.CMD, text, qos=1)

    def published(self, start, cmd=None):
        """Replies the daemon handed to its client library after log offset start."""
        out = self.app.output()
        texts = PUBLISHED.findall(out, start)
        if cmd is not None:
            texts = [t for t in texts if command_of(t) == cmd]
        return texts

    def live_received(self, start):
        out = []
        for text in self.st.obs.texts()[start:]:
            try:
                obj = json.loads(text)
            except ValueError:
                continue
            if obj.get("CMD") == 2 and isinstance(obj.get("DATA"), dict) \
                    and "msg" not in obj["DATA"]:
                out.append(obj)
        return out

    def stream(self, what):
        """Starts the live stream; returns (log offset, message index) at its start."""
        log_mark, msg_mark = len(self.app.output()), len(self.st.obs.messages)
        self.send('{"TYP": 1, "CMD": 2}')
        self.st.obs.wait_for(is_live, 30, msg_mark,
                             f"first live reply ({what})")
        return log_mark, msg_mark

    def stop_stream(self, marks):
        """Stops the stream, waits until every reply the daemon published has arrived or
        10 s passed; returns (published, received) live replies since marks."""
        log_mark, msg_mark = marks
        self.send('{"TYP": 1, "CMD": 3}')
        self.app.wait_log(r"\[DEBUG\] TYP=1, CMD=3", 20, log_mark)
        # The reply being built when the stop came still goes out: wait for the stream
        # to be quiet (no new publish for 1.5 s) before counting.
        last = [len(self.published(log_mark, 2)), time.monotonic()]

        def quiet():
            n = len(self.published(log_mark, 2))
            if n != last[0]:
                last[:] = [n, time.monotonic()]
            return time.monotonic() - last[1] > 1.5

        bench.wait_for(quiet, 30, "the live stream to stop", interval=0.1)
        sent = self.published(log_mark, 2)
        try:
            bench.wait_for(lambda: len(self.live_received(msg_mark)) >= len(sent), 10,
                           "every published live reply")
        except TimeoutError:
            pass
        return sent, self.live_received(msg_mark)

    def dtc_read(self, timeout=30):
        """Command 1; returns its reply, or None when none came."""
        mark = len(self.st.obs.messages)
        self.send('{"TYP": 1, "CMD": 1}')
        try:
            _, _, reply = self.st.wait_reply(1, timeout, mark)
            return reply
        except TimeoutError:
            return None

    def restart_broker(self):
        old = self.b.broker
        os.kill(old.pid, signal.SIGKILL)
        old.popen.wait(20)
        down = time.monotonic()
        self.broker_starts += 1
        self.b.broker = self.b.start(f"mosquitto-{self.broker_starts}",
                                     ["mosquitto", "-c", self.conf])
        bench.wait_port(1883, 20, self.b.broker)
        return down

    def report(self, name, lost, text):
        self.lost[name] = lost
        say(f"  lost: {lost}  ({text})")


EXPECTED_DTC = {"STRDTC": ["P0301"], "PNDDTC": ["P0301"], "PRMDTC": ["P0301"]}


def step_flood(fb, count=10000):
    say(f"[1] flood: {count} malformed messages on {session.CMD} while live data streams")
    marks = fb.stream("before the flood")
    before_until = time.monotonic() + 5
    bench.wait_for(lambda: time.monotonic() > before_until, 10, "5 s of streaming", interval=0.1)
    before = len(fb.live_received(marks[1]))
    drop_marks = {k: fb.app.count(p) for k, p in DROPPED.items()}
    flood_at = time.monotonic()
    kinds = {}
    flood_client = bench.MessageLog(["sim/unused"])
    flood_client.wait_connected()
    infos = []
    for i in range(count):
        payload, kind = MALFORMED[i % len(MALFORMED)]
        kinds[kind] = kinds.get(kind, 0) + 1
        infos.append(flood_client._client.publish(session.CMD, payload, qos=1))
        if len(infos) >= 200:  # bounded in flight: wait for the broker's acknowledgements
            for info in infos:
                info.wait_for_publish(30)
            acked = sum(1 for info in infos if info.is_published())
            check(acked == len(infos), f"flood: {len(infos) - acked} not acknowledged")
            infos = []
    for info in infos:
        info.wait_for_publish(30)
        check(info.is_published(), "flood: a message not acknowledged")
    flood_s = time.monotonic() - flood_at
    during = len(fb.live_received(marks[1])) - before
    # Every malformed message reaches the daemon and is dropped with its log line.
    try:
        bench.wait_for(lambda: all(fb.app.count(p) - drop_marks[k] >= kinds.get(k, 0)
                                   for k, p in DROPPED.items()), 60, "every drop logged",
                       interval=0.2)
    except TimeoutError:
        pass
    dropped = {k: fb.app.count(p) - drop_marks[k] for k, p in DROPPED.items()}
    after_from = len(fb.live_received(marks[1]))
    after_until = time.monotonic() + 5
    bench.wait_for(lambda: time.monotonic() > after_until, 10, "5 s of streaming", interval=0.1)
    after = len(fb.live_received(marks[1])) - after_from
    sent, received = fb.stop_stream(marks)
    flood_client.close()
    keys = set(json.loads(sent[0])["DATA"]) if sent else set()
    wrong = [r for r in received if not live_ok(r, keys)]
    missing = len(sent) - len(received)
    unhandled = sum(max(0, kinds.get(k, 0) - dropped[k]) for k in DROPPED)
    reply = fb.dtc_read()
    alive = fb.app.running() and len(fb.sup.restarts) == 0
    say(f"  sent {count} malformed in {flood_s:.1f}s, each acknowledged by the broker; "
        f"drops logged by the daemon: {dropped} (sent {kinds})")
    say(f"  live replies: {before} in the 5 s before, {during} during the flood "
        f"({flood_s:.1f}s), {after} in the 5 s after; published {len(sent)}, "
        f"received {len(received)}, malformed replies {len(wrong)}")
    say(f"  daemon alive without restart: {alive}; DTC read after: "
        f"{'correct' if reply and reply['DATA'] == EXPECTED_DTC else reply}")
    lost = missing + unhandled + (0 if reply and reply["DATA"] == EXPECTED_DTC else 1)
    check(alive, "the daemon ended during the flood")
    check(not wrong, f"wrong live replies: {wrong[:3]}")
    check(during > 0, "no live reply during the flood")
    fb.report("flood", lost, "live replies published but not received + malformed messages "
              "acknowledged but not seen by the daemon + the DTC read after without its reply")


def step_broker(fb, times=3):
    say(f"[2] broker: killed (SIGKILL) and started again, {times} times")
    lost = 0
    for n in range(1, times + 1):
        app_mark = len(fb.app.output())
        down = fb.restart_broker()
        fb.app.wait_log(APP_SUBSCRIBED, 90, app_mark)
        back = time.monotonic() - down
        fb.observe()
        ui_back = ""
        if fb.ui is not None:
            fb.ui.wait_state(lambda s: s["mqtt"] in ("SUBSCRIBED", "WAIT"), 60,
                             "front end subscribed again")
            ui_back = ", front end subscribed again"
        marks = fb.stream(f"after restart {n}")
        reply_wait = time.monotonic() + 3
        bench.wait_for(lambda: time.monotonic() > reply_wait, 10, "3 s of streaming",
                       interval=0.1)
        sent, received = fb.stop_stream(marks)
        reply = fb.dtc_read()
        ok = reply is not None and reply["DATA"] == EXPECTED_DTC
        missing = len(sent) - len(received)
        lost += missing + (0 if ok else 1)
        say(f"  restart {n}: daemon subscribed again {back:.1f}s after the kill{ui_back}; "
            f"live published {len(sent)} received {len(received)}; DTC read "
            f"{'answered correctly' if ok else 'NOT answered correctly: ' + str(reply)}")
    failed_sends = bench.repeat_count(fb.app.output(), SEND_FAILED_LINE)
    say(f"  publishes refused by the client library while the broker was down: "
        f"{failed_sends} (not queued, by design)")
    check(fb.app.running() and not fb.sup.restarts, "the daemon ended")
    fb.report("broker", lost, "per restart, after the daemon subscribed again: live replies "
              "published but not received + the DTC read without its reply")


def step_ecu(fb):
    say("[3] ecu: silenced and restored")
    st = fb.st
    lost = 0
    mark = len(st.obs.messages)
    silenced = time.monotonic()
    st.ecu_command("silent")
    _, t_silent, _ = st.obs.wait_status("NOECU", 20, mark)
    reply = fb.dtc_read(40)
    # A silent ECU still gets a DTC reply, with three empty lists.
    empty_ok = reply is not None and reply["DATA"] == {"STRDTC": [], "PNDDTC": [], "PRMDTC": []}
    lost += 0 if empty_ok else 1
    mark2 = len(st.obs.messages)
    fb.send('{"TYP": 1, "CMD": 2}')
    try:
        i, _, _ = st.obs.wait_for(lambda t: bench.status_word(t) == "NORES" and '"CMD":2' in t,
                                  40, mark2, "NORES for the live request")
        nores = True
        # Up to four attempts, then idle: the heartbeat's NOECU shows the daemon gave up
        # (an ECU back before then would simply resume the stream).
        st.obs.wait_status("NOECU", 40, i + 1)
        attempts = sum(1 for t in st.obs.texts()[mark2:]
                       if bench.status_word(t) == "NORES" and '"CMD":2' in t)
    except TimeoutError:
        nores, attempts = False, 0
    lost += 0 if nores else 1
    mark3 = len(st.obs.messages)
    st.ecu_command("answer")
    seq = st.wait_sequence(["ECU", "GOTECU", "MODEDETECTED", "GOTINFO", "GOTPID", "SAVSUC"], 40,
                           mark3)
    back = seq[-1][1] - seq[0][1]
    reply = fb.dtc_read()
    ok = reply is not None and reply["DATA"] == EXPECTED_DTC
    lost += 0 if ok else 1
    say(f"  NOECU {t_silent - silenced:.1f}s after the silence; while silent: "
        f"DTC read {'answered with empty lists' if empty_ok else 'NOT answered: ' + str(reply)}, "
        f"live request {f'answered NORES ({attempts} attempts), then idle' if nores else 'NOT answered'}")
    say(f"  restored: ECU, GOTECU ... SAVSUC within {back:.1f}s; DTC read after: "
        f"{'correct' if ok else reply}")
    fb.report("ecu", lost, "commands acknowledged without their expected reply: the DTC read "
              "and the live request while silent, the DTC read after the return")


def step_config(fb):
    say("[4] config: config.json corrupted while the daemon runs")
    st = fb.st
    cfg = CONFIG_DIR / "config.json"
    default = CONFIG_DIR / "default_config" / "default_config.json"
    marks = fb.stream("before the corruption")
    cfg.write_bytes(b'{"can_port": {"padding": 0, "BR": 5000')  # cut mid-way
    seen = len(fb.live_received(marks[1]))
    bench.wait_for(lambda: len(fb.live_received(marks[1])) >= seen + 3, 20,
                   "3 live replies after the corruption")
    sent, received = fb.stop_stream(marks)
    missing = len(sent) - len(received)
    # The file is read again by command 10 (a settings save): the daemon restores the
    # factory copy, reports WRNGCFG and runs the connection sequence again.
    log_mark, mark = len(fb.app.output()), len(st.obs.messages)
    fb.send('{"TYP": 1, "CMD": 10}')
    seq = st.wait_sequence(["WRNGCFG", "MODEDETECTED", "GOTINFO", "GOTPID", "SAVSUC"], 60, mark)
    restored = cfg.read_bytes() == default.read_bytes()
    parse_line = "OBD2_ERROR : Error while parsing json." in fb.app.output()[log_mark:]
    marks = fb.stream("after the restore")
    sent2, received2 = fb.stop_stream(marks)
    keys = set(json.loads(sent2[0])["DATA"]) if sent2 else set()
    wrong = [r for r in received2 if not live_ok(r, keys)]
    say(f"  while corrupted (before re-reading): the stream went on; "
        f"live published {len(sent)} received {len(received)}")
    say(f"  command 10: 'Error while parsing json.' logged: {parse_line}; WRNGCFG, then the "
        f"sequence to SAVSUC in {seq[-1][1] - seq[0][1]:.1f}s; config.json equal to "
        f"default_config.json: {restored}; live after: published {len(sent2)} received "
        f"{len(received2)}, wrong {len(wrong)}")
    check(restored, "config.json not restored from default_config")
    check(not wrong, f"wrong live replies after the restore: {wrong[:3]}")
    fb.report("config", missing + len(sent2) - len(received2),
              "live replies published but not received, before and after the restore")


def step_kill(fb):
    say(f"[5] kill: the daemon killed (SIGKILL) during a DTC read, restarted as its unit "
        f"(Restart=always, RestartSec={fb.sup.restart_sec:g})")
    st = fb.st
    old = fb.app
    log_mark, mark = len(old.output()), len(st.obs.messages)
    frames = len(fb.b.can_frames())
    fb.send('{"TYP": 1, "CMD": 1}')
    # The stored codes' request is answered "pending" three times: kill after the first.
    old.wait_log(r"\[DEBUG\] TYP=1, CMD=1", 20, log_mark)
    bench.wait_for(lambda: any(" 7E8#037F0378" in f for f in fb.b.can_frames()[frames:]), 20,
                   "a response-pending answer to the DTC read")
    os.kill(old.pid, signal.SIGKILL)
    killed = time.monotonic()
    new = fb.sup.wait_restart(1, 30)
    ended, started, rc = fb.sup.restarts[-1]
    new.wait_log(APP_SUBSCRIBED, 30)
    seq = st.wait_sequence(session.STARTUP, 60, mark)
    in_flight = 0
    try:
        st.wait_reply(1, 0.5, mark)
    except TimeoutError:
        in_flight = 1  # the read the killed process was running
    reply = fb.dtc_read()
    ok = reply is not None and reply["DATA"] == EXPECTED_DTC
    marks = fb.stream("after the restart")
    sent, received = fb.stop_stream(marks)
    say(f"  killed (exit status {rc}); restarted {started - ended:.1f}s after the exit; "
        f"SAVSUC {seq[-1][1] - killed:.1f}s after the kill")
    say(f"  the DTC read in flight at the kill: {'unanswered' if in_flight else 'answered'} "
        f"(a killed daemon keeps no command: clean session, no redelivery; the front end's "
        f"DTC overlay runs out into 'No DTC found')")
    say(f"  after the restart: DTC read {'correct' if ok else 'NOT correct: ' + str(reply)}; "
        f"live published {len(sent)} received {len(received)}")
    fb.report("kill", (0 if ok else 1) + len(sent) - len(received),
              "after the restart: the DTC read without its correct reply + live replies "
              f"published but not received; not counted: the {in_flight} read in flight at "
              f"the kill")
    fb.in_flight_at_kill = in_flight


STEPS = {"flood": step_flood, "broker": step_broker, "ecu": step_ecu, "config": step_config,
         "kill": step_kill}


def proc_stats(pid):
    """(rss bytes, cpu seconds, anonymous bytes) of a process, or None when it is gone.

    The anonymous part (heap, stacks) is what a leak grows; RSS also counts the pages of
    code and libraries that a path touches for the first time."""
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        statm = Path(f"/proc/{pid}/statm").read_text().split()
        status = Path(f"/proc/{pid}/status").read_text()
    except OSError:
        return None
    anon = 0
    for line in status.splitlines():
        if line.startswith("RssAnon:"):
            anon = int(line.split()[1]) * 1024
    return int(statm[1]) * PAGE, (int(fields[11]) + int(fields[12])) / CLOCK_TICKS, anon


def soak(fb, seconds, toggle_s=3.0, sample_s=60.0):
    say(f"[soak] {seconds}s: live data streaming, relay 1 toggled every {toggle_s:g}s, "
        f"RSS and CPU every {sample_s:g}s")
    b = fb.b
    programs = {"app": lambda: fb.app, "mosquitto": lambda: b.broker,
                "sim_ecu": lambda: fb.st.ecu, "vcan_bus": lambda: b.vcan}
    if fb.ui is not None:
        programs["ui"] = lambda: fb.ui.proc
    if fb.ui is not None:
        from test_ui_pages import LIVE_PAGE, ROW_LIVE
        log_mark, msg_mark = len(fb.app.output()), len(fb.st.obs.messages)
        fb.ui.command(f"click {ROW_LIVE}")
        fb.ui.wait_state(lambda s: s["page"] == LIVE_PAGE, 20, "live page")
        fb.st.obs.wait_for(is_live, 30, msg_mark,
                           "first live reply")
        marks = (log_mark, msg_mark)
    else:
        marks = fb.stream("soak")
    start = time.monotonic()
    last = {name: proc_stats(get().pid) for name, get in programs.items()}
    last_t = start
    samples = {name: [] for name in programs}  # (minute, rss, cpu %)
    toggles = misses = 0
    state = 1
    next_toggle, next_sample = start + toggle_s, start + sample_s
    end = start + seconds
    say("  minute  " + "  ".join(f"{n:>22}" for n in programs))
    while True:
        now = time.monotonic()
        if now >= end:
            break
        wake = min(next_toggle, next_sample, end)
        # The pacing of the soak itself: nothing to wait on between two actions.
        time.sleep(max(0.0, wake - now))
        now = time.monotonic()
        if now >= next_toggle:
            next_toggle += toggle_s
            state = 0 if state else 1
            states = [state] + [1] * 11
            fb.st.obs.publish(session.CMD, relay_packet(states), qos=1)
            toggles += 1
            want = 0 if state else 1
            try:
                bench.wait_for(lambda: (read_levels(fb.state_file) or {}).get(RELAY_MAP[0])
                               == want, 5, "relay 1's line", interval=0.02)
            except TimeoutError:
                misses += 1
        if now >= next_sample or now >= end:
            next_sample += sample_s
            dt = now - last_t
            row = []
            for name, get in programs.items():
                cur = proc_stats(get().pid)
                if cur is None or last[name] is None:
                    row.append(f"{'gone':>22}")
                    continue
                cpu = (cur[1] - last[name][1]) / dt * 100
                samples[name].append(((now - start) / 60, cur[0], cpu, cur[2]))
                last[name] = cur
                row.append(f"{cur[0] / 1024:>10.0f} kB {cpu:>6.2f} %")
            last_t = now
            say(f"  {(now - start) / 60:6.1f}  " + "  ".join(row))
    if fb.ui is not None:
        fb.ui.command("click 0")  # home: command 3 ends the stream
        fb.ui.wait_state(lambda s: s["page"] == 2, 20, "home page")
    sent, received = fb.stop_stream(marks)
    say(f"  live replies: published {len(sent)}, received {len(received)}; relay toggles "
        f"{toggles}, not reaching the line within 5 s: {misses}")
    worst = worst_anon = 0.0
    for name, rows in samples.items():
        if len(rows) < 2:
            say(f"  {name}: too few samples")
            continue
        base = rows[0][1]
        growth = (rows[-1][1] - base) / base * 100
        worst = max(worst, growth)
        third = max(1, len(rows) // 3)
        first_cpu = sum(r[2] for r in rows[:third]) / third
        last_cpu = sum(r[2] for r in rows[-third:]) / third
        anon_base = rows[0][3]
        anon_growth = (rows[-1][3] - anon_base) / anon_base * 100 if anon_base else 0.0
        worst_anon = max(worst_anon, anon_growth)
        say(f"  {name}: RSS {base / 1024:.0f} kB at minute {rows[0][0]:.0f} -> "
            f"{rows[-1][1] / 1024:.0f} kB at the end (growth {growth:+.2f} %, peak "
            f"{max(r[1] for r in rows) / 1024:.0f} kB); anonymous {anon_base / 1024:.0f} kB -> "
            f"{rows[-1][3] / 1024:.0f} kB ({anon_growth:+.2f} %); CPU first third "
            f"{first_cpu:.2f} %, last third {last_cpu:.2f} %")
    lost = len(sent) - len(received) + misses
    fb.report("soak", lost, "live replies published but not received + relay toggles "
              "acknowledged but not on the line within 5 s")
    say(f"  memory growth worst {worst:+.2f} % of RSS, {worst_anon:+.2f} % of anonymous memory "
        f"(target under 1 %)")
    return worst


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", help="the build directory")
    parser.add_argument("--ui", action="store_true", help="run the front end too")
    parser.add_argument("--steps", default="flood,broker,ecu,config,kill",
                        help="the steps of the normal mode to run, comma-separated")
    parser.add_argument("--soak", type=int, nargs="?", const=3600, default=None,
                        metavar="SECONDS", help="soak mode (default 3600 s)")
    args = parser.parse_args()
    bench.enter_namespace()
    bench.install_shipped_configs()
    t0 = time.monotonic()
    failed = []
    with bench.Bench() as b:
        fb = FaultBench(b, args.ui)
        try:
            fb.st.wait_sequence(session.STARTUP, 60)
            fb.st.saved_ecu_info()
            say(f"station up in {time.monotonic() - t0:.1f}s (broker, virtual bus, sim_ecu, "
                f"app with the relay chips{', ui' if args.ui else ''}); logs in {b.work}")
            if args.soak is not None:
                steps = [lambda: soak(fb, args.soak)]
            else:
                chosen = args.steps.split(",")
                unknown = set(chosen) - set(STEPS)
                check(not unknown, f"no such step: {sorted(unknown)}")
                steps = [lambda fn=STEPS[name]: fn(fb) for name in chosen]
            for fn in steps:
                try:
                    fn()
                except Exception as exc:  # report, go on with the next step
                    failed.append(str(exc))
                    say(f"  FAILED: {exc}")
        finally:
            fb.sup.stop()
        if fb.ui is not None:
            alive = fb.ui.proc.running()
            say(f"front end still running: {alive}")
            if not alive:
                failed.append("the front end ended")
        total = sum(fb.lost.values())
        say(f"summary: lost {total} ({', '.join(f'{k} {v}' for k, v in fb.lost.items())}); "
            f"steps failed: {len(failed)}; daemon starts: {fb.app_starts}; "
            f"{time.monotonic() - t0:.0f}s")
    sys.exit(1 if failed or total else 0)


if __name__ == "__main__":
    main()
