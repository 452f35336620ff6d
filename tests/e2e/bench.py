"""End-to-end bench: runs the station's real programs in private namespaces.

A test script calls enter_namespace() first. It re-executes the script under
`unshare --mount --net` (with --map-root-user when not root), brings up a private
loopback and mounts a temporary directory on /opt/tevra/configs, so the real
machine's /opt/tevra and its network are never touched. Processes are started
through Bench, which logs their output to files, waits on events with deadlines
and stops every process it started by its pid. Bench.start_broker() runs an anonymous
test broker, or with logins=True the shipped configuration (logins and ACL) with fresh
credential files for every program in /opt/tevra/mqtt.

wait_for() is the one polling wait of the test scripts (the vcan, ECU and engine benches
import it from here too). What it polls gives no notice a script could block on: the log
file another process writes, a port or socket that is not up yet, a file on disk. MQTT
messages come with notice, and MessageLog waits on them without polling.
"""

import grp
import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

CONFIG_DIR = Path("/opt/tevra/configs")
SOURCE_DIR = Path(__file__).resolve().parents[2]
# The programs' credential files (<program>.cred: "<user>:<password>") and the broker
# users of the station: the shipped ACL names them.
LOGIN_DIR = Path("/opt/tevra/mqtt")
STATION_USERS = ("app", "ui", "fota", "recorder")
SHIPPED_BROKER_CONF = SOURCE_DIR / "deploy" / "mosquitto.conf"
SHIPPED_ACL = SOURCE_DIR / "deploy" / "mosquitto.acl"
# Test-only rules after the shipped ones: the simulated update service's control topics,
# and the tests' own observer, which reads and commands everything.
TESTER = "tester"
TEST_ACL = """
# --- test only ---
user fota
topic read sim/fota/scenario
topic write sim/fota/state

user tester
topic readwrite dt/#
topic readwrite sim/#
"""
_NS_MARK = "STATION_E2E_IN_NS"


