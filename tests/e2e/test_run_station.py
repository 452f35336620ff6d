"""End-to-end: the station as the README's run command brings it up on a machine without
a display.

`bash scripts/run-station.sh` runs with STATION_BUILD = the build directory, no DISPLAY and
its VNC password folder in the test's temporary folder: the broker, the virtual bus, the
simulated ECU, the relay chips, the update service, `app`, and `ui` on an X server with
VNC (Xvnc). The VNC server must take only clients that know the password (a client without
it or with a wrong one is refused), listen on 127.0.0.1 only, and survive a client that
sends its encodings before any pixel format; the X server must take only clients with its
cookie. Once the home page is up (the ECU found, its information and supported PIDs read,
the boot overlay closed, the indicator green), a screenshot is taken over VNC and saved as
<build>/tests/e2e/screenshots/station_vnc.png; a click sent over VNC then opens the live
page, and a second screenshot (station_vnc_live.png) is taken once live values stream in.
Last, SIGINT goes to the script, as Ctrl-C would, and every process it started must be
gone. A front end killed from outside is started again (and with its X server when that is
killed), the home page comes back and the other programs keep running, at most 5 times a
minute; any other program that ends ends the station. Argument 1: the build directory.
"""

import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench  # noqa: E402
import vnc  # noqa: E402
from bench import check  # noqa: E402

SCRIPT = bench.SOURCE_DIR / "scripts" / "run-station.sh"
SCENARIO = bench.SOURCE_DIR / "sim" / "ecu" / "scenarios" / "station.json"
VNC_PORT = 5900
SIZE = (1024, 600)
RUNNING = r"station: Ctrl-C stops all of it"
RUN_DIR = r"station: logs of this run: (\S+)"
OVERLAY_CLOSED = r"\[Main\] Boot overlay closed on '(\w*)'"
ECU_STATUS = r'\[MQTT\] ECU message received: .*"msg": ?"ECU"'
LIVE_UPDATED = r"\[DynamicLivePage\] Live data updated from broker"
LIVE_REQUESTED = r"\[DynamicLivePage\] Sent live data request"
# Where the front end draws what the checks look at, on its 1024 x 600 screen.
LIVE_ROW = (69, 145)                 # centre of the sidebar's second row (live data)
HOME_ROW_EDGE = (28, 30, 42, 90)     # left edge of the sidebar's first row, beside its icon
INDICATOR = (30, 428, 110, 442)      # inside the ECU indicator under the sidebar
FOTA_CMD, FOTA_RESP = "dt/ui_to_fota/cmd", "dt/fota_to_ui/resp"
# Names of the programs the script starts on the simulated bench (sim_fota when built).
PROGRAMS = ["mosquitto", "vcan_bus", "sim_ecu", "app", "Xvnc", "ui"]
RESTARTING = r"station: ui ended \(killed by SIGKILL\), restarting in 2 s$"
UI_RESTARTED = r"station: ui restarted \(pid (\d+)\)"
SCREEN_RESTARTED = r"station: Xvnc restarted on display :(\d+) \(pid (\d+)\)"


