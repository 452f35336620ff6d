#!/usr/bin/python3
"""Many stations bridged to one central broker, each a whole bench in its own namespace.

Every station runs in a network namespace of its own, linked by a veth pair to one Linux
bridge: its broker (the shipped configuration with logins and ACL, and the bridge rendered
from deploy/bridge/station-bridge.conf.in with the station's own client certificate and
password), `app` on a virtual bus and the simulated ECU with a scenario made for that
station (VIN, trouble codes, live values). The central broker (TLS, client certificates,
password file, the ACL that keeps every station to stations/<its id>/) runs in a further
namespace on the same bridge. The script's own network namespace holds the bridge; its
clients of a station's broker connect from inside that station's namespace to
127.0.0.1:1883, as the front end would, with the station's credentials.

What is checked, per station:
  - in order, none lost: the replies the station's own subscriber got (its local stream)
    arrive upstream under stations/<id>/dt/app_to_ui/resp as the same sequence; a QoS 1
    resend of one of the last 20 may repeat it, anything else out of place is a fault.
    Engine speed in the live replies is a counter (a sawtooth that rises every 50 ms,
    much faster than a live cycle), so it must rise strictly from reply to reply too;
  - a DTC read every --dtc-every seconds while live data streams, each answered with the
    station's own codes, locally and upstream;
  - the central broker stopped --outage seconds and started again: nothing lost, order
    kept, and the time until every station's queue has drained. With --quiet-restart live
    data stops just before the restart and starts again after the drain: mosquitto 2.0.11's
    bridge has been seen to send replies published while it reconnects ahead of those it
    queued during the outage (all arrive, out of order), which the full run shows;
  - one station's link cut (its veth down) --cut seconds: the same for that station, and
    the others' replies keep arriving upstream at once meanwhile;
  - a station publishing under another station's prefix is refused;
  - the fleet view (scripts/fleet_view.py --once) lists every station; with --silence-one,
    one station's ECU is stopped at the end and that station must stand first.
A marker message published on a station's reply topic ends each phase: once it is upstream,
everything before it must be too (the bridge keeps the order).

The central broker's and one station broker's CPU and memory are measured over the run.

In the table, per station: replies on the station (local) and upstream, "skip" those
overtaken upstream by a later one, "never" those that never arrived upstream, "repeat" the
resends, "unexp" upstream messages out of place, "live" the live replies, "falls" the
times the engine-speed counter fell, "dtc" the DTC replies upstream that were right out of
the reads made, and the delay from the station to upstream (median, max).

usage: scale_bridge.py BUILD_DIR [--stations N] [--minutes M] [--outage S] [--cut S]
                       [--dtc-every S] [--silence-one] [--quiet-restart] [--table FILE]
"""

import argparse
import json
import os
import re
import shutil
import signal
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
import bench  # noqa: E402
from bench import Proc, check  # noqa: E402
from bridge_common import (LINE_BUFFERED, SOURCE, WAIT_S, Observer, Pki,  # noqa: E402
                           broker_group, central_conf, enter_namespaces,
                           private_netns_dir, run, write_station_conf)

RESP = "dt/app_to_ui/resp"
CMD = "dt/ui_to_app/cmd"
# The ECU information file's content, retained: the fleet view shows the VIN from it.
# No station program publishes it; the script does, from the file app wrote.
ECU_INFO = "dt/ecu_info"
STARTUP = ["MODEDETECTED", "GOTINFO", "GOTPID", "SAVSUC"]
LIVE_KEYS = ["ENGRPM", "COLTMP", "SPD"]
BRIDGE = "fleet0"
CENTRAL_NS = "central"
CENTRAL_ADDR = "10.214.0.1"
HOST_ADDR = "10.214.0.254"
CENTRAL_PORT = 8883
ADMIN = "central-admin"
# A reply of another station may take this long upstream while one station's link is cut
# (on a loaded machine); the central broker's own outage is what delays everyone.
OTHERS_DELAY_S = 10.0
RESEND_WINDOW = 20  # mosquitto's default max_inflight_messages
# restart_timeout 5 30: a bridge tries again at most 30 s after its last attempt, and a
# dead link is noticed within 1.5 keepalive intervals (45 s).
RECONNECT_S = 120
FLEET_VIEW = SOURCE / "scripts" / "fleet_view.py"


def station_id(k):
    return f"bench-{k:02d}"


def station_addr(k):
    return f"10.214.{1 + k // 250}.{k % 250 + 1}"


def station_codes(k):
    """(stored, pending, permanent) codes of station k's ECU."""
    own = f"P{0x100 + k:04X}"
    return [own, "P0420"], [own], (["P0420"] if k % 2 else [])


def expected_dtc_reply(k):
    stored, pending, permanent = station_codes(k)
    return {"TYP": 1, "CMD": 1, "DATA": {
        "STRDTC": [c for c in stored if c in pending], "PNDDTC": pending,
        "PRMDTC": permanent}}


def vin(k):
    return f"TVRFLEET{k:09d}"


