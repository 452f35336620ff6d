"""Shared parts of the bridge tests: private namespaces, a test PKI, the rendered bridge
configuration and an MQTT observer that records what it receives.

Used by test_bridge.py (one station) and scale_bridge.py (many stations on one bridge).
"""

import contextlib
import ctypes
import grp
import os
import pwd
import re
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
from bench import check  # noqa: E402
from fleet_view import reconnecting_client_class  # noqa: E402

SOURCE = Path(__file__).resolve().parents[2]
TEMPLATE = SOURCE / "deploy" / "bridge" / "station-bridge.conf.in"
WAIT_S = 30  # any single wait; a loaded 2-core machine meets it
# mosquitto's log on stdout is block-buffered into a file: each line as it is written.
LINE_BUFFERED = ["stdbuf", "-oL"]


def run(cmd):
    res = subprocess.run([str(c) for c in cmd], capture_output=True, text=True)
    if res.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, cmd))} failed ({res.returncode}): "
                           f"{res.stderr.strip()}")
    return res.stdout


_NS_MARK = "STATION_BRIDGE_IN_NS"


def enter_namespaces():
    """Makes this script the first process of private mount, network and pid namespaces.

    The script execs unshare, which runs it again inside: when unshare is killed (a
    timeout of the test runner) it kills the script, and the kernel ends every process
    left in the script's pid namespace; the namespaces go with them."""
    if os.environ.get(_NS_MARK) == "1":
        run(["ip", "link", "set", "lo", "up"])
        run(["mount", "--make-rprivate", "/"])
        return
    cmd = ["unshare", "--mount", "--net", "--pid", "--fork", "--kill-child"]
    if os.geteuid() != 0:
        cmd.append("--map-root-user")
    os.environ[_NS_MARK] = "1"
    os.execvp(cmd[0], cmd + [sys.executable] + sys.argv)


def initial_user_namespace():
    """True when this process's root is the machine's root (not a mapped one)."""
    fields = Path("/proc/self/uid_map").read_text().split()
    return fields[:3] == ["0", "0", "4294967295"]


def broker_group(work):
    """The group of user mosquitto when this process is the machine's root, with work made
    readable to it (0750, root:mosquitto): a broker then drops to that user as on a station,
    which shows the files' modes are enough. None under a mapped root, which cannot change
    user."""
    if not initial_user_namespace():
        return None
    try:
        pwd.getpwnam("mosquitto")
        group = grp.getgrnam("mosquitto").gr_gid
    except KeyError:
        return None
    os.chown(work, 0, group)
    os.chmod(work, 0o750)
    return group


def private_netns_dir():
    """/run on a private tmpfs: the named network namespaces made after it are this
    script's alone and vanish with its mount namespace."""
    run(["mount", "-t", "tmpfs", "tmpfs", "/run"])
    Path("/run/netns").mkdir()


_CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


@contextlib.contextmanager
def in_netns(name):
    """Runs the block with the calling thread in the named network namespace (sockets
    made there stay in it), then puts the thread back."""
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    try:
        target = os.open(f"/run/netns/{name}", os.O_RDONLY)
        try:
            if _libc.setns(target, _CLONE_NEWNET) != 0:
                err = ctypes.get_errno()
                raise OSError(err, f"setns into network namespace {name}: {os.strerror(err)}")
        finally:
            os.close(target)
        try:
            yield
        finally:
            if _libc.setns(own, _CLONE_NEWNET) != 0:
                err = ctypes.get_errno()
                raise OSError(err, f"setns back from {name}: {os.strerror(err)}")
    finally:
        os.close(own)