class StationRun:
    """scripts/run-station.sh as a newcomer starts it in a terminal without a display."""

    def __init__(self, build, logdir):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        env["STATION_BUILD"] = str(build)
        # The VNC password goes to the test's folder, not to the machine's /var/lib.
        self.vnc_dir = Path(logdir) / "vnc"
        env["STATION_VNC_DIR"] = str(self.vnc_dir)
        self.log_path = Path(logdir) / "run-station.log"
        self._log = open(self.log_path, "wb")
        # Its own process group, as a terminal's foreground job has.
        self.popen = subprocess.Popen(["bash", str(SCRIPT)], stdout=self._log,
                                      stderr=subprocess.STDOUT, env=env,
                                      cwd=bench.SOURCE_DIR, start_new_session=True)
        self.pid = self.popen.pid
        self.run_dir = None

    def output(self):
        return self.log_path.read_text(errors="replace")

    def wait_line(self, pattern, timeout):
        rx = re.compile(pattern, re.M)

        def seen():
            m = rx.search(self.output())
            return m or (self.popen.poll() is not None and "ended")

        m = bench.wait_for(seen, timeout, f"/{pattern}/ in the script's output",
                           interval=0.05, detail=lambda: self.output()[-3000:])
        check(m != "ended", f"run-station.sh ended (status {self.popen.returncode}):\n"
                            f"{self.output()[-3000:]}")
        return m

    def wait_up(self, timeout):
        """Waits until the script has started everything; returns its run folder."""
        self.wait_line(RUNNING, timeout)
        self.run_dir = Path(re.search(RUN_DIR, self.output()).group(1))
        return self.run_dir

    def vnc_password(self):
        """The password the script made (or found) for its VNC server."""
        return (self.vnc_dir / "vnc.password").read_text().strip()

    def log(self, name):
        path = self.run_dir / f"{name}.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def wait_log(self, name, pattern, timeout, start=0, count=1):
        """Waits until pattern appeared count times in run_dir/<name>.log after offset
        start; returns the last of those matches."""
        rx = re.compile(pattern)

        def seen():
            if self.popen.poll() is not None:
                return "ended"
            found = list(rx.finditer(self.log(name), start))
            return found[count - 1] if len(found) >= count else None

        m = bench.wait_for(seen, timeout, f"{count} x /{pattern}/ in {name}.log",
                           detail=lambda: f"{name}.log tail:\n{self.log(name)[-2500:]}")
        check(m != "ended", f"run-station.sh ended:\n{self.output()[-3000:]}")
        return m

    def processes(self):
        """Every process of the station: the script and all its descendants."""
        return descendants(self.pid) | {self.pid}

    def interrupt(self, timeout):
        """SIGINT to the script alone; returns its exit status."""
        os.kill(self.pid, signal.SIGINT)
        try:
            return self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"run-station.sh still running {timeout}s after SIGINT:\n"
                                 f"{self.output()[-3000:]}")

    def close(self, pids):
        """After a failure: the script's own stop, then SIGKILL of what is left of pids."""
        if self.popen.poll() is None:
            os.kill(self.pid, signal.SIGINT)
            try:
                self.popen.wait(30)
            except subprocess.TimeoutExpired:
                pass
        for pid in pids:
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
        if self.popen.poll() is None:
            self.popen.wait()
        self._log.close()


def pid_in(output, pattern):
    """The pid the script printed on its line matching pattern ("daemon +app")."""
    m = re.search(pattern + r".*\(pid (\d+)\)", output)
    check(m is not None, f"no /{pattern}/ with a pid in the script's output:\n{output}")
    return int(m.group(1))


def proc_stat(pid):
    """(state, ppid, name) of a process, or None when it is gone."""
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    name = text[text.index("(") + 1:text.rindex(")")]
    fields = text[text.rindex(")") + 2:].split()
    return fields[0], int(fields[1]), name


def alive(pid):
    """Running or stopped; a zombie waiting to be reaped counts as gone."""
    st = proc_stat(pid)
    return st is not None and st[0] != "Z"


def descendants(root):
    children = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            st = proc_stat(int(entry.name))
            if st is not None:
                children.setdefault(st[1], []).append(int(entry.name))
    out, queue = set(), [root]
    while queue:
        for c in children.get(queue.pop(), []):
            if c not in out:
                out.add(c)
                queue.append(c)
    return out


def listeners(port):
    """Local addresses (hex, as /proc/net shows them) of the TCP sockets listening on port."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in Path(table).read_text().splitlines()[1:]:
            local, state = line.split()[1], line.split()[3]
            addr, hexport = local.split(":")
            if state == "0A" and int(hexport, 16) == port:
                found.append(addr)
    return found


IPV4_LOOPBACK = "0100007F"  # 127.0.0.1 as /proc/net/tcp shows it


def x11_setup(display, cookie=None, timeout=10):
    """Opens a connection to X display :display (its abstract socket, in this network
    namespace) and returns the first byte of the server's answer to the connection set-up:
    1 admitted, 0 refused (2: more authentication wanted). cookie: the 16 bytes of an MIT-MAGIC-COOKIE-1, or None for a
    client without one."""
    name, data = (b"MIT-MAGIC-COOKIE-1", cookie) if cookie is not None else (b"", b"")

    def padded(b):
        return b + b"\0" * (-len(b) % 4)

    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(f"\0/tmp/.X11-unix/X{display}")
        s.sendall(struct.pack("<cxHHHHxx", b"l", 11, 0, len(name), len(data)) +
                  padded(name) + padded(data))
        answer = s.recv(1)
        check(len(answer) == 1, f"the X server on :{display} closed without an answer")
        return answer[0]


def x_cookie(xauthority):
    """The cookie of the script's X authority file: one entry for any display."""
    raw = Path(xauthority).read_bytes()
    check(len(raw) == 44 and raw[:2] == b"\xff\xff" and raw[8:26] == b"MIT-MAGIC-COOKIE-1",
          f"X authority file {xauthority}: {raw[:26]!r}, {len(raw)} bytes")
    return raw[28:44]


