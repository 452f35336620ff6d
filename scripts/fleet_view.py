#!/usr/bin/python3
"""Live table of every bench bridged to a central broker.

Subscribes to stations/+/# and keeps one row per station: the bridge's link (its retained
state topic stations/<id>/bridge/state: 1 connected, 0 not), whether the ECU answers (the
daemon's last status word or live reply), the VIN (from a retained stations/<id>/dt/ecu_info
holding the ECU information file, when the station publishes one), the counts of the last
DTC reply by kind, whether live data is flowing, and the seconds since the station's last
message. A bench that needs attention stands first: link down, then no ECU or an error
status, then silent for long, then the rest by id.

usage: fleet_view.py --host HOST [--port 8883] [--cafile CA [--certfile C --keyfile K]]
                     [--user U --password-file F] [--once [--settle S] | --for SECONDS]

The password comes from the file named by --password-file (its first line) or from the
environment variable FLEET_VIEW_PASSWORD, never from the command line. Without --once or
--for the table is redrawn every second until interrupted; when the output is no terminal,
each second's table is printed after the one before, with an empty line between.
"""

import argparse
import json
import os
import re
import signal
import ssl
import sys
import threading
import time

ID_RX = re.compile(r"^[A-Za-z0-9_-]{1,64}$")
MAX_PAYLOAD = 64 * 1024  # larger messages are not read
MAX_STATIONS = 1000  # rows kept; messages of further stations are dropped
LIVE_WINDOW_S = 5.0  # live data counts as flowing with a live reply this recent
SILENT_S = 30.0  # no message for this long: the bench needs attention
RESP = "dt/app_to_ui/resp"
ECU_INFO = "dt/ecu_info"
ECU_YES = {"ECU", "GOTECU", "MODEDETECTED", "GOTINFO", "GOTPID", "SAVSUC", "DTC_CLEARED"}
ECU_NO = {"NOECU", "COMER", "NORES"}
ERRORS = {"WRNGCFG", "CANERR"}


class Station:
    def __init__(self, sid):
        self.id = sid
        self.link = None  # True, False or None (no state seen)
        self.ecu = None
        self.vin = None
        self.dtc = None  # (stored, pending, permanent) counts
        self.last_live = None
        self.last_msg = None  # monotonic time of the last message that was not retained
        self.word = None  # last status word
        self.error = None


