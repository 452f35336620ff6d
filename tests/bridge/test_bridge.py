#!/usr/bin/python3
"""The station's broker bridged to a central broker, as deploy/bridge ships it.

The station's broker runs in this script's private network namespace with the shipped
deploy/mosquitto.conf (logins and ACL, its files made here) and the bridge configuration rendered from
deploy/bridge/station-bridge.conf.in; the central broker (TLS, password file, ACL) runs in
a second namespace behind a veth pair. A test CA, the central broker's certificate, the
clients' certificates and an impostor CA are made with openssl in a temporary folder.

Checks, in one sequence (each broker restarted between the steps that need it):
  1. replies published at QoS 0 on dt/app_to_ui/resp arrive upstream under
     stations/<id>/dt/app_to_ui/resp in order;
  2. with the central broker stopped, more replies than mosquitto queues by default are
     published: a local subscriber gets each at once, the bridge's reconnection attempt
     fails meanwhile, and after the central broker is back every one arrives upstream, in
     order, followed by those published after the outage;
  3. nothing published upstream on stations/<id>/dt/ui_to_app/cmd or dt/ui_to_app/cmd
     reaches the station's command topic (a barrier message on an inbound test topic
     comes through the same bridge after them);
  4. with the template's commented-out command line enabled, the prefixed command does
     reach dt/ui_to_app/cmd, the unprefixed one still does not;
  5. with the line commented out again, nothing reaches it (the central broker keeps the
     bridge's session, and with it any subscription the bridge once made);
  6. the bridge refuses a central broker whose certificate comes from another CA.

usage: test_bridge.py BUILD_DIR
"""

import os
import re
import shutil
import signal
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
import bench  # noqa: E402
from bench import Proc, check  # noqa: E402
from bridge_common import (LINE_BUFFERED, WAIT_S, Observer, Pki, broker_group,  # noqa: E402
                           central_conf, enter_namespaces, private_netns_dir, run,
                           write_station_conf)

STATION_ID = "bench-07"
CENTRAL_NS = "bridge-central"
STATION_ADDR = "10.213.0.1"
CENTRAL_ADDR = "10.213.0.2"
CENTRAL_PORT = 8883
IMPOSTOR_PORT = 8884  # same central broker, a certificate from another CA
RESP = "dt/app_to_ui/resp"
CMD = "dt/ui_to_app/cmd"
UP_RESP = f"stations/{STATION_ID}/{RESP}"
UP_CMD = f"stations/{STATION_ID}/{CMD}"
# Inbound topic added to the rendered test configuration only: a message on it comes
# through the same bridge connection after the forbidden ones, so when it has arrived
# they would have too.
BARRIER = "test/barrier"
UP_BARRIER = f"stations/{STATION_ID}/{BARRIER}"
BARRIER_LINE = f'topic {BARRIER} in 1 "" stations/{STATION_ID}/'

SESSION_COUNT = 50
# Above mosquitto's default max_queued_messages (1000): the outage also shows the limit
# the template raises.
OUTAGE_COUNT = 1500
OUTAGE_RATE = 100  # messages per second: app's pace while streaming many parameters
AFTER_COUNT = 50
# restart_timeout 5 30: a reconnection attempt comes at most 30 s after the last one.
RECONNECT_S = 75


def reply(n):
    """A numbered status message of the shape app publishes."""
    return f'{{"TYP":1,"CMD":0,"ERROR":0,"DATA":{{"msg":"SEQ{n:05d}"}}}}'


def seq_of(payload):
    m = re.search(r'"SEQ(\d{5})"', payload)
    return int(m.group(1)) if m else None


