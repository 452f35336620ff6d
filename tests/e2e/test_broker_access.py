"""End-to-end: the station's broker admits only the station's programs, each to its topics.

The broker runs with the shipped configuration (logins, ACL) and fresh credential files.
Checks: a client without a user name and one with a wrong password are refused while the
right password is taken, and so is the daemon without its credential file; every station user's publish on each of the four topics reaches a
reader only where the ACL lets that user write, and each user reads only its own topics
(a barrier message after each round makes "not delivered" certain without waiting on
time); and with the daemon logged in as itself, a relay packet published under the
daemon's own login on the command topic switches no relay while the same packet from the
front end's login does. Argument 1: the build directory.
"""

import re
import sys
import threading
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench  # noqa: E402
from bench import check  # noqa: E402
from test_relays import app_env, preload_lib, relay_packet, wait_levels  # noqa: E402

RESP, CMD = "dt/app_to_ui/resp", "dt/ui_to_app/cmd"
FOTA_CMD, FOTA_RESP = "dt/ui_to_fota/cmd", "dt/fota_to_ui/resp"
TOPICS = (RESP, CMD, FOTA_CMD, FOTA_RESP)
BARRIER = "sim/test/barrier"
# What each station user may do, as the shipped ACL says it.
WRITES = {"app": {RESP}, "ui": {CMD, FOTA_CMD}, "fota": {FOTA_RESP}, "recorder": set()}
READS = {"app": {RESP, CMD}, "ui": {RESP, FOTA_RESP}, "fota": {FOTA_CMD}, "recorder": set(TOPICS)}
WAIT_S = 20


class Client:
    """A paho client that reports its CONNACK code and publishes with QoS 1 (PUBACK awaited)."""

    _count = 0

    def __init__(self, login):
        import paho.mqtt.client as mqtt
        Client._count += 1
        self._connack = threading.Event()
        self.rc = None
        self._client = mqtt.Client(client_id=f"access-{Client._count}")
        self._client.on_connect = self._on_connect
        if login is not None:
            self._client.username_pw_set(*login)
        self._client.connect_async("127.0.0.1", 1883, keepalive=20)
        self._client.loop_start()

    def _on_connect(self, client, userdata, flags, rc):
        self.rc = rc
        self._connack.set()

    def connack(self):
        check(self._connack.wait(WAIT_S), f"no CONNACK within {WAIT_S}s")
        return self.rc

    def publish(self, topic, payload):
        info = self._client.publish(topic, payload, qos=1)
        info.wait_for_publish(WAIT_S)
        check(info.is_published(), f"no PUBACK for {topic} within {WAIT_S}s")

    def close(self):
        self._client.disconnect()
        self._client.loop_stop()


def connack_of(login):
    c = Client(login)
    try:
        return c.connack()
    finally:
        c.close()


def test_only_logins_are_admitted():
    with bench.Bench() as b:
        b.start_broker(logins=True)
        cases = [("no user name", None, 5),
                 ("a wrong password", ("app", b.logins["app"] + "x"), 5),
                 ("another user's password", ("app", b.logins["ui"]), 5),
                 ("a user the broker does not know", ("nobody", b.logins["app"]), 5),
                 ("the right password", ("app", b.logins["app"]), 0)]
        for why, login, want in cases:
            got = connack_of(login)
            check(got == want, f"{why}: CONNACK {got}, expected {want}")
        for user in bench.STATION_USERS:
            path = bench.LOGIN_DIR / f"{user}.cred"
            check(path.stat().st_mode & 0o077 == 0, f"{path} readable by others")
        # The daemon without its file connects without a user name, and is refused.
        (bench.LOGIN_DIR / "app.cred").unlink()
        app = b.start_app()
        app.wait_log(r"INTR_MQTT_INFO : no credential file /opt/tevra/mqtt/app\.cred: "
                     r"connecting without a user name", 20)
        app.wait_log(r"INTR_MQTT_ERROR : Failed to connect \[5\]", 20)
        check(app.running(), "the daemon ended when refused")