def wait_for(predicate, timeout, what, interval=0.02, detail=None):
    """Calls predicate() until it returns a true value, and returns that value.

    Sleeps `interval` s between calls. After `timeout` s raises TimeoutError naming
    `what`, followed by detail() (e.g. a log's tail) when given."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"no {what} within {timeout}s" +
                               (f"; {detail()}" if detail is not None else ""))
        # The pacing of the poll itself: the predicate's source cannot wake us.
        time.sleep(interval)


def check_quiet(predicate, window, what, interval=0.02, detail=None):
    """Fails as soon as predicate() is true; returns once `window` s passed without it.

    For a window in which something must not happen: a failure ends it at once."""
    try:
        value = wait_for(predicate, window, what, interval)
    except TimeoutError:
        return
    raise AssertionError(f"{what} within {window}s: {value!r}" +
                         (f"; {detail()}" if detail is not None else ""))


def enter_namespace():
    """Re-executes the running script in private mount and network namespaces."""
    if os.environ.get(_NS_MARK) == "1":
        _prepare_namespace()
        return
    cmd = ["unshare", "--mount", "--net", "--fork", "--kill-child"]
    if os.geteuid() != 0:
        cmd.append("--map-root-user")
    env = dict(os.environ)
    env[_NS_MARK] = "1"
    rc = subprocess.call(cmd + [sys.executable] + sys.argv, env=env)
    sys.exit(rc)


def _run(cmd):
    res = subprocess.run(cmd, capture_output=True, text=True)
    if res.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed: {res.stderr.strip()}")


def _prepare_namespace():
    _run(["ip", "link", "set", "lo", "up"])
    _run(["mount", "--make-rprivate", "/"])
    # A private tmpfs over /opt holds the station's fixed configuration folder.
    _run(["mount", "-t", "tmpfs", "tmpfs", "/opt"])
    CONFIG_DIR.mkdir(parents=True, exist_ok=True)
    (CONFIG_DIR / "default_config").mkdir(exist_ok=True)


def build_dir():
    """The build tree the test runs from (argument 1 of every e2e script)."""
    if len(sys.argv) < 2:
        raise SystemExit("usage: <test script> <build dir>")
    return Path(sys.argv[1]).resolve()


def install_shipped_configs():
    """Copies the shipped configs/ of the source tree into /opt/tevra/configs."""
    src = SOURCE_DIR / "configs"
    for path in src.rglob("*"):
        if path.is_file():
            dest = CONFIG_DIR / path.relative_to(src)
            dest.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(path, dest)


def empty_configs():
    """Empties /opt/tevra/configs but for an empty default_config folder."""
    for path in CONFIG_DIR.glob("*"):
        if path.is_dir():
            shutil.rmtree(path)
        else:
            path.unlink()
    (CONFIG_DIR / "default_config").mkdir(exist_ok=True)


def write_broker_logins(folder, users=STATION_USERS + (TESTER,), cred_dir=LOGIN_DIR):
    """Gives each user a random password: its credential file in cred_dir (mode 0600; none
    when cred_dir is None) and the broker's password file folder/mosquitto.passwd (hashed
    by mosquitto_passwd -U, so no password is on a command line). Returns {user: password}."""
    logins = {u: secrets.token_urlsafe(24) for u in users}
    if cred_dir is not None:
        Path(cred_dir).mkdir(parents=True, exist_ok=True)
    for user, password in logins.items() if cred_dir is not None else ():
        path = Path(cred_dir) / f"{user}.cred"
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(f"{user}:{password}\n")
    pwfile = Path(folder) / "mosquitto.passwd"
    fd = os.open(pwfile, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.writelines(f"{u}:{p}\n" for u, p in logins.items())
    _run(["mosquitto_passwd", "-U", str(pwfile)])
    _broker_readable(pwfile)
    return logins


def _broker_readable(path):
    """A broker started as root reads its password and ACL files as user mosquitto: they
    are the group's to read, and the folders above them may be passed through (not
    listed)."""
    try:
        os.chown(path, -1, grp.getgrnam("mosquitto").gr_gid)
    except (KeyError, PermissionError):
        return  # no such group here, or not ours to give: the broker keeps our own user
    os.chmod(path, 0o640)
    folder = Path(path).parent
    os.chmod(folder, os.stat(folder).st_mode & 0o777 | 0o011)


def secure_broker_conf(folder, extra_acl=""):
    """The shipped broker configuration with its password and ACL files in folder (the
    shipped ACL followed by TEST_ACL and extra_acl); write_broker_logins() makes the
    password file."""
    folder = Path(folder)
    acl = folder / "mosquitto.acl"
    acl.write_text(SHIPPED_ACL.read_text() + TEST_ACL + extra_acl)
    _broker_readable(acl)
    text = SHIPPED_BROKER_CONF.read_text()
    for name in ("mosquitto.passwd", "mosquitto.acl"):
        check(f"/etc/tevra/{name}" in text, f"{SHIPPED_BROKER_CONF} names no /etc/tevra/{name}")
        text = text.replace(f"/etc/tevra/{name}", str(folder / name))
    conf = folder / "mosquitto.conf"
    conf.write_text(text)
    return conf


class Proc:
    """A started process with its combined output in a log file."""

    def __init__(self, name, argv, env=None, cwd=None, logdir=None, pipe_input=False):
        self.name = name
        self.log_path = Path(logdir) / f"{name}.log"
        self._log = open(self.log_path, "wb")
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.popen = subprocess.Popen(argv, stdout=self._log, stderr=subprocess.STDOUT,
                                      stdin=subprocess.PIPE if pipe_input else None,
                                      env=full_env, cwd=cwd, start_new_session=True)
        self.pid = self.popen.pid

    def output(self):
        return self.log_path.read_text(errors="replace")

    def wait_log(self, pattern, timeout, start=0):
        """Waits until pattern (regex) appears in the output after offset start.

        Returns the match; raises TimeoutError with the output tail otherwise."""
        rx = re.compile(pattern)
        return wait_for(lambda: rx.search(self.output(), start), timeout,
                        f"/{pattern}/ in the output of {self.name}", detail=self._tail)

    def wait_count(self, pattern, n, timeout, start=0, since=None, interval=0.02):
        """Waits until pattern (regex) has appeared n times after offset start.

        Returns [(before, seen)] for the 1st to the nth appearance: a time at which that
        line was not written yet and a time at which it was, so the moment it was
        written lies between the two however late this process got to look. `since` is
        a time at which nothing after offset start was written yet (default: now)."""
        rx = re.compile(pattern)
        before = [time.monotonic() if since is None else since] * n
        seen = [None] * n

        def counted():
            looked = time.monotonic()
            got = len(rx.findall(self.output(), start))
            now = time.monotonic()
            for k in range(n):
                if k >= got:
                    before[k] = looked
                elif seen[k] is None:
                    seen[k] = now
            return got >= n

        wait_for(counted, timeout, f"{n} times /{pattern}/ in the output of {self.name}",
                 interval, lambda: f"seen {self.count(pattern, start)} times; {self._tail()}")
        return list(zip(before, seen))

    def _tail(self):
        return f"output tail:\n{self.output()[-3000:]}"

    def count(self, pattern, start=0):
        return len(re.compile(pattern).findall(self.output(), start))

    def running(self):
        return self.popen.poll() is None

    def end(self, sig=signal.SIGTERM, timeout=5):
        """Signals the process and waits for its end; SIGKILL after timeout seconds."""
        if self.popen.poll() is None:
            os.kill(self.pid, sig)
            try:
                self.popen.wait(timeout)
            except subprocess.TimeoutExpired:
                os.kill(self.pid, signal.SIGKILL)
                self.popen.wait()

    def stop(self, sig=signal.SIGTERM, timeout=5):
        self.end(sig, timeout)
        if self.popen.stdin is not None:
            self.popen.stdin.close()
        self._log.close()


class StampedProc(Proc):
    """A started process whose output comes through a pipe: a thread blocked on it keeps
    each line with the monotonic time it was read (the program flushes its lines, so that
    is within a scheduling delay of their writing) and copies it to the log file."""

    def __init__(self, name, argv, env=None, cwd=None, logdir=None):
        self.name = name
        self.log_path = Path(logdir) / f"{name}.log"
        self._log = open(self.log_path, "wb")
        self._lock = threading.Condition()
        self.lines = []  # (monotonic time, line without its newline)
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.popen = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                      env=full_env, cwd=cwd, start_new_session=True)
        self.pid = self.popen.pid
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.popen.stdout:
            t = time.monotonic()
            self._log.write(raw)
            self._log.flush()
            with self._lock:
                self.lines.append((t, raw.rstrip(b"\n").decode(errors="replace")))
                self._lock.notify_all()

    def wait_line(self, predicate, timeout, start=0, what="line"):
        """Waits for a line (index >= start) with predicate(line) true; returns
        (index, time, line)."""
        deadline = time.monotonic() + timeout
        with self._lock:
            i = start
            while True:
                while i < len(self.lines):
                    if predicate(self.lines[i][1]):
                        return i, self.lines[i][0], self.lines[i][1]
                    i += 1
                left = deadline - time.monotonic()
                if left <= 0 or (self.popen.poll() is not None and not self._reader.is_alive()):
                    raise TimeoutError(f"no {what} in the output of {self.name} within "
                                       f"{timeout}s; {self._tail()}")
                self._lock.wait(min(left, 1.0))

    def stamped(self, start=0):
        with self._lock:
            return list(self.lines[start:])

    def stop(self, sig=signal.SIGTERM, timeout=5):
        self.end(sig, timeout)
        self._reader.join(timeout)
        if not self._reader.is_alive():
            self.popen.stdout.close()
            self._log.close()


class MessageLog:
    """Records every message on the subscribed topics, with arrival times.

    Connected means subscribed: the broker has acknowledged the subscription (SUBACK),
    so every message published after wait_connected() returns is recorded."""

    _count = 0  # observers made by this process, for unique client ids

    def __init__(self, topics, login=None, qos=1):
        """login: (user name, password), or None to connect without a user name; qos: of
        the subscription."""
        import paho.mqtt.client as mqtt
        # Everything the callbacks touch exists before the network loop starts: a fast
        # CONNACK runs _on_connect on the loop's thread at once.
        self._lock = threading.Condition()
        self.messages = []  # (monotonic time, topic, payload bytes, retained)
        self._topics = list(topics)
        self._qos = qos
        self._subscribed = threading.Event()
        self._sub_mid = None
        self._refused = None
        MessageLog._count += 1
        self._client = mqtt.Client(
            client_id=f"e2e-observer-{os.getpid()}-{MessageLog._count}")
        self._client.on_connect = self._on_connect
        self._client.on_subscribe = self._on_subscribe
        self._client.on_message = self._on_message
        if login is not None:
            self._client.username_pw_set(*login)
        self._client.connect_async("127.0.0.1", 1883, keepalive=20)
        self._client.loop_start()

    def _on_connect(self, client, userdata, flags, rc):
        # Runs on the loop's thread, as _on_subscribe does: the SUBACK of this
        # subscription cannot be handled before the mid is stored.
        if rc == 0:
            _, self._sub_mid = client.subscribe([(t, self._qos) for t in self._topics])
        else:
            self._refused = rc

    def _on_subscribe(self, client, userdata, mid, granted_qos):
        if mid != self._sub_mid:
            return
        if any(q not in (0, 1, 2) for q in granted_qos):
            self._refused = f"subscription refused: granted {list(granted_qos)}"
            return
        self._subscribed.set()

    def _on_message(self, client, userdata, msg):
        with self._lock:
            self.messages.append((time.monotonic(), msg.topic, bytes(msg.payload),
                                  bool(msg.retain)))
            self._lock.notify_all()

    def refused(self):
        """The broker's CONNACK code when it refused the connection, else None."""
        return self._refused

    def wait_connected(self, timeout=20):
        """Waits until the broker has acknowledged the subscription."""
        if not self._subscribed.wait(timeout):
            detail = f" ({self._refused})" if self._refused is not None else ""
            raise TimeoutError(f"observer could not connect to the broker and subscribe "
                               f"to {self._topics} within {timeout}s{detail}")

    def publish(self, topic, payload, qos=0, retain=False, timeout=20):
        info = self._client.publish(topic, payload, qos=qos, retain=retain)
        info.wait_for_publish(timeout)
        if not info.is_published():
            raise TimeoutError(f"publish on {topic} not sent within {timeout}s (rc {info.rc})")

    def texts(self, topic=None):
        with self._lock:
            return [p.decode(errors="replace") for _, t, p, _ in self.messages
                    if topic is None or t == topic]

    def wait_for(self, predicate, timeout, start=0, what="message"):
        """Waits for a message (index >= start) with predicate(text) true.

        Returns (index, time, text)."""
        deadline = time.monotonic() + timeout
        with self._lock:
            i = start
            while True:
                while i < len(self.messages):
                    t, _, p, _ = self.messages[i]
                    text = p.decode(errors="replace")
                    if predicate(text):
                        return i, t, text
                    i += 1
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no {what} within {timeout}s; got: "
                                       f"{[m[2][:120] for m in self.messages[start:]][-20:]}")
                self._lock.wait(left)

    def check_none(self, predicate, window, start=0, what="message"):
        """Fails as soon as a message (index >= start) with predicate(text) true is
        recorded; returns once `window` s passed without one."""
        try:
            i, _, text = self.wait_for(predicate, window, start, what)
        except TimeoutError:
            return
        raise AssertionError(f"{what} within {window}s (message {i}): {text[:200]!r}")

    def wait_status(self, word, timeout, start=0):
        return self.wait_for(lambda s: status_word(s) == word, timeout, start, what=word)

    def close(self):
        self._client.loop_stop()
        self._client.disconnect()