class Observer:
    """An MQTT client that records every message on its topics with its arrival time.

    Reconnects by itself (paho's loop) and subscribes again on every connection. With
    netns, its connections are made inside that named network namespace. With sink,
    each message goes to sink(time, topic, text) (under the observer's lock) instead of
    the list."""

    def __init__(self, name, host, port, topics, qos, tls=None, login=None,
                 clean_session=True, netns=None, sink=None):
        import paho.mqtt.client as mqtt
        self.name = name
        self._cond = threading.Condition()
        self.messages = []  # (monotonic time, topic, text)
        self._topics = [(t, qos) for t in topics]
        self._sub_mid = None
        self._subscribed = False
        self._sink = sink
        self.connects = 0

        base = reconnecting_client_class(mqtt)

        class Client(base):
            def _create_socket_connection(inner):
                if netns is None:
                    return base._create_socket_connection(inner)
                with in_netns(netns):
                    return base._create_socket_connection(inner)

        self._client = Client(client_id=name, clean_session=clean_session)
        if tls is not None:
            self._client.tls_set(ca_certs=tls["ca"], certfile=tls["cert"],
                                 keyfile=tls["key"])
        if login is not None:
            self._client.username_pw_set(*login)
        self._client.reconnect_delay_set(1, 2)
        self._client.on_connect = self._on_connect
        self._client.on_subscribe = self._on_subscribe
        self._client.on_message = self._on_message
        self._client.connect_async(host, port, keepalive=20)
        self._client.loop_start()

    def _on_connect(self, client, userdata, flags, rc):
        if rc != 0:
            return
        with self._cond:
            self.connects += 1
        if not self._topics:  # a publisher only
            with self._cond:
                self._subscribed = True
                self._cond.notify_all()
            return
        _, mid = client.subscribe(self._topics)
        with self._cond:
            self._sub_mid = mid

    def _on_subscribe(self, client, userdata, mid, granted_qos):
        with self._cond:
            if mid == self._sub_mid and all(q in (0, 1, 2) for q in granted_qos):
                self._subscribed = True
                self._cond.notify_all()

    def _on_message(self, client, userdata, msg):
        with self._cond:
            item = (time.monotonic(), msg.topic, msg.payload.decode(errors="replace"))
            if self._sink is not None:
                self._sink(*item)
            else:
                self.messages.append(item)
            self._cond.notify_all()

    def wait_subscribed(self, timeout=WAIT_S):
        with self._cond:
            if not self._cond.wait_for(lambda: self._subscribed, timeout):
                raise TimeoutError(f"{self.name} not subscribed within {timeout}s")

    def mark(self):
        with self._cond:
            return len(self.messages)

    def on(self, topic, start=0):
        """(time, text) of the messages on topic recorded from index start."""
        with self._cond:
            return [(t, p) for t, tp, p in self.messages[start:] if tp == topic]

    def wait(self, predicate, timeout, what):
        """Waits until predicate(messages) is true; returns its value."""
        with self._cond:
            value = self._cond.wait_for(lambda: predicate(self.messages), timeout)
            if not value:
                tail = [(tp, p[:80]) for _, tp, p in self.messages[-5:]]
                raise TimeoutError(f"{self.name}: no {what} within {timeout}s; "
                                   f"{len(self.messages)} messages, last {tail}")
            return value

    def wait_until(self, predicate, timeout):
        """Waits until predicate() (called under the lock, woken by every message) is
        true; returns its last value."""
        with self._cond:
            return self._cond.wait_for(predicate, timeout)

    def wait_message(self, timeout):
        """Waits for the next message, at most timeout s."""
        with self._cond:
            self._cond.wait(timeout)

    def wait_text(self, topic, text, timeout, start=0):
        def seen(msgs):
            return any(tp == topic and p == text for _, tp, p in msgs[start:])
        self.wait(seen, timeout, f"{text!r} on {topic}")

    def publish(self, topic, text, qos, retain=False):
        info = self._client.publish(topic, text, qos=qos, retain=retain)
        if qos > 0:
            info.wait_for_publish(WAIT_S)
            check(info.is_published(), f"{self.name}: publish on {topic} not acknowledged")
        return info

    def close(self):
        self._client.loop_stop()
        self._client.disconnect()