class Fleet:
    def __init__(self):
        self.lock = threading.Lock()
        self.stations = {}
        self.dropped = 0

    def on_message(self, topic, payload, retained, now):
        parts = topic.split("/", 2)
        if len(parts) != 3 or parts[0] != "stations" or not ID_RX.match(parts[1]):
            return
        if len(payload) > MAX_PAYLOAD:
            with self.lock:
                self.dropped += 1
            return
        text = payload.decode("utf-8", errors="replace")
        with self.lock:
            s = self.stations.get(parts[1])
            if s is None:
                if len(self.stations) >= MAX_STATIONS:
                    self.dropped += 1
                    return
                s = self.stations[parts[1]] = Station(parts[1])
            if not retained:
                s.last_msg = now
            rest = parts[2]
            if rest == "bridge/state":
                s.link = {"1": True, "0": False}.get(text.strip(), s.link)
            elif rest == RESP:
                self._reply(s, text, now)
            elif rest == ECU_INFO:
                self._ecu_info(s, text)

    @staticmethod
    def _reply(s, text, now):
        try:
            obj = json.loads(text)
        except ValueError:
            return
        if not isinstance(obj, dict) or not isinstance(obj.get("DATA"), dict):
            return
        data = obj["DATA"]
        word = data.get("msg")
        if isinstance(word, str):
            s.word = word[:32]
            if word in ECU_YES:
                s.ecu = True
                s.error = None
            elif word in ECU_NO:
                s.ecu = False
            elif word in ERRORS:
                s.error = word
            return
        if obj.get("CMD") == 1 and all(isinstance(data.get(k), list)
                                       for k in ("STRDTC", "PNDDTC", "PRMDTC")):
            s.dtc = tuple(len(data[k]) for k in ("STRDTC", "PNDDTC", "PRMDTC"))
        elif obj.get("CMD") == 2 and data:
            s.last_live = now
            s.ecu = any(isinstance(v, (int, float)) for v in data.values())

    @staticmethod
    def _ecu_info(s, text):
        try:
            obj = json.loads(text)
            vid = obj["ECU_INFO"]["VID"]
        except (ValueError, KeyError, TypeError):
            return
        if isinstance(vid, str):
            s.vin = "".join(c for c in vid[:32] if c.isalnum()) or None

    def rows(self, now):
        """[(attention, cells)] sorted: the bench most in need of attention first."""
        out = []
        with self.lock:
            for s in self.stations.values():
                age = None if s.last_msg is None else now - s.last_msg
                flowing = s.last_live is not None and now - s.last_live <= LIVE_WINDOW_S
                notes = []
                level = 0
                if s.link is False:
                    level, notes = 3, ["link down"]
                elif s.link is None:
                    level, notes = max(level, 1), ["no bridge state"]
                if s.ecu is False or s.error:
                    level = max(level, 2)
                    notes.append(s.error if s.error else f"no ECU ({s.word})")
                if age is None or age > SILENT_S:
                    level = max(level, 1)
                    notes.append("silent")
                cells = [s.id,
                         {True: "up", False: "down", None: "?"}[s.link],
                         {True: "yes", False: "no", None: "?"}[s.ecu],
                         s.vin or "-",
                         *(str(n) for n in (s.dtc or ("-", "-", "-"))),
                         "yes" if flowing else "no",
                         "-" if age is None else f"{age:.0f}",
                         ", ".join(notes) or "ok"]
                out.append((level, cells))
        out.sort(key=lambda r: (-r[0], r[1][0]))
        return out

    def table(self, now):
        head = ["STATION", "LINK", "ECU", "VIN", "STORED", "PENDING", "PERM", "LIVE", "AGE_S",
                "NOTE"]
        rows = [cells for _, cells in self.rows(now)]
        widths = [max(len(r[i]) for r in rows + [head]) for i in range(len(head) - 1)]
        lines = []
        for r in [head] + rows:
            lines.append("  ".join(c.ljust(w) for c, w in zip(r, widths)) + "  " + r[-1])
        with self.lock:
            dropped = self.dropped
        note = f", {dropped} messages not read (too large or too many stations)" if dropped else ""
        lines.append(f"{len(rows)} station{'' if len(rows) == 1 else 's'}{note}")
        return "\n".join(lines)


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--host", required=True)
    p.add_argument("--port", type=int, default=8883)
    p.add_argument("--cafile", help="CA of the broker's certificate: connect with TLS")
    p.add_argument("--certfile", help="client certificate, when the broker asks for one")
    p.add_argument("--keyfile", help="key of the client certificate")
    p.add_argument("--user")
    p.add_argument("--password-file", help="file whose first line is the password")
    mode = p.add_mutually_exclusive_group()
    mode.add_argument("--once", action="store_true",
                      help="print the table once, --settle seconds after subscribing")
    mode.add_argument("--for", dest="duration", type=float,
                      help="redraw for this many seconds, then print the table and end")
    p.add_argument("--settle", type=float, default=3.0,
                   help="with --once: seconds to listen before printing (default 3)")
    p.add_argument("--timeout", type=float, default=15.0,
                   help="seconds to wait for the connection and subscription (default 15)")
    args = p.parse_args()
    if (args.certfile is None) != (args.keyfile is None):
        p.error("--certfile and --keyfile go together")
    if args.certfile and not args.cafile:
        p.error("--certfile needs --cafile")
    return args


