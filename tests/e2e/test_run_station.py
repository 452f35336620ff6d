"""End-to-end: the station as the README's run command brings it up on a machine without
a display.

`bash scripts/run-station.sh` runs with STATION_BUILD = the build directory and no
DISPLAY: the broker, the virtual bus, the simulated ECU, the relay chips, the update
service, `app`, and `ui` on Qt's VNC plugin. Once the home page is up (the ECU found, its
information and supported PIDs read, the boot overlay closed, the indicator green), a
screenshot is taken through the VNC port with vncsnapshot and saved as
<build>/tests/e2e/screenshots/station_vnc.png; a click sent over VNC then opens the live
page, and a second screenshot (station_vnc_live.png) is taken once live values stream in.
Last, SIGINT goes to the script, as Ctrl-C would, and every process it started must be
gone. Argument 1: the build directory.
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
PROGRAMS = ["mosquitto", "vcan_bus", "sim_ecu", "app", "ui"]


class StationRun:
    """scripts/run-station.sh as a newcomer starts it in a terminal without a display."""

    def __init__(self, build, logdir):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        env["STATION_BUILD"] = str(build)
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


LOOPBACK = ("0100007F",                              # 127.0.0.1
            "0000000000000000FFFF00000100007F",      # ::ffff:127.0.0.1
            "00000000000000000000000001000000")      # ::1


# ---- VNC: screenshots with Debian's vncsnapshot, clicks with a few RFB messages ---------

def _recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise ConnectionError(f"VNC server closed the connection after {len(data)} of "
                                  f"{n} bytes")
        data += chunk
    return data


def vnc_click(port, x, y, timeout=20):
    """Clicks the left button at (x, y) through the VNC server on 127.0.0.1:port.

    Returns once the server has answered a framebuffer request sent after the click, so
    the click has been handed to the program."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        version = _recv_exact(s, 12)
        check(version.startswith(b"RFB 003."), f"not a VNC server: {version!r}")
        minor = min(int(version[8:11]), 8)
        s.sendall(b"RFB 003.%03d\n" % minor)
        if minor < 7:
            security = struct.unpack(">I", _recv_exact(s, 4))[0]
        else:
            types = _recv_exact(s, _recv_exact(s, 1)[0])
            check(1 in types, f"the VNC server asks for authentication: types {list(types)}")
            s.sendall(b"\x01")
            security = 1
        check(security == 1, f"the VNC server asks for security type {security}")
        if minor >= 8:
            check(struct.unpack(">I", _recv_exact(s, 4))[0] == 0, "VNC security refused")
        s.sendall(b"\x01")  # ClientInit: share the desktop
        server_init = _recv_exact(s, 20)  # size and pixel format
        _recv_exact(s, struct.unpack(">I", _recv_exact(s, 4))[0])  # desktop name
        # The server's own pixel format and the raw encoding, as viewers set them first
        # (Qt's VNC server crashes on an encoding set before any pixel format).
        s.sendall(b"\x00\x00\x00\x00" + server_init[4:20])
        s.sendall(struct.pack(">BBHi", 2, 0, 1, 0))
        for mask in (0, 1, 0):  # move there, press, release
            s.sendall(struct.pack(">BBHH", 5, mask, x, y))
        s.sendall(struct.pack(">BBHHHH", 3, 0, 0, 0, 1, 1))  # update request for one pixel
        check(_recv_exact(s, 1) == b"\x00", "no framebuffer update after the click")


def vnc_screenshot(port, png, timeout=60):
    """A screenshot through the VNC port with vncsnapshot, saved as PNG; returns the image.

    Qt's VNC server sends its own pixel layout (red in bits 16-23) whatever layout the
    client asks for, and vncsnapshot asks for red in bits 0-7; the two colour channels
    are swapped back when vncsnapshot reports that pair of layouts."""
    from PIL import Image
    jpeg = png.with_suffix(".jpg")
    res = subprocess.run(["vncsnapshot", "-verbose", f"127.0.0.1::{port}",
                          str(jpeg)], capture_output=True, text=True, timeout=timeout)
    check(res.returncode == 0 and jpeg.exists(),
          f"vncsnapshot failed ({res.returncode}):\n{res.stdout}{res.stderr}")
    report = res.stdout + res.stderr
    shifts = re.findall(r"shift red (\d+) green \d+ blue (\d+)", report)
    image = Image.open(jpeg).convert("RGB")
    if "Qt for Embedded Linux VNC Server" in report and len(shifts) >= 2 \
            and shifts[0] != shifts[1]:
        r, g, b = image.split()
        image = Image.merge("RGB", (b, g, r))
    image.save(png)
    jpeg.unlink()
    return image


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
                          f"vncviewer 127.0.0.1::{VNC_PORT}", "ssh -L 5900:127.0.0.1:5900"):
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
            check(addrs and all(a in LOOPBACK for a in addrs),
                  f"VNC port {VNC_PORT} listens on {addrs}, not on the loopback only")

            # The indicator is repainted just after the status is logged: take shots until
            # the picture shows it.
            home_png = shots_dir(build) / "station_vnc.png"
            last = {}

            def home_shown():
                last["faults"] = home_page_faults(vnc_screenshot(VNC_PORT, home_png))
                return not last["faults"]

            bench.wait_for(home_shown, 60, "home page in the VNC screenshot", interval=0.5,
                           detail=lambda: f"{last.get('faults')}; see {home_png}")

            # A click over VNC opens the live page; values stream into its tiles.
            mark = len(run.log("ui"))
            first = len(obs.messages)
            vnc_click(VNC_PORT, *LIVE_ROW)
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
            live = vnc_screenshot(VNC_PORT, shots_dir(build) / "station_vnc_live.png")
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
            reports = [p.name for p in run_dir.glob("*.log")
                       if bench.sanitizer_report(p.read_text(errors="replace"))]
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


if __name__ == "__main__":
    bench.enter_namespace()
    bench.run_tests([test_station_over_vnc, test_a_program_that_ends_ends_the_station])