def check_vnc_security(run, port):
    """The VNC server offers VNC authentication alone and refuses clients without the
    password or with a wrong one; the password files are root's alone and agree."""
    vnc.des_self_check()
    for path, mode in ((run.vnc_dir, 0o700), (run.vnc_dir / "vnc.password", 0o600),
                       (run.vnc_dir / "vnc.passwd", 0o600)):
        st = path.stat()
        check(st.st_uid == 0 and (st.st_mode & 0o777) == mode,
              f"{path}: owner {st.st_uid}, mode {oct(st.st_mode & 0o777)}, not root's {oct(mode)}")
    password = run.vnc_password()
    check(1 <= len(password) <= 8, f"a VNC password of {len(password)} characters")
    in_file = vnc.password_of_file((run.vnc_dir / "vnc.passwd").read_bytes())
    check(in_file == password, "vnc.passwd and vnc.password hold different passwords")
    check(password not in run.output(), "the script printed the VNC password")
    for path in run.run_dir.glob("*"):  # the run's folder is open to every user
        if path.is_file():
            check(password.encode() not in path.read_bytes(), f"the password is in {path}")
    wrong = "x" + password[1:] if password[0] != "x" else "y" + password[1:]
    for what, kwargs in (("no password", {"password": None, "security": vnc.SECURITY_NONE}),
                         ("a wrong password", {"password": wrong})):
        try:
            with vnc.Session(port, **kwargs) as s:
                raise AssertionError(f"VNC with {what} admitted (security types "
                                     f"{s.security_types})")
        except vnc.Refused as e:
            print(f"  VNC with {what}: refused ({e})")
    with vnc.Session(port, password) as s:
        check(s.security_types == [vnc.SECURITY_VNC],
              f"security types offered: {s.security_types}, not VNC authentication alone")
        check((s.width, s.height) == SIZE, f"a {s.width} x {s.height} screen")
    return password


def check_encodings_first(port, password):
    """A viewer that sends its encodings before any pixel format (which crashes Qt's own
    VNC server) and takes an update in the server's format."""
    with vnc.Session(port, password) as s:
        s.set_encodings([vnc.ENCODING_RAW])
        s.request_update(False, 0, 0, s.width, s.height)
        rects = s.read_update()
        check(sum(w * h for _, _, w, h, _ in rects) > 0, "no pixels after SetEncodings first")
        s.set_pixel_format()
        check(s.screenshot().size == SIZE, "no screenshot after the late pixel format")