def read_password(args):
    if args.password_file:
        with open(args.password_file, encoding="utf-8") as f:
            lines = f.read(1024).splitlines()
        return lines[0] if lines else ""
    return os.environ.get("FLEET_VIEW_PASSWORD")


def reconnecting_client_class(mqtt):
    """mqtt.Client for a TLS broker that may go away: paho 1.6 lets an ssl.SSLEOFError (the
    broker gone in the middle of a TLS record) end its network thread, so the client would
    never reconnect; it is taken as the lost connection it is."""

    class Client(mqtt.Client):
        def _sock_send(self, buf):
            try:
                return mqtt.Client._sock_send(self, buf)
            except ssl.SSLEOFError as exc:
                raise ConnectionResetError(str(exc)) from exc

        def _sock_recv(self, bufsize):
            try:
                return mqtt.Client._sock_recv(self, bufsize)
            except ssl.SSLEOFError as exc:
                raise ConnectionResetError(str(exc)) from exc

    return Client


def main():
    args = parse_args()
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    try:
        import paho.mqtt.client as mqtt
    except ImportError:
        sys.exit("fleet_view: python3-paho-mqtt is not installed")
    fleet = Fleet()
    subscribed = threading.Event()
    refused = []
    Client = reconnecting_client_class(mqtt)

    client = Client(client_id=f"fleet-view-{os.getpid()}", clean_session=True)
    if args.cafile:
        client.tls_set(ca_certs=args.cafile, certfile=args.certfile, keyfile=args.keyfile)
    if args.user:
        try:
            password = read_password(args)
        except OSError as exc:
            sys.exit(f"fleet_view: cannot read the password: {exc}")
        client.username_pw_set(args.user, password)
    state = {"mid": None}

    def on_connect(c, userdata, flags, rc):
        if rc != 0:
            refused.append(mqtt.connack_string(rc))
            return
        _, state["mid"] = c.subscribe("stations/+/#", qos=1)

    def on_subscribe(c, userdata, mid, granted):
        if mid == state["mid"] and all(q in (0, 1, 2) for q in granted):
            subscribed.set()

    def on_message(c, userdata, msg):
        fleet.on_message(msg.topic, msg.payload, bool(msg.retain), time.monotonic())

    client.on_connect = on_connect
    client.on_subscribe = on_subscribe
    client.on_message = on_message
    client.reconnect_delay_set(1, 10)
    try:
        client.connect_async(args.host, args.port, keepalive=30)
    except (OSError, ValueError) as exc:
        sys.exit(f"fleet_view: cannot connect to {args.host}:{args.port}: {exc}")
    client.loop_start()
    try:
        if not subscribed.wait(args.timeout):
            why = f" ({refused[-1]})" if refused else ""
            sys.exit(f"fleet_view: not subscribed on {args.host}:{args.port} within "
                     f"{args.timeout:g}s{why}")
        if args.once:
            time.sleep(args.settle)  # listening time, asked for by the caller
            print(fleet.table(time.monotonic()), flush=True)
            return
        end = None if args.duration is None else time.monotonic() + args.duration
        tty = sys.stdout.isatty()
        try:
            while end is None or time.monotonic() < end:
                if tty:
                    sys.stdout.write("\x1b[H\x1b[2J" + fleet.table(time.monotonic()) + "\n")
                else:  # a log: one table after the other
                    sys.stdout.write(fleet.table(time.monotonic()) + "\n\n")
                sys.stdout.flush()
                # Redraw pace: once a second.
                time.sleep(1.0 if end is None else max(0.0, min(1.0, end - time.monotonic())))
        except KeyboardInterrupt:
            if end is None:
                return
        # With --for, ended early by SIGINT or SIGTERM too: the table as it stands.
        print(fleet.table(time.monotonic()), flush=True)
    except KeyboardInterrupt:
        pass
    finally:
        client.loop_stop()
        client.disconnect()


if __name__ == "__main__":
    main()