def scenario(k):
    stored, pending, permanent = station_codes(k)
    return {
        "description": f"fleet station {k}: engine speed counts up, own VIN and codes",
        "addressing": "11bit", "fill": "0xAA", "unsupported": "silent",
        "ecus": [{
            "address": 0, "answer_delay_ms": 5,
            "pids": {
                # 0..65535 quarter rpm, one step every 50 ms, for 54 minutes.
                "0C": {"ramp": {"min": 0, "max": 65535, "period_ms": 65535 * 50,
                                "shape": "sawtooth"}, "size": 2},
                "05": f"{0x50 + k % 100:02X}",
                "0D": {"ramp": {"min": 0, "max": 20 + k, "period_ms": 20000}, "size": 1},
            },
            "dtcs": {"stored": stored, "pending": pending, "permanent": permanent},
            "vin": vin(k), "calid": [f"FLEETCAL{k:08d}"], "cvn": [f"{0x1000 + k:08X}"],
            "ecu_name": f"ECM-Fleet{k:02d}",
        }],
    }


def marker(sid, n):
    return f'{{"TYP":1,"CMD":0,"ERROR":0,"DATA":{{"msg":"MARK-{sid}-{n}"}}}}'


def cpu_seconds(pid):
    """User and system CPU time of a process, in seconds."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def memory_kib(pid):
    """(VmRSS, VmHWM) of a process in KiB."""
    values = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        name, _, rest = line.partition(":")
        if name in ("VmRSS", "VmHWM"):
            values[name] = int(rest.split()[0])
    return values.get("VmRSS", 0), values.get("VmHWM", 0)


class Station:
    def __init__(self, k, fleet):
        self.k = k
        self.id = station_id(k)
        self.ns = f"st{k:02d}"
        self.dir = fleet.work / self.id
        self.local = []  # (time, text) on the station's reply topic, as its subscriber got them
        self.up = []  # (time, text) under stations/<id>/dt/app_to_ui/resp upstream
        self.up_seen = set()  # marker texts seen upstream
        self.state = []  # (time, text) of the bridge's state topic upstream
        self.broker = self.app = self.ecu = self.vcan = None
        self.client = None
        self.markers = 0
        self.dtc_reads = 0

    def next_marker(self):
        self.markers += 1
        return marker(self.id, self.markers)


class Fleet:
    def __init__(self, args):
        self.args = args
        self.build = Path(args.build).resolve()
        self.work = Path(tempfile.mkdtemp(prefix="station-fleet-"))
        self.procs = []
        self.clients = []
        self.netns = []
        self.central = None
        self.central_cpu = 0.0  # CPU seconds of central broker runs that ended
        self.group = broker_group(self.work)
        self.stations = [Station(k, self) for k in range(1, args.stations + 1)]
        self.by_id = {s.id: s for s in self.stations}
        self.passwords = {s.id: "st-" + os.urandom(9).hex() for s in self.stations}
        self.passwords[ADMIN] = "ad-" + os.urandom(9).hex()
        self.results = []  # lines of the summary
        self.lock = threading.Lock()

    # --- set-up ---

    def start(self, name, argv, env=None):
        proc = Proc(name, [str(a) for a in argv], env=env, logdir=self.work)
        self.procs.append(proc)
        return proc

    def make_network(self):
        private_netns_dir()
        # /proc of this pid namespace: the processes' figures are read by their pids.
        run(["mount", "-t", "proc", "proc", "/proc"])
        # The daemons' /opt/tevra: each station binds its own folder there.
        run(["mount", "-t", "tmpfs", "tmpfs", "/opt"])
        Path("/opt/tevra").mkdir()
        run(["ip", "link", "add", BRIDGE, "type", "bridge"])
        run(["ip", "addr", "add", f"{HOST_ADDR}/16", "dev", BRIDGE])
        run(["ip", "link", "set", BRIDGE, "up"])
        self.add_ns(CENTRAL_NS, "vc0", CENTRAL_ADDR)
        for s in self.stations:
            self.add_ns(s.ns, f"vs{s.k}", station_addr(s.k))

    def add_ns(self, ns, host_end, addr):
        run(["ip", "netns", "add", ns])
        self.netns.append(ns)
        run(["ip", "link", "add", host_end, "type", "veth", "peer", "name", "eth0",
             "netns", ns])
        run(["ip", "link", "set", host_end, "master", BRIDGE])
        run(["ip", "link", "set", host_end, "up"])
        for cmd in (["ip", "link", "set", "lo", "up"],
                    ["ip", "addr", "add", f"{addr}/16", "dev", "eth0"],
                    ["ip", "link", "set", "eth0", "up"]):
            run(["ip", "netns", "exec", ns] + cmd)

    def make_pki(self):
        self.pki = Pki(self.work / "pki", self.group, [("central", CENTRAL_ADDR)],
                       [s.id for s in self.stations] + [ADMIN])

    def start_central(self):
        if self.central is None:
            self.central_conf = central_conf(
                self.work, self.pki, [(CENTRAL_PORT, CENTRAL_ADDR, "central")],
                self.passwords,
                f"user {ADMIN}\ntopic readwrite #\npattern readwrite stations/%u/#\n",
                self.work / "central-db")
        n = sum(p.name.startswith("central") for p in self.procs)
        self.central = self.start(f"central-{n}", ["ip", "netns", "exec", CENTRAL_NS]
                                  + LINE_BUFFERED + ["mosquitto", "-c", self.central_conf])
        self.central.wait_log(f"Opening ipv4 listen socket on port {CENTRAL_PORT}", WAIT_S)

    def stop_central(self):
        self.central_cpu += cpu_seconds(self.central.pid)
        self.central.stop()

    def observe_central(self):
        self.up = Observer("fleet-observer", CENTRAL_ADDR, CENTRAL_PORT, ["stations/#"], qos=1,
                           clean_session=False, tls=self.pki.client_tls(ADMIN),
                           login=(ADMIN, self.passwords[ADMIN]), sink=self.on_upstream)
        self.clients.append(self.up)
        self.up.wait_subscribed()

    def on_upstream(self, t, topic, text):
        parts = topic.split("/", 2)
        s = self.by_id.get(parts[1]) if len(parts) == 3 and parts[0] == "stations" else None
        if s is None:
            return
        if parts[2] == RESP:
            s.up.append((t, text))
            if '"MARK-' in text:
                s.up_seen.add(text)
        elif parts[2] == "bridge/state":
            s.state.append((t, text))

    def station_files(self, s):
        s.dir.mkdir()
        if self.group is not None:
            os.chown(s.dir, 0, self.group)
            os.chmod(s.dir, 0o750)
        opt = s.dir / "opt"
        configs = opt / "configs"
        shutil.copytree(SOURCE / "configs", configs)
        (configs / "default_config").mkdir(exist_ok=True)
        cfg_path = configs / "config.json"
        cfg = json.loads(cfg_path.read_text())
        for sensor in cfg["live_page"]["sensors"]:
            sensor["show"] = 1 if sensor["name"] in LIVE_KEYS else 0
        cfg["live_page"]["sensors"].sort(key=lambda x: LIVE_KEYS.index(x["name"])
                                         if x["name"] in LIVE_KEYS else len(LIVE_KEYS))
        cfg_path.write_text(json.dumps(cfg, indent=2))
        station_conf = bench.secure_broker_conf(s.dir)
        s.logins = bench.write_broker_logins(s.dir, ("app", bench.TESTER),
                                             cred_dir=opt / "mqtt")
        s.scenario = s.dir / "scenario.json"
        s.scenario.write_text(json.dumps(scenario(s.k), indent=1))
        pki = self.pki
        s.conf = write_station_conf(
            s.dir / "bridged.conf", s.dir / "station.d", station_conf, self.group,
            {"STATION_ID": s.id, "CENTRAL_HOST": CENTRAL_ADDR, "CENTRAL_PORT": CENTRAL_PORT,
             "CA_FILE": pki.cert("ca"), "REMOTE_PASSWORD": self.passwords[s.id],
             "CLIENT_CERT": pki.cert(s.id), "CLIENT_KEY": pki.key(s.id)},
            extra=(f'topic {ECU_INFO} out 1 "" stations/{s.id}/',))

    def start_station(self, s):
        """Bus, ECU and broker of a station, its subscriber, then (once the bridge is up)
        the daemon."""
        sock = s.dir / "vcan.sock"
        s.vcan = self.start(f"{s.id}-vcan", [self.build / "sim" / "vcan" / "vcan_bus",
                                            "--socket", sock])
        bench.wait_for(lambda: sock.exists() or not s.vcan.running(), WAIT_S,
                       f"{s.id}: virtual bus socket")
        check(sock.exists(), f"{s.id}: virtual bus ended:\n{s.vcan.output()[-2000:]}")
        s.env = {"VCAN_SOCKET": str(sock),
                 "LD_PRELOAD": str(self.build / "sim" / "vcan" / "libvcan_preload.so")}
        s.ecu = self.start(f"{s.id}-ecu", [self.build / "sim" / "ecu" / "sim_ecu",
                                          "--scenario", s.scenario], env=s.env)
        s.broker = self.start(f"{s.id}-broker", ["ip", "netns", "exec", s.ns] + LINE_BUFFERED
                              + ["mosquitto", "-c", s.conf])
        s.client = Observer(f"{s.id}-local", "127.0.0.1", 1883, [RESP], qos=1,
                            login=(bench.TESTER, s.logins[bench.TESTER]), netns=s.ns,
                            sink=lambda t, topic, text, s=s: s.local.append((t, text)))
        self.clients.append(s.client)

    def start_app(self, s):
        # The daemon reads its configuration and login under /opt/tevra: the station's
        # own folder is bound there in the daemon's mount namespace (ip netns exec makes one).
        env = " ".join(f"{k}={v}" for k, v in s.env.items())
        s.app = self.start(f"{s.id}-app", [
            "ip", "netns", "exec", s.ns, "sh", "-c",
            f'mount --bind "$0" /opt/tevra && exec env {env} "$1"',
            s.dir / "opt", self.build / "app" / "app"])

    def bring_up(self):
        for s in self.stations:
            self.station_files(s)
            self.start_station(s)
        for s in self.stations:
            s.client.wait_subscribed()
        self.wait_all(lambda s: any(text == "1" for _, text in s.state), RECONNECT_S,
                      "bridge connected upstream")
        for s in self.stations:
            self.start_app(s)
        self.wait_all(lambda s: self.words(s.local)[:4] == STARTUP, 60,
                      "start-up status words on the station")
        for s in self.stations:
            # SAVSUC comes just before the daemon writes the file.
            info = s.dir / "opt" / "configs" / "ecu_info.json"
            text = bench.wait_for(lambda: self.read_ecu_info(info, vin(s.k)), WAIT_S,
                                  f"{s.id}: ECU information file with the VIN {vin(s.k)}",
                                  interval=0.2,
                                  detail=lambda: info.read_text()[:300] if info.exists() else "")
            s.client.publish(ECU_INFO, json.dumps(text), qos=1, retain=True)

    @staticmethod
    def read_ecu_info(path, expected_vin):
        try:
            obj = json.loads(path.read_text())
            return obj if obj["ECU_INFO"]["VID"] == expected_vin else None
        except (OSError, ValueError, KeyError, TypeError):
            return None

    @staticmethod
    def words(msgs):
        return [w for w in (bench.status_word(text) for _, text in msgs) if w]

    def wait_all(self, predicate, timeout, what):
        """Waits until predicate(station) holds for every station (woken by each message
        upstream or on a station's subscriber, checked at least every second)."""
        deadline = time.monotonic() + timeout
        waiting = list(self.stations)
        while True:
            with self.lock:
                waiting = [s for s in waiting if not predicate(s)]
            if not waiting:
                return
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no {what} within {timeout}s at "
                                   f"{[s.id for s in waiting][:10]} "
                                   f"({len(waiting)} stations)")
            # Woken by the next message upstream, where most of what is waited for
            # arrives; a station's own subscriber gives no such notice, hence the cap.
            self.up.wait_message(min(left, 1.0))

    def send(self, s, text):
        s.client.publish(CMD, text, qos=1)

    def send_all(self, text, stations=None):
        for s in stations or self.stations:
            self.send(s, text)

    def mark_all(self, stations=None):
        """Publishes a marker on every station's reply topic and waits until each is
        upstream; returns {id: marker}."""
        marks = {}
        for s in stations or self.stations:
            marks[s.id] = s.next_marker()
            s.client.publish(RESP, marks[s.id], qos=1)
        return marks

    def wait_marks(self, marks, timeout, what):
        try:
            self.wait_all(lambda s: s.id not in marks or marks[s.id] in s.up_seen, timeout,
                          what)
        except TimeoutError as exc:
            missing = []
            for s in self.stations:
                if s.id in marks and marks[s.id] not in s.up_seen:
                    a = self.align(s)
                    missing.append(f"{s.id}: {a['local'] - a['matched']} of {a['local']} "
                                   f"replies not upstream, {a['lost']} skipped")
            raise AssertionError(f"{exc}; the central observer connected {self.up.connects} "
                                 f"times; " + "; ".join(missing[:10])) from None

    # --- the run ---

    def dtc_read(self):
        """A DTC read on every station as the front end does it (stop, then the read
        200 ms later), then live data again."""
        starts = {s.id: len(s.local) for s in self.stations}
        self.send_all('{"TYP": 1, "CMD": 3}')
        time.sleep(0.2)  # the front end's pace, not a wait for anything
        self.send_all('{"TYP": 1, "CMD": 1}')
        self.wait_all(lambda s: any(self.is_dtc(text) for _, text in s.local[starts[s.id]:]),
                      60, "DTC reply on the station")
        for s in self.stations:
            s.dtc_reads += 1
        self.send_all('{"TYP": 1, "CMD": 2}')

    @staticmethod
    def is_dtc(text):
        return '"CMD":1,' in text.replace(" ", "") and "STRDTC" in text

    def stream(self, seconds, dtc_due):
        """Live data for `seconds`, with a DTC read whenever one is due; returns when the
        next read is due."""
        end = time.monotonic() + seconds
        while True:
            now = time.monotonic()
            if dtc_due <= now < end:
                self.dtc_read()
                dtc_due += self.args.dtc_every
                continue
            if now >= end:
                return dtc_due
            # Pace of the run, not a wait for an event: the next read or the phase's end.
            time.sleep(min(end, dtc_due) - now)

    def central_outage(self):
        t_down = time.monotonic()
        self.stop_central()
        if self.args.quiet_restart:
            # Live data stops before the central broker is back and starts again once the
            # queues have drained: nothing new is published while the bridges reconnect.
            time.sleep(max(0.0, self.args.outage - 2))  # the outage itself
            self.send_all('{"TYP": 1, "CMD": 3}')
            time.sleep(max(0.0, t_down + self.args.outage - time.monotonic()))
        else:
            time.sleep(self.args.outage)  # the outage itself
        t_back = time.monotonic()
        self.start_central()
        marks = self.mark_all()
        self.wait_marks(marks, RECONNECT_S, "marker upstream after the central broker's restart")
        t_drained = time.monotonic()
        if self.args.quiet_restart:
            self.send_all('{"TYP": 1, "CMD": 2}')
        drains = []
        for s in self.stations:
            queued = [t for t, _ in s.local if t_down <= t < t_back]
            drains.append((s.id, self.arrival_of_last(s, t_back), len(queued)))
        return t_down, t_back, t_drained, drains

    def arrival_of_last(self, s, before):
        """Upstream arrival time of the last local message published before `before`."""
        local = [(t, text) for t, text in s.local if t < before]
        if not local:
            return None
        count = len(local)
        # the count-th distinct message upstream, by the in-order alignment below
        matched = self.align(s, limit=count)["times"]
        return matched[count - 1] if len(matched) >= count else None

    def link_cut(self, s):
        others = [o for o in self.stations if o is not s]
        t_cut = time.monotonic()
        run(["ip", "link", "set", f"vs{s.k}", "down"])
        time.sleep(self.args.cut)  # the cut itself
        run(["ip", "link", "set", f"vs{s.k}", "up"])
        t_back = time.monotonic()
        marks = self.mark_all([s])
        self.wait_marks(marks, RECONNECT_S, "marker upstream after the link came back")
        t_drained = time.monotonic()
        lat = []
        for o in others:
            a = self.align(o)
            lat += [u - t for t, u in zip(a["local_times"], a["times"])
                    if t_cut <= t < t_back]
        return t_cut, t_back, t_drained, lat

    def acl_check(self):
        """Station 1's login publishes under station 2's prefix (refused) and then under
        its own (a barrier through the same connection)."""
        a, b = self.stations[0], self.stations[1 % len(self.stations)]
        if a is b:
            return "skipped (one station)"
        bad = f'{{"TYP":1,"CMD":0,"ERROR":0,"DATA":{{"msg":"FORGED-BY-{a.id}"}}}}'
        barrier = marker(a.id, "acl")
        client = Observer(f"{a.id}-forger", CENTRAL_ADDR, CENTRAL_PORT, [], qos=1,
                          tls=self.pki.client_tls(a.id), login=(a.id, self.passwords[a.id]))
        self.clients.append(client)
        client.wait_subscribed()
        log_from = len(self.central.output())
        # At QoS 0: mosquitto 2.0 answers a refused QoS 1 publish of an MQTT 3.1.1 client
        # with a PUBACK carrying a reason code, which paho takes for a protocol error.
        client.publish(f"stations/{b.id}/{RESP}", bad, qos=0)
        client.publish(f"stations/{a.id}/{RESP}", barrier, qos=1)
        self.central.wait_log(rf"Denied PUBLISH from {re.escape(client.name)} [^\n]*"
                              rf"'stations/{re.escape(b.id)}/", WAIT_S, log_from)
        self.wait_marks({a.id: barrier}, WAIT_S, "barrier of the ACL check")
        forged = [o.id for o in self.stations for _, text in o.up if "FORGED-BY" in text]
        check(not forged, f"a publish by {a.id} under another prefix arrived at {forged}")
        client.close()
        self.clients.remove(client)
        return f"refused ({a.id} under stations/{b.id}/, its own prefix accepted after it)"

    def align(self, s, limit=None):
        """Matches the upstream stream to the local one in order. Returns the local
        times and upstream times of the matched messages, the number lost (local, never
        upstream before a later one), repeated (a resend of a recent one) and
        unexpected (upstream, no local message at or after the position)."""
        with self.lock:
            local = s.local[:limit] if limit is not None else list(s.local)
            up = list(s.up)
        texts = [text for _, text in local]
        i = lost = repeated = unexpected = 0
        times, local_times = [], []
        for t, text in up:
            if i < len(texts) and text == texts[i]:
                times.append(t)
                local_times.append(local[i][0])
                i += 1
            elif text in texts[max(0, i - RESEND_WINDOW):i]:
                repeated += 1
            else:
                try:
                    k = texts.index(text, i)
                except ValueError:
                    if limit is None:
                        unexpected += 1
                    continue
                lost += k - i
                times.append(t)
                local_times.append(local[k][0])
                i = k + 1
        arrived = {text for _, text in up}
        return {"times": times, "local_times": local_times, "lost": lost,
                "repeated": repeated, "unexpected": unexpected, "matched": i,
                "local": len(texts), "missing": sum(1 for x in texts if x not in arrived)}

    def check_station(self, s, final_mark):
        """The station's stream up to its final marker: in order, none lost; the live
        counter rising; the DTC replies its own."""
        with self.lock:
            end = next(i for i, (_, text) in enumerate(s.local) if text == final_mark)
            s.local = s.local[:end + 1]
            up_end = next(i for i, (_, text) in enumerate(s.up) if text == final_mark)
            s.up = s.up[:up_end + 1]
        a = self.align(s)
        rpm = []
        dtc = []
        for _, text in s.up:
            try:
                obj = json.loads(text)
            except ValueError:
                continue
            if obj.get("CMD") == 2 and isinstance(obj.get("DATA"), dict) \
                    and isinstance(obj["DATA"].get("ENGRPM"), float):
                rpm.append(obj["DATA"]["ENGRPM"])
            if self.is_dtc(text):
                dtc.append(obj)
        first = list(dict.fromkeys(rpm))  # resends removed, first arrival kept
        falls = sum(1 for x, y in zip(first, first[1:]) if y <= x)
        wrong_dtc = [d for d in dtc if d != expected_dtc_reply(s.k)]
        lat = [u - t for t, u in zip(a["local_times"], a["times"])]
        row = {"id": s.id, "local": a["local"], "up": len(s.up), "lost": a["lost"]
               + a["local"] - a["matched"], "missing": a["missing"], "repeated": a["repeated"],
               "unexpected": a["unexpected"], "live": len(first), "falls": falls,
               "dtc": f"{len(dtc) - len(wrong_dtc)}/{s.dtc_reads}",
               "lat_max": max(lat) if lat else 0.0,
               "lat_p50": sorted(lat)[len(lat) // 2] if lat else 0.0}
        row["ok"] = (row["lost"] == 0 and row["missing"] == 0 and a["unexpected"] == 0
                     and falls == 0 and not wrong_dtc and len(dtc) >= s.dtc_reads >= 1
                     and len(first) > 0)
        return row

    def show_order(self, s):
        """Prints where a station's upstream stream leaves its local one: each upstream
        message as its index in the local stream (first match at or after the expected
        one, else the last earlier one)."""
        texts = [text for _, text in s.local]
        ups = []
        expect = 0
        for t, text in s.up:
            at = [i for i, x in enumerate(texts) if x == text]
            later = [i for i in at if i >= expect]
            i = later[0] if later else (at[-1] if at else -1)
            ups.append((i, t))
            expect = max(expect, i + 1)
        first_bad = next((n for n, (i, _) in enumerate(ups) if i != n), None)
        if first_bad is None:
            return
        lo = max(0, first_bad - 5)
        t_first = s.local[0][0] if s.local else 0.0
        print(f"{s.id}: upstream message n as local index (arrival s) from n={lo}: " + ", ".join(
            f"{i}({t - t_first:.2f})" for i, t in ups[lo:lo + 80]), flush=True)
        print(f"{s.id}: local times of those: " + ", ".join(
            f"{s.local[i][0] - t_first:.2f}" for i, _ in ups[lo:lo + 80] if 0 <= i < len(s.local)),
            flush=True)

    def resources(self, proc, t0, cpu0, extra_cpu=0.0):
        wall = time.monotonic() - t0
        cpu = cpu_seconds(proc.pid) + extra_cpu - cpu0
        rss, hwm = memory_kib(proc.pid)
        return {"cpu_pct": 100.0 * cpu / wall, "rss_kib": rss, "hwm_kib": hwm}

    def fleet_view(self, quiet):
        """Runs scripts/fleet_view.py against the central broker while every station but
        `quiet` reads its codes and streams live data again, and `quiet`'s ECU is
        stopped; waits until a table it printed shows that (it prints one a second into
        its log), then checks the table it prints when told to end."""
        pwfile = self.work / "admin.pass"
        fd = os.open(pwfile, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(self.passwords[ADMIN] + "\n")
        log_from = len(self.central.output())
        view = self.start("fleet-view", [
            "/usr/bin/python3", FLEET_VIEW, "--host", CENTRAL_ADDR, "--port", CENTRAL_PORT,
            "--cafile", self.pki.cert("ca"), "--certfile", self.pki.cert(ADMIN),
            "--keyfile", self.pki.key(ADMIN), "--user", ADMIN, "--password-file", pwfile,
            "--for", "600", "--timeout", "60"])
        self.central.wait_log(r"\n\d+: fleet-view-\d+ 1 stations/\+/#\n", WAIT_S, log_from)
        others = [s for s in self.stations if s is not quiet]
        starts = {s.id: len(s.up) for s in self.stations}
        if quiet is not None:
            quiet.ecu.stop()
            self.send(quiet, '{"TYP": 1, "CMD": 2}')
        self.send_all('{"TYP": 1, "CMD": 3}', others)
        time.sleep(0.2)  # the front end's pace, not a wait for anything
        self.send_all('{"TYP": 1, "CMD": 1}', others)
        self.wait_all(lambda s: s is quiet or any(
            self.is_dtc(text) for _, text in s.up[starts[s.id]:]), 60, "DTC reply upstream")
        starts = {s.id: len(s.up) for s in self.stations}
        self.send_all('{"TYP": 1, "CMD": 2}', others)

        def settled(s):
            news = s.up[starts[s.id]:]
            if s is quiet:
                return any(bench.status_word(text) in ("NORES", "NOECU") for _, text in news)
            return any('"CMD": 2' in text for _, text in news)
        self.wait_all(settled, 60, "live data upstream again (NORES from the silenced ECU)")

        def shown():
            tables = self.view_tables(view.output())
            if not tables:
                return None
            try:
                self.check_view(tables[-1], quiet)
            except AssertionError:
                return None
            return tables[-1]
        try:
            bench.wait_for(shown, 60, "fleet view table with every bench as it is",
                           interval=0.25)
        except TimeoutError:
            tables = self.view_tables(view.output())
            check(tables, f"fleet view printed no table: {view.output()[-2000:]}")
            self.check_view(tables[-1], quiet)  # says what is wrong in it
            raise
        view.stop(timeout=30)
        check(view.popen.returncode == 0, f"fleet view ended with {view.popen.returncode}: "
                                          f"{view.output()[-2000:]}")
        tables = self.view_tables(view.output())
        print(tables[-1], flush=True)
        # The last table, printed as the view ended, shows the same.
        self.check_view(tables[-1], quiet)

    @staticmethod
    def view_tables(out):
        """The complete tables in the fleet view's output (each ends with its count)."""
        return [t for t in out.split("\n\n") if re.search(r"\n\d+ stations?[^\n]*$", t.strip())
                and t.strip().startswith("STATION")]

    def run(self):
        a = self.args
        began = time.monotonic()
        self.make_network()
        self.make_pki()
        self.start_central()
        self.observe_central()
        self.bring_up()
        print(f"{len(self.stations)} stations up in {time.monotonic() - began:.1f}s", flush=True)
        probe = self.stations[0]
        t0 = time.monotonic()
        central_cpu0 = cpu_seconds(self.central.pid)
        station_cpu0 = cpu_seconds(probe.broker.pid)

        self.send_all('{"TYP": 1, "CMD": 2}')
        total = a.minutes * 60
        outage_at = total * 0.3 if a.outage > 0 else None
        cut_at = total * 0.65 if a.cut > 0 and len(self.stations) > 1 else None
        dtc_due = t0 + min(a.dtc_every, total * 0.2)
        outage = cut = None
        cut_station = self.stations[-1]
        for at, what in sorted((x, w) for x, w in ((outage_at, "outage"), (cut_at, "cut"))
                               if x is not None):
            dtc_due = self.stream(max(0.0, t0 + at - time.monotonic()), dtc_due)
            if what == "outage":
                outage = self.central_outage()
                print(f"central broker down {outage[1] - outage[0]:.1f}s, all markers upstream "
                      f"{outage[2] - outage[1]:.1f}s after its restart", flush=True)
            else:
                cut = self.link_cut(cut_station)
                print(f"{cut_station.id}: link down {cut[1] - cut[0]:.1f}s, its marker "
                      f"upstream {cut[2] - cut[1]:.1f}s after the link came back", flush=True)
        self.stream(max(0.0, t0 + total - time.monotonic()), dtc_due)
        central_res = self.resources(self.central, t0, central_cpu0, self.central_cpu)
        station_res = self.resources(probe.broker, t0, station_cpu0)
        self.send_all('{"TYP": 1, "CMD": 3}')
        final = self.mark_all()
        self.wait_marks(final, RECONNECT_S, "final marker upstream")
        acl = self.acl_check()
        rows = [self.check_station(s, final[s.id]) for s in self.stations]
        for r in rows:
            if not r["ok"]:
                self.show_order(self.by_id[r["id"]])
        self.print_table(rows, outage, cut, cut_station, central_res, station_res, acl, t0)

        quiet = self.stations[len(self.stations) // 2] if a.silence_one else None
        self.fleet_view(quiet)
        check(all(r["ok"] for r in rows), "a station's replies upstream were lost, out of order "
              "or wrong (table above)")
        if outage is not None:
            check(all(d is not None for _, d, _ in outage[3]),
                  "a station's outage queue never drained")
        if cut is not None:
            # The other stations' replies keep flowing while one link is down.
            check(cut[3] and max(cut[3]) < OTHERS_DELAY_S,
                  f"while {cut_station.id}'s link was down the others' replies took up to "
                  f"{max(cut[3]) if cut[3] else 0:.1f}s to arrive upstream "
                  f"({len(cut[3])} replies)")
        print(f"fleet run took {time.monotonic() - began:.1f}s", flush=True)

    def check_view(self, view, quiet):
        rows = [line.split() for line in view.splitlines()
                if line.split() and line.split()[0] in self.by_id]
        ids = [r[0] for r in rows]
        check(sorted(ids) == sorted(self.by_id),
              f"fleet view lists {ids}, not every station")
        for r in rows:
            check(vin(self.by_id[r[0]].k) in r, f"fleet view row without its VIN: {r}")
        for r in rows:
            s = self.by_id[r[0]]
            if s is quiet:
                continue
            want = [str(len(v)) for v in expected_dtc_reply(s.k)["DATA"].values()]
            check(r[1:3] == ["up", "yes"] and r[4:7] == want and r[7] == "yes",
                  f"fleet view row of {s.id}: {r}, want link up, ECU yes, DTC counts {want}, "
                  f"live data flowing")
        if quiet is not None:
            check(ids[0] == quiet.id, f"fleet view does not list the silenced {quiet.id} "
                                      f"first: {ids}")
            check(rows[0][2] == "no", f"fleet view shows the silenced ECU present: {rows[0]}")

    def print_table(self, rows, outage, cut, cut_station, central_res, station_res, acl, t0):
        a = self.args
        head = (f"{'station':<10}{'local':>7}{'upstream':>9}{'skip':>6}{'never':>6}{'repeat':>7}"
                f"{'unexp':>6}{'live':>7}{'falls':>6}{'dtc':>7}{'p50 s':>7}{'max s':>7}  ok")
        lines = [f"fleet of {len(rows)} stations, {a.minutes:g} min of live data, DTC read "
                 f"every {a.dtc_every:g}s", head, "-" * len(head)]
        for r in rows:
            lines.append(f"{r['id']:<10}{r['local']:>7}{r['up']:>9}{r['lost']:>6}{r['missing']:>6}"
                         f"{r['repeated']:>7}{r['unexpected']:>6}{r['live']:>7}{r['falls']:>6}"
                         f"{r['dtc']:>7}{r['lat_p50']:>7.3f}{r['lat_max']:>7.2f}  "
                         f"{'yes' if r['ok'] else 'NO'}")
        lines.append("-" * len(head))
        lines.append(f"all stations: {sum(r['local'] for r in rows)} replies, "
                     f"{sum(r['missing'] for r in rows)} never upstream, "
                     f"{sum(r['lost'] for r in rows)} skipped (overtaken by later ones), "
                     f"{sum(r['unexpected'] for r in rows)} out of place, "
                     f"{sum(r['repeated'] for r in rows)} repeated (QoS 1 resends)")
        if outage is not None:
            t_down, t_back, t_drained, drains = outage
            done = sorted(d - t_back for _, d, _ in drains if d is not None)
            queued = sum(q for _, _, q in drains)
            lines.append(f"central outage: {t_back - t_down:.1f}s down, {queued} replies "
                         f"queued on the stations; the last queued reply upstream "
                         f"{done[len(done) // 2]:.1f}s (median) / {done[-1]:.1f}s (max) after "
                         f"the restart; {len(done)}/{len(drains)} queues drained"
                         if done else "central outage: no queue drained")
        if cut is not None:
            t_cut, t_back, t_drained, lat = cut
            r = next(x for x in rows if x["id"] == cut_station.id)
            lines.append(f"link cut: {cut_station.id} down {t_back - t_cut:.1f}s, its replies "
                         f"never upstream {r['missing']}, skipped {r['lost']}, out of place "
                         f"{r['unexpected']}, caught up "
                         f"{t_drained - t_back:.1f}s after the link came back; the others' "
                         f"replies meanwhile: {len(lat)}, at most "
                         f"{max(lat) if lat else 0:.2f}s to arrive upstream")
        lines.append(f"cross-prefix publish: {acl}")
        n = len(rows)
        lines.append(f"central broker ({n} stations): CPU {central_res['cpu_pct']:.2f}% of a "
                     f"core, RSS {central_res['rss_kib'] / 1024:.1f} MiB (peak "
                     f"{central_res['hwm_kib'] / 1024:.1f} MiB)")
        lines.append(f"{self.stations[0].id}'s broker with its bridge: CPU "
                     f"{station_res['cpu_pct']:.2f}% of a core, RSS "
                     f"{station_res['rss_kib'] / 1024:.1f} MiB (peak "
                     f"{station_res['hwm_kib'] / 1024:.1f} MiB)")
        lines.append(f"measured over {time.monotonic() - t0:.0f}s")
        text = "\n".join(lines)
        print(text, flush=True)
        if a.table:
            Path(a.table).write_text(text + "\n")

    def close(self):
        for client in self.clients:
            try:
                client.close()
            except Exception:  # its broker may be gone already
                pass
        for proc in reversed(self.procs):
            proc.stop()
        for ns in reversed(self.netns):
            try:
                run(["ip", "netns", "del", ns])
            except RuntimeError as exc:
                print(f"cleanup: {exc}", flush=True)
        if self.netns:
            try:
                run(["ip", "link", "del", BRIDGE])
            except RuntimeError as exc:
                print(f"cleanup: {exc}", flush=True)
        if os.environ.get("STATION_E2E_KEEP") == "1":
            print(f"kept {self.work}")
        else:
            shutil.rmtree(self.work, ignore_errors=True)


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("build", help="build tree with app/app, sim/ecu/sim_ecu, sim/vcan/")
    p.add_argument("--stations", type=int, default=50)
    p.add_argument("--minutes", type=float, default=10.0, help="live streaming time")
    p.add_argument("--outage", type=float, default=60.0,
                   help="seconds the central broker is down (0: no outage)")
    p.add_argument("--cut", type=float, default=60.0,
                   help="seconds the last station's link is down (0: no cut)")
    p.add_argument("--dtc-every", type=float, default=60.0, help="seconds between DTC reads")
    p.add_argument("--silence-one", action="store_true",
                   help="at the end, stop one station's ECU: the fleet view lists it first")
    p.add_argument("--quiet-restart", action="store_true",
                   help="stop live data just before the central broker comes back, start it "
                        "again once the queues drained")
    p.add_argument("--table", help="also write the table to this file")
    args = p.parse_args()
    if not 1 <= args.stations <= 250:
        p.error("--stations must be 1 to 250")
    return args


def main():
    args = parse_args()
    enter_namespaces()
    # As the first process of its pid namespace the script ignores SIGTERM unless it
    # handles it: it stops what it started, then ends.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    fleet = Fleet(args)
    try:
        fleet.run()
    except BaseException:
        for proc in fleet.procs:
            if proc.name.startswith("central") or proc.name.startswith(station_id(1)):
                print(f"--- {proc.name} (tail)\n{proc.output()[-2500:]}", flush=True)
        raise
    finally:
        fleet.close()
    print("PASS fleet")


if __name__ == "__main__":
    main()