def box_median(image, box):
    """Median colour of the pixels in box (left, top, right, bottom)."""
    region = list(image.crop(box).getdata())
    return tuple(sorted(p[c] for p in region)[len(region) // 2] for c in range(3))


def switch_green_pixels(image):
    """Pixels of the colour a switch that is on is drawn in, rgb(0, 200, 0)."""
    return sum(1 for r, g, b in image.getdata() if r < 60 and 160 < g < 235 and b < 60)


def distinct_colours(image):
    return len(image.getcolors(maxcolors=1 << 20) or [])


def home_page_faults(image):
    """What the home page screenshot lacks (empty when it is the home page with the ECU
    found and its tiles up)."""
    faults = []
    if image.size != SIZE:
        faults.append(f"size {image.size}")
    if distinct_colours(image) < 200:
        faults.append(f"only {distinct_colours(image)} colours")
    r, g, b = box_median(image, HOME_ROW_EDGE)
    if not (b > r + 40 and g > r + 40):  # the current row's cyan
        faults.append(f"home row not highlighted in cyan: {(r, g, b)}")
    r, g, b = box_median(image, INDICATOR)
    if not (g > r + 25 and g > b + 25):
        faults.append(f"ECU indicator not green: {(r, g, b)}")
    # The shipped make has eight relay tiles shown, every switch on.
    if switch_green_pixels(image) < 3000:
        faults.append(f"switches missing: {switch_green_pixels(image)} green pixels")
    return faults


def wait_home_page(port, password, png, timeout=60):
    """Takes screenshots over VNC until one shows the home page; saves the last as png."""
    last = {}

    def home_shown():
        last["faults"] = home_page_faults(vnc.screenshot(port, password, png))
        return not last["faults"]

    bench.wait_for(home_shown, timeout, "home page in the VNC screenshot", interval=0.5,
                   detail=lambda: f"{last.get('faults')}; see {png}")


def shots_dir(build):
    folder = build / "tests" / "e2e" / "screenshots"
    folder.mkdir(parents=True, exist_ok=True)
    return folder


def is_live_data(text):
    try:
        obj = json.loads(text)
    except ValueError:
        return False
    return isinstance(obj, dict) and obj.get("CMD") == 2 and isinstance(obj.get("DATA"), dict) \
        and "msg" not in obj["DATA"]


def test_station_over_vnc():
    build = bench.build_dir()
    vin = json.loads(SCENARIO.read_text())["ecus"][0]["vin"]
    with tempfile.TemporaryDirectory(prefix="station-e2e-") as work:
        run = StationRun(build, work)
        pids = set()
        obs = None
        try:
            # Set-up check and a build of the tree as configured come first.
            run_dir = run.wait_up(400)
            out = run.output()
            for shown in ("mosquitto on 127.0.0.1:1883", "the virtual bus", "station.json",
                          "daemon     app (pid", "ui on VNC at 127.0.0.1:5900",
                          f"vncviewer 127.0.0.1::{VNC_PORT}", "ssh -L 5900:127.0.0.1:5900",
                          f"made a new VNC password: {run.vnc_dir}/vnc.password",
                          f"the VNC password is in {run.vnc_dir}/vnc.password (root only)",
                          f"{run.vnc_dir}/vnc.passwd with -passwd"):
                check(shown in out, f"the script does not say {shown!r}:\n{out}")
            if (build / "sim" / "fota" / "sim_fota").exists():
                check("simulated update service" in out, f"no update service:\n{out}")
            pids = run.processes()
            # The run's broker takes only the programs' logins, made for this run: the
            # test reads and commands as the front end does.
            logins = {}
            for user in bench.STATION_USERS:
                cred = run_dir / "mqtt" / f"{user}.cred"
                check(cred.stat().st_mode & 0o077 == 0, f"{cred} readable by others")
                name, password = cred.read_text().rstrip("\n").split(":", 1)
                check(name == user, f"{cred} names {name!r}")
                logins[user] = (name, password)
            anonymous = bench.MessageLog(["dt/app_to_ui/resp"])
            try:
                bench.wait_for(lambda: anonymous.refused(), 20, "refusal of an anonymous client")
            finally:
                anonymous.close()
            obs = bench.MessageLog(["dt/app_to_ui/resp"], logins["ui"])
            obs.wait_connected()

            # Home page ready: the overlay closes on the scan's end, then the first
            # heartbeat turns the indicator green.
            word = run.wait_log("ui", OVERLAY_CLOSED, 120).group(1)
            check(word in ("GOTPID", "SAVSUC"), f"overlay closed on {word!r}, not on the scan")
            closed_at = run.log("ui").index("Boot overlay closed")
            run.wait_log("ui", ECU_STATUS, 60, start=closed_at)
            info = json.loads((bench.CONFIG_DIR / "ecu_info.json").read_text())
            check(info["ECU_INFO"]["VID"] == vin, f"ecu_info.json: {info['ECU_INFO']}")
            check(sum(info["LIVE_PIDS"].values()) > 5, f"scan result: {info['LIVE_PIDS']}")

            addrs = listeners(VNC_PORT)
            check(addrs == [IPV4_LOOPBACK],
                  f"VNC port {VNC_PORT} listens on {addrs}, not on 127.0.0.1 alone")
            password = check_vnc_security(run, VNC_PORT)
            # The X server under the VNC server: only a client with its cookie gets in.
            display = int(re.search(r"Xvnc on display :(\d+)", out).group(1))
            check(x11_setup(display) != 1, f"X display :{display} admits a client without "
                                           f"its cookie")
            cookie = x_cookie(run.run_dir / "private" / "xauthority")
            check(x11_setup(display, cookie) == 1, f"X display :{display} refuses its cookie")
            check((run.run_dir / "private").stat().st_mode & 0o077 == 0,
                  "the run's private folder is open to others")
            screen_pids = [pid_in(out, r"screen +Xvnc"), pid_in(out, r"front end +ui")]
            check_encodings_first(VNC_PORT, password)

            # The indicator is repainted just after the status is logged: take shots until
            # the picture shows it (on a new connection after the one above).
            wait_home_page(VNC_PORT, password, shots_dir(build) / "station_vnc.png")
            check(all(alive(p) for p in screen_pids), "Xvnc or ui ended after the clients")

            # A click over VNC opens the live page; values stream into its tiles.
            mark = len(run.log("ui"))
            first = len(obs.messages)
            vnc.click(VNC_PORT, password, *LIVE_ROW)
            run.wait_log("ui", LIVE_REQUESTED, 30, start=mark)
            run.wait_log("ui", LIVE_UPDATED, 60, start=mark, count=2)
            _, _, text = obs.wait_for(is_live_data, 30, start=first, what="live data")
            data = json.loads(text)["DATA"]
            # The scenario's engine speed ramps between 800 and 3000 rpm.
            check(isinstance(data.get("ENGRPM"), float) and 800 <= data["ENGRPM"] <= 3000,
                  f"engine speed: {text}")
            # The daemon requests exactly the sensors the live page shows, and the ECU
            # answers each of them.
            config = json.loads((bench.CONFIG_DIR / "config.json").read_text())
            shown = [e["name"] for e in config["live_page"]["sensors"] if e.get("show") == 1]
            check(sorted(data) == sorted(shown), f"live values {sorted(data)}, tiles {shown}")
            check(all(isinstance(v, float) for v in data.values()), f"unanswered: {text}")
            live = vnc.screenshot(VNC_PORT, password, shots_dir(build) / "station_vnc_live.png")
            check(distinct_colours(live) >= 200, "live page screenshot nearly blank")
            check(switch_green_pixels(live) < 300, "the live page screenshot shows switches")
            check(box_median(live, HOME_ROW_EDGE)[2] < box_median(live, HOME_ROW_EDGE)[0] + 20,
                  "home row still highlighted after the click on the live row")

            # The update service answers a version check as the front end sends it.
            if (build / "sim" / "fota" / "sim_fota").exists():
                fota = bench.MessageLog([FOTA_RESP], logins["ui"])
                try:
                    fota.wait_connected()
                    fota.publish(FOTA_CMD, b'{"TYP": 4, "CMD": 1, "MSG": "CHKVER"}')
                    fota.wait_for(lambda t: json.loads(t).get("cmd") == 1, 30,
                                  what="the update service's answer to CHKVER")
                finally:
                    fota.close()

            # Ctrl-C: every process the script started ends, and nothing listens any more.
            pids = run.processes()
            names = {st[2] for st in map(proc_stat, pids) if st is not None}
            wanted = PROGRAMS + (["sim_fota"] if (build / "sim" / "fota" / "sim_fota").exists()
                                 else [])
            for name in wanted:
                check(name in names, f"no {name} among the station's processes: {names}")
            obs.close()
            obs = None
            status = run.interrupt(60)
            check(status == 130, f"run-station.sh ended with {status} on SIGINT")
            bench.wait_for(lambda: not any(alive(p) for p in pids), 30,
                           "end of every process of the station",
                           detail=lambda: str([(p, proc_stat(p)) for p in pids if alive(p)]))
            check("station: stopped" in run.output(), f"no stop report:\n{run.output()}")
            for port in (1883, VNC_PORT):
                check(not listeners(port), f"port {port} still listens after the stop")
            # The session recorder logged in as itself and recorded the daemon's replies.
            recorded = (run_dir / "session.jsonl").read_text()
            check('"topic":"dt/app_to_ui/resp"' in recorded.replace(" ", ""),
                  f"the recorder recorded no reply: {recorded[:300]!r}")
            # Xvnc ended in order: it removed its display's lock file (which another X
            # server may have taken since).
            lock = Path(f"/tmp/.X{display}-lock")
            check(not lock.exists() or lock.read_text().strip() != str(screen_pids[0]),
                  f"{lock} of Xvnc left after the stop")
            reports = bench.logs_with_sanitizer_report(run_dir)
            check(not reports, f"sanitizer report in {reports}")
        except Exception:
            print(f"run-station.sh output:\n{run.output()[-4000:]}\nlogs in {run.run_dir}",
                  flush=True)
            raise
        finally:
            if obs is not None:
                obs.close()
            run.close(pids)
        if run.run_dir is not None and os.environ.get("STATION_E2E_KEEP") != "1":
            shutil.rmtree(run.run_dir, ignore_errors=True)


def test_a_program_that_ends_ends_the_station():
    """The daemon killed from outside: the script names it, stops the rest and fails."""
    build = bench.build_dir()
    with tempfile.TemporaryDirectory(prefix="station-e2e-") as work:
        run = StationRun(build, work)
        pids = set()
        try:
            run.wait_up(400)
            pids = run.processes()
            os.kill(pid_in(run.output(), r"daemon +app"), signal.SIGKILL)
            try:
                status = run.popen.wait(60)
            except subprocess.TimeoutExpired:
                raise AssertionError(f"the script goes on without its daemon:\n{run.output()}")
            check(status == 1, f"run-station.sh ended with {status}")
            check(re.search(r"station: app ended by itself", run.output()) is not None,
                  f"the script does not name the program that ended:\n{run.output()}")
            bench.wait_for(lambda: not any(alive(p) for p in pids), 30,
                           "end of every process of the station",
                           detail=lambda: str([(p, proc_stat(p)) for p in pids if alive(p)]))
        finally:
            run.close(pids)
        if run.run_dir is not None and os.environ.get("STATION_E2E_KEEP") != "1":
            shutil.rmtree(run.run_dir, ignore_errors=True)


def test_front_end_restarts():
    """ui killed from outside, then Xvnc: the script starts them again, the home page
    comes back over VNC and every other program keeps running; the sixth restart within
    a minute waits, and Ctrl-C during that wait stops everything. The VNC password folder
    exists with a password of the operator's and loose modes: the script keeps the
    password and makes both files root's alone."""
    build = bench.build_dir()
    with tempfile.TemporaryDirectory(prefix="station-e2e-") as work:
        vnc_dir = Path(work) / "vnc"  # where StationRun puts it
        vnc_dir.mkdir()
        password = "Bench-42"
        (vnc_dir / "vnc.password").write_text(password + "\n")
        obfuscated = subprocess.run(["vncpasswd", "-f"], input=(password + "\n").encode(),
                                    capture_output=True, check=True).stdout
        (vnc_dir / "vnc.passwd").write_bytes(obfuscated)
        for path in [vnc_dir, *vnc_dir.iterdir()]:
            path.chmod(0o755 if path.is_dir() else 0o644)
        run = StationRun(build, work)
        pids = set()
        try:
            run.wait_up(400)
            out = run.output()
            check("made a new VNC password" not in out, f"the password was replaced:\n{out}")
            check(check_vnc_security(run, VNC_PORT) == password, "a different password")
            run.wait_log("ui", OVERLAY_CLOSED, 120)
            others = {name: pid_in(out, pattern) for name, pattern in
                      (("mosquitto", r"broker +mosquitto"), ("vcan_bus", r"CAN +no can0"),
                       ("sim_ecu", r"ECU +simulated"), ("recorder", r"recorder +every"),
                       ("app", r"daemon +app"))}
            pids = run.processes()
            shots = shots_dir(build)

            # ui killed: started again 2 s later, the home page comes back.
            ui = pid_in(out, r"front end +ui")
            mark_out, mark_ui = len(run.output()), len(run.log("ui"))
            os.kill(ui, signal.SIGKILL)
            run.wait_line(RESTARTING, 30)
            new_ui = int(run.wait_line(UI_RESTARTED, 30).group(1))
            check(new_ui != ui and alive(new_ui), f"no new front end: {new_ui}")
            run.wait_log("ui", OVERLAY_CLOSED, 60, start=mark_ui)
            wait_home_page(VNC_PORT, password, shots / "station_vnc_restarted.png")
            pids |= run.processes()

            # Xvnc killed: it and the front end start again on a display of their own.
            xvnc = pid_in(out, r"screen +Xvnc")
            mark_out, mark_ui = len(run.output()), len(run.log("ui"))
            os.kill(xvnc, signal.SIGKILL)
            rx = re.compile(r"station: Xvnc ended \(killed by SIGKILL\), restarting in \d s")
            bench.wait_for(lambda: rx.search(run.output(), mark_out), 30, "Xvnc restart line",
                           detail=lambda: run.output()[mark_out:])
            screen = re.compile(SCREEN_RESTARTED)
            m = bench.wait_for(lambda: screen.search(run.output(), mark_out), 40,
                               "Xvnc restarted", detail=lambda: run.output()[mark_out:])
            check(int(m.group(2)) != xvnc and alive(int(m.group(2))), "no new Xvnc")
            check(not alive(new_ui), "the front end of the killed X server still runs")
            run.wait_log("ui", OVERLAY_CLOSED, 60, start=mark_ui)
            wait_home_page(VNC_PORT, password, shots / "station_vnc_restarted.png")
            pids |= run.processes()
            for name, pid in others.items():
                check(alive(pid), f"{name} (pid {pid}) ended while the front end restarted")

            # Restarts in quick succession: once five lie within a minute, the next waits
            # (beyond the usual 2 s) until the first of them is a minute old.
            ui_restarted = re.compile(UI_RESTARTED)
            capped = re.compile(r"station: ui ended \(killed by SIGKILL\), restarting in "
                                r"(\d+) s: 5 restarts in the last 60 s")
            held = None
            for n in range(8):
                current = int(ui_restarted.findall(run.output())[-1])
                bench.wait_for(lambda: alive(current), 30, "restarted front end")
                mark_out = len(run.output())
                os.kill(current, signal.SIGKILL)
                m = bench.wait_for(lambda: capped.search(run.output(), mark_out) or
                                   ui_restarted.search(run.output(), mark_out), 30,
                                   f"restart {n + 3} or its wait",
                                   detail=lambda: run.output()[mark_out:])
                if m.re is capped:
                    check(int(m.group(1)) >= 2, f"a held restart waits {m.group(1)} s")
                    if int(m.group(1)) > 6:  # long enough to watch it hold (on a slow
                        held = m             # machine the first restarts may be ~60 s old)
                        break
                    bench.wait_for(lambda: ui_restarted.search(run.output(), mark_out), 30,
                                   "the held restart", detail=lambda: run.output()[mark_out:])
                pids |= run.processes()
            check(held is not None, f"quick restarts and none held back:\n{run.output()}")
            pids |= run.processes()
            bench.check_quiet(lambda: ui_restarted.search(run.output(), mark_out), 4,
                              "a front end restart during the wait")
            for name, pid in others.items():
                check(alive(pid), f"{name} (pid {pid}) ended while the front end restarted")
            pids |= run.processes()
            status = run.interrupt(60)
            check(status == 130, f"run-station.sh ended with {status} on SIGINT")
            bench.wait_for(lambda: not any(alive(p) for p in pids), 30,
                           "end of every process of the station",
                           detail=lambda: str([(p, proc_stat(p)) for p in pids if alive(p)]))
            reports = bench.logs_with_sanitizer_report(run.run_dir)
            check(not reports, f"sanitizer report in {reports}")
        except Exception:
            print(f"run-station.sh output:\n{run.output()[-4000:]}\nlogs in {run.run_dir}",
                  flush=True)
            raise
        finally:
            run.close(pids)
        if run.run_dir is not None and os.environ.get("STATION_E2E_KEEP") != "1":
            shutil.rmtree(run.run_dir, ignore_errors=True)


if __name__ == "__main__":
    bench.enter_namespace()
    bench.run_tests([test_station_over_vnc, test_front_end_restarts,
                     test_a_program_that_ends_ends_the_station])