class Pki:
    """A test CA with a server certificate for each (name, IP address) in servers and a
    client certificate for each name in clients; with impostor, a second CA
    ("impostor-ca") with a certificate "impostor" for the first server's address."""

    def __init__(self, folder, group, servers, clients, impostor=False):
        self.dir = folder
        folder.mkdir()
        self._ca("ca")
        for name, addr in servers:
            self._leaf(name, "ca", f"subjectAltName=IP:{addr}")
        if impostor:
            self._ca("impostor-ca")
            self._leaf("impostor", "impostor-ca", f"subjectAltName=IP:{servers[0][1]}")
        for name in clients:
            self._leaf(name, "ca", "extendedKeyUsage=clientAuth")
        if group is not None:
            # As on a station: the broker reads the bridge's key as user mosquitto.
            os.chown(folder, 0, group)
            os.chmod(folder, 0o750)
            for path in folder.iterdir():
                os.chown(path, 0, group)
                os.chmod(path, 0o640)

    def _key(self, name):
        run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
             "ec_paramgen_curve:prime256v1", "-out", self.key(name)])

    def _ca(self, name):
        self._key(name)
        run(["openssl", "req", "-x509", "-new", "-key", self.key(name), "-days", "2",
             "-subj", f"/CN=test {name}", "-out", self.cert(name)])

    def _leaf(self, name, ca, extension):
        self._key(name)
        csr = self.dir / f"{name}.csr"
        ext = self.dir / f"{name}.ext"
        ext.write_text(extension + "\n")
        run(["openssl", "req", "-new", "-key", self.key(name), "-subj", f"/CN={name}",
             "-out", csr])
        run(["openssl", "x509", "-req", "-in", csr, "-CA", self.cert(ca), "-CAkey",
             self.key(ca), "-CAcreateserial", "-days", "2", "-extfile", ext,
             "-out", self.cert(name)])
        csr.unlink()
        ext.unlink()

    def key(self, name):
        return self.dir / f"{name}.key"

    def cert(self, name):
        return self.dir / f"{name}.crt"

    def client_tls(self, name):
        """paho's TLS settings for the client certificate of name."""
        return {"ca": self.cert("ca"), "cert": self.cert(name), "key": self.key(name)}


def render(template, values, enable=(), extra=()):
    """The template with its placeholders replaced and the given commented-out lines
    enabled; fails when a line to enable is not in it exactly once."""
    lines = template.splitlines()
    for line in enable:
        check(lines.count("#" + line) == 1,
              f"template has not exactly one commented-out line {line!r}")
        lines[lines.index("#" + line)] = line
    text = "\n".join(lines + list(extra)) + "\n"
    for name, value in values.items():
        text = text.replace(f"@{name}@", str(value))
    left = re.findall(r"@[A-Z_]+@", "\n".join(
        line for line in text.splitlines() if not line.startswith("#")))
    check(not left, f"placeholders left in the rendered configuration: {left}")
    return text


CLIENT_CERT_LINES = ("bridge_certfile @CLIENT_CERT@", "bridge_keyfile @CLIENT_KEY@")


def write_station_conf(path, conf_dir, station_conf, group, values, enable=(), extra=(),
                       extra_conf=""):
    """Renders the bridge template for one station into path (mode 0640, group `group`
    when given) with conf_dir holding a link to the station's own configuration and a
    test-only file (every log line; user root when the broker cannot drop to mosquitto)
    with extra_conf after it. values: the placeholders but STATION_CONF_DIR; the client
    certificate lines are enabled."""
    conf_dir.mkdir()
    (conf_dir / "station.conf").symlink_to(station_conf)
    (conf_dir / "zz-test.conf").write_text(
        "log_type all\n" + ("" if group is not None else "user root\n") + extra_conf)
    text = render(TEMPLATE.read_text(), dict(values, STATION_CONF_DIR=conf_dir),
                  enable=CLIENT_CERT_LINES + tuple(enable), extra=extra)
    path.touch(0o640)
    if group is not None:
        os.chown(path, 0, group)
        os.chown(conf_dir, 0, group)
        os.chmod(conf_dir, 0o750)
    path.write_text(text)
    return path


def central_conf(work, pki, listeners, passwords, acl, store):
    """The central broker's configuration: TLS listeners [(port, addr, cert name)] with
    client certificates required, the password file of passwords {user: password}, the
    ACL text, persistence in store (an observer's session and what is queued for it
    survive a restart). Returns its path."""
    pwfile = work / "central.passwd"
    # mosquitto_passwd -U hashes a file of user:password lines: no password on a command line.
    fd = os.open(pwfile, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.writelines(f"{u}:{p}\n" for u, p in passwords.items())
    run(["mosquitto_passwd", "-U", pwfile])
    acl_path = work / "central.acl"
    acl_path.write_text(acl)
    store.mkdir()
    listener = ("listener {port} {addr}\ncafile {ca}\ncertfile {cert}\nkeyfile {key}\n"
                "require_certificate true\ntls_version tlsv1.2\n")
    conf = work / "central.conf"
    conf.write_text(
        "user root\nper_listener_settings false\nallow_anonymous false\n"
        f"password_file {pwfile}\nacl_file {acl_path}\n"
        f"persistence true\npersistence_location {store}/\nmax_queued_messages 0\n"
        "log_dest stdout\nlog_type all\n"
        + "".join(listener.format(port=port, addr=addr, ca=pki.cert("ca"),
                                  cert=pki.cert(name), key=pki.key(name))
                  for port, addr, name in listeners))
    return conf