def status_word(text):
    """The status word of a status message of the daemon, or None."""
    try:
        obj = json.loads(text)
        return obj["DATA"]["msg"]
    except (ValueError, KeyError, TypeError):
        return None


class Bench:
    """Starts and stops the processes of one end-to-end test."""

    def __init__(self):
        self.build = build_dir()
        self.work = Path(tempfile.mkdtemp(prefix="station-e2e-"))
        self.procs = []
        self.observers = []
        self.broker = None
        self.logins = None  # {user: password} of a broker with logins
        self.vcan = None
        self.vcan_env = {}
        self.can_log = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def start(self, name, argv, env=None, cwd=None, pipe_input=False):
        proc = Proc(name, [str(a) for a in argv], env=env, cwd=cwd, logdir=self.work,
                    pipe_input=pipe_input)
        self.procs.append(proc)
        return proc

    def start_stamped(self, name, argv, env=None, cwd=None):
        """Like start(), with every output line also kept with the time it was read."""
        proc = StampedProc(name, [str(a) for a in argv], env=env, cwd=cwd, logdir=self.work)
        self.procs.append(proc)
        return proc

    def start_broker(self, logins=False):
        """Starts a broker on 127.0.0.1:1883: anonymous by default; with logins, the
        shipped configuration (logins and ACL) with fresh credential files for every
        program and for the tests' observers."""
        if logins:
            conf = secure_broker_conf(self.work)
            self.logins = write_broker_logins(self.work)
        else:
            conf = self.work / "mosquitto.conf"
            conf.write_text("listener 1883 127.0.0.1\nallow_anonymous true\n"
                            "persistence false\nset_tcp_nodelay true\n")
        self.broker = self.start("mosquitto", ["mosquitto", "-c", conf])
        wait_port(1883, 20, self.broker)
        return self.broker

    def stop_broker(self):
        if self.broker is not None:
            self.broker.stop()
            self.broker = None

    def sanitizer_env(self):
        """ASAN_OPTIONS that let a sanitized program run with a preload library."""
        opts = os.environ.get("ASAN_OPTIONS", "")
        if "verify_asan_link_order" not in opts:
            opts = (opts + ":" if opts else "") + "verify_asan_link_order=0"
        return {"ASAN_OPTIONS": opts}

    def preload_env(self, preload, env=None):
        full_env = self.sanitizer_env()
        full_env.update(env or {})
        if preload:
            full_env["LD_PRELOAD"] = ":".join(str(p) for p in preload)
        return full_env

    def start_app(self, preload=(), env=None, name="app"):
        """Starts the daemon; on the virtual bus when start_vcan() ran before."""
        preload = list(preload)
        full_env = dict(env or {})
        if self.vcan_env:
            preload.insert(0, self.vcan_preload())
            full_env.update(self.vcan_env)
        return self.start(name, [self.build / "app" / "app"],
                          env=self.preload_env(preload, full_env))

    def vcan_preload(self):
        return self.build / "sim" / "vcan" / "libvcan_preload.so"

    def start_vcan(self, log=True):
        """Starts the virtual CAN bus; later programs started here run on it."""
        sock = self.work / "vcan.sock"
        argv = [self.build / "sim" / "vcan" / "vcan_bus", "--socket", sock]
        if log:
            self.can_log = self.work / "can0.log"
            argv += ["--log", self.can_log]
        self.vcan = self.start("vcan_bus", argv)
        wait_for(lambda: sock.exists() or not self.vcan.running(), 20, "virtual bus socket")
        check(sock.exists(), f"virtual bus did not start:\n{self.vcan.output()}")
        self.vcan_env = {"VCAN_SOCKET": str(sock)}
        return self.vcan

    def start_ecu(self, scenario, extra_args=(), name="sim_ecu"):
        """Starts the simulated ECU on the virtual bus with a scenario file."""
        if not self.vcan_env:
            self.start_vcan()
        argv = [self.build / "sim" / "ecu" / "sim_ecu", "--scenario", scenario]
        argv += list(extra_args)
        return self.start(name, argv, env=self.preload_env([self.vcan_preload()],
                                                           self.vcan_env))

    def can_frames(self):
        """Lines of the bus log written so far."""
        if self.can_log is None or not self.can_log.exists():
            return []
        return self.can_log.read_text().splitlines()

    def login(self, user):
        """(user, password) of a user of this bench's broker; None without logins."""
        return (user, self.logins[user]) if self.logins else None

    def observe(self, topics=("dt/app_to_ui/resp",), user=TESTER, qos=1):
        obs = MessageLog(list(topics), self.login(user), qos)
        obs.wait_connected()
        self.observers.append(obs)
        return obs

    def close(self):
        for obs in self.observers:
            try:
                obs.close()
            except Exception:  # the broker may already be gone
                pass
        for proc in reversed(self.procs):
            proc.stop()
        reports = [p.name for p in self.procs if sanitizer_report(p.output())]
        if os.environ.get("STATION_E2E_KEEP") != "1":
            shutil.rmtree(self.work, ignore_errors=True)
        if reports:
            raise AssertionError(f"sanitizer report in the output of {reports}")


