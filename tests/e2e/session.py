"""Shared steps of the session end-to-end tests: the bench with an ECU, the daemon and
an observer, and the control socket of the simulated ECU."""
import contextlib
import json
import socket
import time

import bench
from bench import CONFIG_DIR, check

RESP = "dt/app_to_ui/resp"
CMD = "dt/ui_to_app/cmd"
SCENARIOS = bench.SOURCE_DIR / "sim" / "ecu" / "scenarios"
TEST_SCENARIOS = bench.SOURCE_DIR / "tests" / "e2e" / "scenarios"
STARTUP = ["MODEDETECTED", "GOTINFO", "GOTPID", "SAVSUC"]


class Station:
    """Broker, virtual bus, simulated ECU, the daemon and an observer of its replies."""

    def __init__(self, b, scenario, start_app=True, logins=False):
        self.b = b
        self.control = b.work / "ecu.ctl"
        b.start_vcan()
        self.ecu = b.start_ecu(scenario, ["--control", self.control])
        bench.wait_for(lambda: self.control.exists() or not self.ecu.running(), 20,
                       "ECU control socket")
        check(self.control.exists(), f"the ECU ended:\n{self.ecu.output()[-2000:]}")
        b.start_broker(logins)
        self.obs = b.observe()
        self.app = None
        if start_app:
            self.start_app()

    def start_app(self):
        self.app = self.b.start_app()
        self.app.wait_log(r"INTR_MQTT_INFO : successfully Subscribed topics", 20)
        return self.app

    def ecu_command(self, line):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(20)
            s.connect(str(self.control))
            s.sendall((line + "\n").encode())
            reply = s.recv(256).decode()
        check(reply.startswith("ok"), f"ECU control '{line}': {reply!r}")

    def send(self, text, retain=False, qos=0):
        t = time.monotonic()
        self.obs.publish(CMD, text, qos=qos, retain=retain)
        return t

    def statuses(self, start=0):
        return [(i, t, bench.status_word(text)) for i, (t, _, p, _) in
                enumerate(self.obs.messages) if i >= start
                for text in [p.decode(errors="replace")] if bench.status_word(text)]

    def wait_sequence(self, words, timeout, start=0):
        """Waits for the status words in this order; returns [(index, time)]."""
        out = []
        for w in words:
            i, t, _ = self.obs.wait_status(w, timeout, start)
            out.append((i, t))
            start = i + 1
        return out

    def wait_reply(self, cmd, timeout, start=0):
        """Waits for a payload reply (a message with "DATA" but no "msg") for cmd."""
        def is_reply(text):
            try:
                obj = json.loads(text)
            except ValueError:
                return False
            return obj.get("CMD") == cmd and isinstance(obj.get("DATA"), dict) \
                and "msg" not in obj["DATA"]
        i, t, text = self.obs.wait_for(is_reply, timeout, start, what=f"reply to {cmd}")
        return i, t, json.loads(text)

    def ecu_info(self):
        return json.loads((CONFIG_DIR / "ecu_info.json").read_text())

    def saved_ecu_info(self, timeout=20):
        """ecu_info.json once it holds a vehicle. SAVSUC goes out before the file is
        written, so right after it the file may still be the one reset at start."""
        def saved():
            try:
                info = self.ecu_info()
            except (OSError, ValueError):
                return None
            return info if info.get("ECU_INFO", {}).get("VID", "N/A") != "N/A" else None

        return bench.wait_for(saved, timeout, "vehicle in ecu_info.json",
                              detail=lambda: (CONFIG_DIR / "ecu_info.json").read_text())


@contextlib.contextmanager
def shipped_station(scenario):
    """The bench with the shipped configuration and a Station on the ECU scenario file;
    yields (bench, station)."""
    bench.install_shipped_configs()
    with bench.Bench() as b:
        yield b, Station(b, scenario)


def tester_frames(b, since=0):
    """Frames the daemon sent on the bus (requests and flow control), as 'ID#DATA'."""
    out = []
    for line in b.can_frames()[since:]:
        parts = line.split()
        if len(parts) == 3 and parts[2].split("#")[0] in ("7DF", "7E0", "18DB33F1",
                                                         "18DA10F1"):
            out.append(parts[2])
    return out