class BridgeTest:
    def __init__(self):
        self.work = Path(tempfile.mkdtemp(prefix="station-bridge-"))
        self.procs = []
        self.clients = []
        self.netns = False
        self.central = None
        self.station = None
        self.local = None
        self.up = None
        self.group = broker_group(self.work)
        self.passwords = {STATION_ID: "st-" + os.urandom(9).hex(),
                          "central-admin": "ad-" + os.urandom(9).hex()}
        # The station's own configuration as shipped, logins and ACL, with its password and
        # ACL files here: the stand-in for the daemon logs in as app, the local observer as
        # the tests' reader, which also reads the bridge's notifications and the barrier.
        self.station_conf = bench.secure_broker_conf(
            self.work,
            extra_acl=f"\nuser {bench.TESTER}\ntopic read stations/#\ntopic read {BARRIER}\n")
        self.station_logins = bench.write_broker_logins(self.work, ("app", bench.TESTER),
                                                        cred_dir=None)

    # --- set-up ---

    def start(self, name, argv):
        proc = Proc(name, [str(a) for a in argv], logdir=self.work)
        self.procs.append(proc)
        return proc

    def make_network(self):
        private_netns_dir()
        run(["ip", "netns", "add", CENTRAL_NS])
        self.netns = True
        run(["ip", "link", "add", "br-station", "type", "veth", "peer", "name", "br-central"])
        run(["ip", "link", "set", "br-central", "netns", CENTRAL_NS])
        run(["ip", "addr", "add", f"{STATION_ADDR}/30", "dev", "br-station"])
        run(["ip", "link", "set", "br-station", "up"])
        for cmd in (["ip", "link", "set", "lo", "up"],
                    ["ip", "addr", "add", f"{CENTRAL_ADDR}/30", "dev", "br-central"],
                    ["ip", "link", "set", "br-central", "up"]):
            run(["ip", "netns", "exec", CENTRAL_NS] + cmd)

    def write_central_config(self):
        self.central_conf = central_conf(
            self.work, self.pki,
            [(CENTRAL_PORT, CENTRAL_ADDR, "central"), (IMPOSTOR_PORT, CENTRAL_ADDR, "impostor")],
            self.passwords,
            "user central-admin\ntopic readwrite #\npattern readwrite stations/%u/#\n",
            self.work / "central-db")

    def start_central(self):
        start = len(self.central.output()) if self.central is not None else 0
        name = f"central-{sum(p.name.startswith('central') for p in self.procs)}"
        self.central = self.start(name, ["ip", "netns", "exec", CENTRAL_NS]
                                  + LINE_BUFFERED + ["mosquitto", "-c", self.central_conf])
        self.central.wait_log(f"Opening ipv4 listen socket on port {IMPOSTOR_PORT}", WAIT_S)
        return start

    def start_station(self, label, enable=(), port=CENTRAL_PORT):
        """The station's broker with the bridge rendered from the template."""
        if self.station is not None:
            self.station.stop()
        pki = self.pki
        # Test only: every log line, to wait on the bridge's and to show a failure.
        conf = write_station_conf(
            self.work / f"station-{label}.conf", self.work / f"station-{label}.d",
            self.station_conf, self.group,
            {"STATION_ID": STATION_ID, "CENTRAL_HOST": CENTRAL_ADDR, "CENTRAL_PORT": port,
             "CA_FILE": pki.cert("ca"), "REMOTE_PASSWORD": self.passwords[STATION_ID],
             "CLIENT_CERT": pki.cert(STATION_ID), "CLIENT_KEY": pki.key(STATION_ID)},
            enable=enable, extra=(BARRIER_LINE,))
        central_start = len(self.central.output())
        self.station = self.start(f"station-{label}",
                                  LINE_BUFFERED + ["mosquitto", "-c", conf])
        return central_start

    def wait_bridge_subscribed(self, topics, start):
        """Waits until the central broker logged the bridge's subscriptions to topics
        (after offset start of its log)."""
        for topic in topics:
            self.central.wait_log(rf"\n\d+: {re.escape(STATION_ID)} 1 {re.escape(topic)}\n",
                                  WAIT_S, start)

    def observe_local(self):
        if self.local is not None:
            self.local.close()
            self.clients.remove(self.local)
        # Subscribes at QoS 0 as the front end does.
        self.local = Observer(f"local-{len(self.procs)}", "127.0.0.1", 1883,
                              [RESP, CMD, BARRIER, f"stations/{STATION_ID}/#"], qos=0,
                              login=(bench.TESTER, self.station_logins[bench.TESTER]))
        self.clients.append(self.local)
        self.local.wait_subscribed()
        return self.local

    # --- checks ---

    def upstream_seqs(self):
        return [seq_of(p) for _, p in self.up.on(UP_RESP)]

    def wait_upstream(self, count, timeout, what):
        """Waits until `count` numbered replies arrived upstream; checks that their first
        arrivals are 0..count-1 in order (a QoS 1 resend may repeat one, nothing may be
        missing or out of place); returns the number of repeats."""
        try:
            self.up.wait(lambda msgs: len({seq_of(p) for _, tp, p in msgs
                                           if tp == UP_RESP}) >= count,
                         timeout, f"{count} replies upstream ({what})")
        except TimeoutError:
            missing = sorted(set(range(count)) - set(self.upstream_seqs()))
            raise AssertionError(f"{len(missing)} of {count} replies never arrived upstream "
                                 f"({what}), from {missing[0]} to {missing[-1]}") from None
        seqs = self.upstream_seqs()
        # A QoS 1 resend may repeat a reply; when a broker resends is its own affair (on a
        # loaded machine a resend came after more than the 20 messages in flight), so
        # repeats are counted, and the order of first arrivals is what must hold.
        first = list(dict.fromkeys(seqs))
        wrong = [(i, s) for i, s in enumerate(first) if s != i]
        check(first == list(range(count)),
              f"replies upstream not 0..{count - 1} in order ({what}): {len(first)} "
              f"arrived, first out of place (index, number): {wrong[:1]}")
        return len(seqs) - len(first)

    def session_and_outage(self, publisher):
        # 1. A session's replies, at QoS 0 as app publishes them.
        for n in range(SESSION_COUNT):
            publisher.publish(RESP, reply(n), qos=0)
        self.wait_upstream(SESSION_COUNT, WAIT_S, "session")
        print(f"ok - {SESSION_COUNT} replies upstream in order", flush=True)

        # 2. The central broker down.
        station_log = len(self.station.output())
        self.central.stop()
        down_at = time.monotonic()
        local_start = self.local.mark()
        sent = {}
        first = SESSION_COUNT
        last = SESSION_COUNT + OUTAGE_COUNT
        for n in range(first, last):
            publisher.publish(RESP, reply(n), qos=0)
            sent[n] = time.monotonic()
            # The pace of app's stream, not a wait for anything.
            time.sleep(max(0.0, down_at + (n - first + 1) / OUTAGE_RATE - time.monotonic()))
        self.local.wait(lambda msgs: sum(1 for _, tp, _ in msgs[local_start:]
                                         if tp == RESP) >= OUTAGE_COUNT,
                        WAIT_S, f"{OUTAGE_COUNT} replies on the station during the outage")
        got = self.local.on(RESP, local_start)
        check([seq_of(p) for _, p in got] == list(range(first, last)),
              "the station's own subscriber missed or reordered replies during the outage")
        latency = max(t - sent[seq_of(p)] for t, p in got)
        check(latency < 5, f"the station's subscriber got a reply {latency:.2f}s late")
        # The bridge notices and tries again while the central broker is away.
        self.station.wait_log(rf"Client local\.{re.escape(STATION_ID)} (closed its "
                              r"connection|disconnected)", WAIT_S, station_log)
        retry_from = len(self.station.output())
        self.station.wait_log(r"Connecting bridge \(step 1\)[^\n]*\n(.*\n){0,3}.*"
                              r"Error creating bridge", RECONNECT_S, retry_from)
        check(self.central.popen.poll() is not None, "central broker still running")
        outage = time.monotonic() - down_at
        print(f"ok - station's subscriber got all {OUTAGE_COUNT} outage replies in order, "
              f"at most {latency:.3f}s after publishing; a reconnection failed meanwhile",
              flush=True)

        # The central broker back: the queued replies go up, then the later ones.
        self.start_central()
        back_at = time.monotonic()
        for n in range(last, last + AFTER_COUNT):
            publisher.publish(RESP, reply(n), qos=0)
        repeats = self.wait_upstream(last + AFTER_COUNT, RECONNECT_S, "after the outage")
        print(f"ok - central broker down {outage:.1f}s: all {OUTAGE_COUNT} replies of the "
              f"outage and {AFTER_COUNT} later ones upstream in order "
              f"{time.monotonic() - back_at:.1f}s after its restart "
              f"({repeats} delivered twice, as QoS 1 may)", flush=True)

    def inbound(self, label, expect_cmd):
        """Publishes commands upstream, then the barrier; checks what reached the
        station's command topic before the barrier did."""
        start = self.local.mark()
        prefixed = f'{{"TYP":2,"CMD":1,"DATA":{{"via":"{UP_CMD}","run":"{label}"}}}}'
        plain = f'{{"TYP":2,"CMD":1,"DATA":{{"via":"{CMD}","run":"{label}"}}}}'
        barrier = f"barrier {label}"
        self.up.publish(UP_CMD, prefixed, qos=1)
        self.up.publish(CMD, plain, qos=1)
        self.up.publish(UP_BARRIER, barrier, qos=1)
        self.local.wait_text(BARRIER, barrier, WAIT_S, start)
        cmds = [p for _, p in self.local.on(CMD, start)]
        leaked = [(tp, p) for _, tp, p in self.local.messages[start:]
                  if tp.startswith(f"stations/{STATION_ID}/dt/")]
        check(cmds == ([prefixed] if expect_cmd else []),
              f"{label}: on {CMD} the station got {cmds}")
        check(not leaked, f"{label}: upstream commands reached the station as {leaked}")
        print(f"ok - {label}: {'only the prefixed command' if expect_cmd else 'nothing'} "
              f"reached {CMD}", flush=True)

    def impostor(self):
        central_start = self.start_station("impostor", port=IMPOSTOR_PORT)
        self.station.wait_log(r"certificate verify failed", WAIT_S)
        connected = re.findall(rf"New (client|bridge) connected from {re.escape(STATION_ADDR)}:\d+ "
                               rf"as {re.escape(STATION_ID)}",
                               self.central.output()[central_start:])
        check(not connected, f"the bridge connected to the impostor: {connected}")
        print("ok - the bridge refuses a central broker with a certificate of another CA",
              flush=True)

    def run(self):
        began = time.monotonic()
        self.make_network()
        self.pki = Pki(self.work / "pki", self.group, [("central", CENTRAL_ADDR)],
                       [STATION_ID, "central-admin"], impostor=True)
        self.write_central_config()
        self.start_central()
        self.up = Observer("central-observer", CENTRAL_ADDR, CENTRAL_PORT,
                           ["stations/#"], qos=1, clean_session=False,
                           tls={"ca": self.pki.cert("ca"),
                                "cert": self.pki.cert("central-admin"),
                                "key": self.pki.key("central-admin")},
                           login=("central-admin", self.passwords["central-admin"]))
        self.clients.append(self.up)
        self.up.wait_subscribed()

        central_start = self.start_station("default")
        self.wait_bridge_subscribed([UP_BARRIER], central_start)
        self.observe_local()
        publisher = Observer("app-stand-in", "127.0.0.1", 1883, [], qos=0,
                             login=("app", self.station_logins["app"]))
        self.clients.append(publisher)
        publisher.wait_subscribed()
        self.session_and_outage(publisher)
        self.inbound("outbound only", expect_cmd=False)

        cmd_line = f'topic {CMD} in 1 "" stations/@STATION_ID@/'
        central_start = self.start_station("commands", enable=(cmd_line,))
        self.wait_bridge_subscribed([UP_BARRIER, UP_CMD], central_start)
        self.observe_local()
        self.inbound("command line enabled", expect_cmd=True)

        central_start = self.start_station("default-again")
        self.wait_bridge_subscribed([UP_BARRIER], central_start)
        self.observe_local()
        self.inbound("command line disabled again", expect_cmd=False)

        self.impostor()
        print(f"bridge test took {time.monotonic() - began:.1f}s", flush=True)

    def close(self):
        for client in self.clients:
            client.close()
        for proc in reversed(self.procs):
            proc.stop()
        if self.netns:
            run(["ip", "netns", "del", CENTRAL_NS])
        if os.environ.get("STATION_E2E_KEEP") == "1":
            print(f"kept {self.work}")
        else:
            shutil.rmtree(self.work, ignore_errors=True)


def main():
    enter_namespaces()
    # As the first process of its pid namespace the script ignores SIGTERM unless it
    # handles it: it stops what it started, then ends.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    test = BridgeTest()
    try:
        test.run()
    except Exception:
        for proc in test.procs:
            print(f"--- {proc.name} (tail)\n{proc.output()[-2500:]}", flush=True)
        raise
    finally:
        test.close()
    print("PASS bridge")


if __name__ == "__main__":
    main()