def sanitizer_report(text):
    return ("ERROR: AddressSanitizer" in text or "runtime error:" in text
            or "ERROR: LeakSanitizer" in text or "WARNING: ThreadSanitizer" in text)


def logs_with_sanitizer_report(folder):
    """The names of the *.log files in folder that hold a sanitizer's report."""
    return [p.name for p in folder.glob("*.log")
            if sanitizer_report(p.read_text(errors="replace"))]


def wait_port(port, timeout, proc=None):
    """Waits until something accepts connections on 127.0.0.1:port; with proc, fails
    at once when that process has ended instead."""
    def listening():
        if proc is not None and not proc.running():
            return "ended"
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return "up"
        except OSError:
            return None

    state = wait_for(listening, timeout, f"listener on 127.0.0.1:{port}", interval=0.05)
    check(state == "up", f"{proc and proc.name} ended before listening on {port}:\n"
                         f"{proc and proc.output()[-2000:]}")


# The daemon logs a failure that repeats once in full, then as summary lines that carry
# the count of the occurrences they stand for, and its end with the count of the whole run.
REPEAT_SUMMARY = re.compile(r" \(repeated (\d+) times in \d+ s, \d+ in all\)$")
REPEAT_ENDED = re.compile(r" ended after (\d+) times in ")