def test_each_user_writes_and_reads_only_its_topics():
    with bench.Bench() as b:
        b.start_broker(logins=True)
        watcher = b.observe(list(TOPICS) + [BARRIER])
        tester = Client(b.login(bench.TESTER))
        check(tester.connack() == 0, "the tester is refused")
        for user, allowed in WRITES.items():
            client = Client(b.login(user))
            try:
                check(client.connack() == 0, f"{user} refused")
                start = len(watcher.messages)
                for topic in TOPICS:
                    client.publish(topic, f"{user} on {topic}")
                # The user's publishes were routed before their PUBACKs: a barrier sent
                # after them reaches the watcher after anything they delivered.
                tester.publish(BARRIER, f"after {user}")
                watcher.wait_for(lambda t, u=user: t == f"after {u}", WAIT_S, start)
                got = {t for t in TOPICS if f"{user} on {t}" in watcher.texts(t)}
                check(got == allowed, f"{user}'s publishes delivered on {sorted(got)}, "
                                      f"expected {sorted(allowed)}")
            finally:
                client.close()

        for user, allowed in READS.items():
            reader = bench.MessageLog(["dt/#"], b.login(user))
            try:
                reader.wait_connected()
                for topic in TOPICS:
                    tester.publish(topic, f"for {user} on {topic}")
                # Last, on a topic it reads: everything before it has been delivered.
                last = sorted(allowed)[0]
                tester.publish(last, f"end for {user}")
                reader.wait_for(lambda t, u=user: t == f"end for {u}", WAIT_S)
                got = {t for t in TOPICS if f"for {user} on {t}" in reader.texts(t)}
                check(got == allowed, f"{user} read {sorted(got)}, expected {sorted(allowed)}")
            finally:
                reader.close()
        tester.close()


def test_daemon_login_cannot_command_relays():
    bench.install_shipped_configs()
    with bench.Bench() as b:
        b.start_broker(logins=True)
        state_file = b.work / "relays.json"
        app = b.start_app(preload=[preload_lib(b)], env=app_env(b, state_file))
        app.wait_log(r"INTR_MQTT_INFO : broker user app \(from /opt/tevra/mqtt/app\.cred\)", 20)
        app.wait_log(r"INTR_MQTT_INFO : successfully Subscribed topics", 20)
        app.wait_log(r"DO_INFO: GPIO initialized, all 12 relays set HIGH\.", 20)
        wait_levels(state_file, [0] * 12)
        check(bench.LOGIN_DIR.joinpath("app.cred").read_text().split(":")[1].strip()
              not in app.output(), "the daemon logged its password")

        foreign = relay_packet([1] * 12)
        as_app = Client(b.login("app"))
        as_ui = Client(b.login("ui"))
        try:
            check(as_app.connack() == 0 and as_ui.connack() == 0, "a login refused")
            as_app.publish(CMD, foreign)
            # The front end's packet after it on the same topic: once it is applied, the
            # daemon has had every message the broker delivered before it.
            own = relay_packet([0] * 11 + [1])
            as_ui.publish(CMD, own)
            wait_levels(state_file, [0] * 11 + [1])
            app.wait_log(r"DO_INFO : PACKET : " + re.escape(own), 10)
        finally:
            as_app.close()
            as_ui.close()
        check(foreign not in app.output(), "the daemon got the packet published under its own login")
        check(app.count(r"DO_INFO : PACKET : ") == 1,
              f"packets taken: {app.count(r'DO_INFO : PACKET : ')}")
        check(app.running(), "the daemon ended")


if __name__ == "__main__":
    bench.enter_namespace()
    bench.run_tests([test_only_logins_are_admitted, test_each_user_writes_and_reads_only_its_topics,
                     test_daemon_login_cannot_command_relays])