def repeat_times(line):
    """Occurrences one logged line stands for: a summary its count, any other line 1."""
    m = REPEAT_SUMMARY.search(line)
    return int(m.group(1)) if m else 1


def repeat_count(text, pattern):
    """How often a failure logged through the daemon's repeat log happened in text: its
    lines matching pattern (a regex) that are first lines or summaries, and the
    occurrences that only the end line of a run counts (when it matches too)."""
    total = run = 0
    for line in text.splitlines():
        if not re.search(pattern, line):
            continue
        ended = REPEAT_ENDED.search(line)
        if ended:
            total += max(int(ended.group(1)) - run, 0)
            run = 0
            continue
        n = repeat_times(line)
        run = run + n if REPEAT_SUMMARY.search(line) else n
        total += n
    return total


def check(cond, message):
    """Fails the test with message unless cond holds."""
    if not cond:
        raise AssertionError(message)


def run_tests(tests):
    """Runs each test function in turn with a fresh configuration folder.

    A test name given after the build dir runs only that test. Exits 1 if any failed."""
    only = sys.argv[2:]
    failed = []
    for test in tests:
        if only and test.__name__ not in only:
            continue
        empty_configs()
        started = time.monotonic()
        try:
            test()
        except Exception as exc:  # report every failing test, then fail the run
            failed.append(test.__name__)
            print(f"FAIL {test.__name__}: {exc}", flush=True)
            import traceback
            traceback.print_exc()
        else:
            print(f"PASS {test.__name__} ({time.monotonic() - started:.1f}s)", flush=True)
    sys.exit(1 if failed else 0)
