"""The real-kernel tier, run inside the test VM by run_tier.sh (one boot for the group).

The daemon and the simulated ECU run unchanged on the kernel's SocketCAN (can0 and ecu0,
the two ends of a vxcan pair) and on gpio-sim's chips, and the same scenarios run on the
virtual bus in the same VM, so the two can be compared; so does isotp_ecu.py, an ECU whose
framing is the kernel's own ISO-TP. Argument 1: the build directory.
"""
import functools
import json
import os
import re
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))
# The VM is already private (its own loopback, a tmpfs overlay over the host's root):
# the bench only mounts its tmpfs on /opt, no further namespaces.
os.environ["STATION_E2E_IN_NS"] = "1"
import bench  # noqa: E402
from bench import check  # noqa: E402
import session  # noqa: E402
from session import STARTUP  # noqa: E402
from test_relays import RELAY_MAP, relay_packet  # noqa: E402

# Deadlines of the virtual-bus tests, stretched for an emulated CPU.
SCALE = 4 if os.environ.get("STATION_VM_ACCEL") == "tcg" else 2
SCENARIO = HERE / "scenarios" / "static.json"
ID_DATA = re.compile(r"\b([0-9A-F]{3}|[0-9A-F]{8})#([0-9A-FR]*)")


def frames_of_log(text):
    """The 'ID#DATA' texts of a candump-format log, times and interface names left out."""
    return [m.group(1) + "#" + m.group(2) for m in map(ID_DATA.search, text.splitlines()) if m]


class KernelBus:
    """can0/ecu0 of the VM: programs run without the preload; candump logs ecu0, the far
    end, which the daemon's own down/up of can0 leaves running."""

    name = "kernel"

    def __init__(self, b):
        self.b = b
        self.log = b.work / "ecu0.log"
        self.candump = b.start("candump", ["candump", "-L", "ecu0"])
        self.ecu_iface = "ecu0"

    def env(self):
        return {}

    def frames(self):
        return frames_of_log(self.candump.output())

    def send(self, frames):
        for f in frames:
            subprocess.run(["cansend", "ecu0", f], check=True, timeout=20 * SCALE)


class VirtualBus:
    """The simulated bench's bus daemon and preload, in the same VM."""

    name = "virtual"

    def __init__(self, b):
        self.b = b
        b.start_vcan()
        self.ecu_iface = "can0"

    def env(self):
        return b_env(self.b)

    def frames(self):
        return frames_of_log("\n".join(self.b.can_frames()))

    def send(self, frames):
        for f in frames:
            subprocess.run(["cansend", "can0", f], check=True, timeout=20 * SCALE,
                           env={**os.environ, **self.env()})


def b_env(b):
    return b.preload_env([b.vcan_preload()], b.vcan_env)


def start_sim_ecu(b, bus, scenario=SCENARIO, extra=()):
    argv = [b.build / "sim" / "ecu" / "sim_ecu", "--scenario", scenario,
            "--iface", bus.ecu_iface] + list(extra)
    ecu = b.start("sim_ecu", argv, env=bus.env())
    ecu.wait_log(r"answering on", 20 * SCALE)
    return ecu


# ---- the daemon's receive filters --------------------------------------------------------

# (frame sent by the far end, entry 0 / 11-bit receives it, entry 1 / 29-bit receives it)
FILTER_CASES = [
    ("7E9#0141", True, False),
    ("7E8#0141", True, False),
    ("7EF#0141", True, False),
    ("7DF#0201", False, False),
    ("7F0#0141", False, False),
    ("7E9#R", False, False),          # remote frame
    ("18DAF7E8#0141", False, False),  # 29-bit, low 11 bits 0x7E8
    ("000007E9#0141", False, False),  # 0x7E9 as an extended frame
    ("18DAF110#0141", False, True),
    ("18DAF111#0141", False, False),
    ("110#0141", False, False),
]
SENTINELS = ["7EF#FF", "18DAF110#FF"]


def check_filters(bus_class):
    with bench.Bench() as b:
        bus = bus_class(b)
        listener = b.start("listen", [b.build / "tests" / "app" / "driver" / "engine_driver",
                                      "listen", str(20 * SCALE)], env=bus.env())
        listener.wait_log(r"RESULT READY", 20 * SCALE)
        bus.send([f for f, _, _ in FILTER_CASES] + SENTINELS)
        check(listener.popen.wait(30 * SCALE) == 0, f"listener: {listener.output()[-2000:]}")
        got = re.findall(r"RESULT FRAME (\d) (\S+)", listener.output())
        for entry, sentinel in enumerate(SENTINELS):
            want = [f for f, *on in FILTER_CASES if on[entry]] + [sentinel]
            seen = [f for e, f in got if int(e) == entry]
            check(seen == want, f"{bus.name} bus, socket {entry}: received {seen}, want {want}")


def test_filters_on_the_kernel():
    check_filters(KernelBus)


def test_filters_on_the_virtual_bus():
    check_filters(VirtualBus)


# ---- the same session on both buses ------------------------------------------------------

def run_session(bus_class, start_ecu):
    """Start-up, a DTC read and a live cycle; returns what the daemon reported and the
    frames on the bus."""
    # A fresh configuration folder: no vehicle saved by the run before.
    subprocess.run(["sh", "-c", f"rm -rf {bench.CONFIG_DIR}/*"], check=True)
    bench.install_shipped_configs()
    with bench.Bench() as b:
        bus = bus_class(b)
        ecu = start_ecu(b, bus)
        b.start_broker()
        obs = b.observe()
        app = b.start("app", [b.build / "app" / "app"], env=bus.env())
        st = session.Station.__new__(session.Station)
        st.b, st.obs, st.app, st.ecu = b, obs, app, ecu
        seq = st.wait_sequence(STARTUP, 30 * SCALE)
        words = [w for _, _, w in st.statuses()][:seq[-1][0] + 1]
        info = st.saved_ecu_info(20 * SCALE)
        mark = len(obs.messages)
        st.send('{"TYP": 1, "CMD": 1}')
        _, _, dtc = st.wait_reply(1, 30 * SCALE, mark)
        before_live = len(bus.frames())
        mark = len(obs.messages)
        st.send('{"TYP": 1, "CMD": 2}')
        _, _, live = st.wait_reply(2, 30 * SCALE, mark)
        st.send('{"TYP": 1, "CMD": 3}')
        frames = bus.frames()
        check(ecu.running() and app.running(), "a program ended")
        # One live cycle: its frames up to the first request sent a second time.
        cycle = frames[before_live:]
        first = cycle[0] if cycle else None
        again = [i for i, f in enumerate(cycle) if f == first and i > 0]
        cycle = cycle[:again[0]] if again else cycle
        return {"statuses": words, "ecu_info": info, "dtc": dtc["DATA"],
                "live": live["DATA"], "frames": frames[:before_live], "cycle": cycle}


RESULTS = ("statuses", "ecu_info", "dtc", "live")


@functools.cache
def sim_ecu_on_the_virtual_bus():
    """The reference session, run once for the tests that compare against it."""
    vbus = run_session(VirtualBus, start_sim_ecu)
    check(vbus["ecu_info"]["ECU_INFO"]["VID"] == "MA1TEST0000000001", f"{vbus['ecu_info']}")
    check(vbus["dtc"]["PNDDTC"] == ["P0301"], f"{vbus['dtc']}")
    return vbus


def test_sim_ecu_same_on_kernel_and_virtual_bus():
    vbus = sim_ecu_on_the_virtual_bus()
    kern = run_session(KernelBus, start_sim_ecu)
    for key in RESULTS:
        check(vbus[key] == kern[key], f"{key}: virtual bus {vbus[key]}\nkernel {kern[key]}")
    check(len(vbus["frames"]) > 20 and len(vbus["cycle"]) > 2,
          f"too few frames logged: {vbus['frames']} {vbus['cycle']}")
    for key in ("frames", "cycle"):
        check(vbus[key] == kern[key], f"bus log ({key}) differs:\nvirtual {vbus[key]}\n"
                                      f"kernel  {kern[key]}")
    print(f"same results and bus log: {len(kern['frames'])} frames to the DTC reply, "
          f"{len(kern['cycle'])} in a live cycle", flush=True)


def start_isotp_ecu(b, bus, scenario=SCENARIO):
    argv = ["/usr/bin/python3", HERE / "isotp_ecu.py", "--scenario", scenario,
            "--iface", bus.ecu_iface]
    ecu = b.start("isotp_ecu", argv, env=bus.env())
    ecu.wait_log(r"answering on", 20 * SCALE)
    return ecu


def test_isotp_ecu_same_as_sim_ecu_on_the_virtual_bus():
    """An ECU whose framing is the kernel's own ISO-TP (segmentation, flow control,
    padding) gives the daemon what sim_ecu on the virtual bus gives it."""
    vbus = sim_ecu_on_the_virtual_bus()
    iso = run_session(KernelBus, start_isotp_ecu)
    for key in RESULTS:
        check(vbus[key] == iso[key], f"{key}: sim_ecu on the virtual bus {vbus[key]}\n"
                                     f"ISO-TP ECU on the kernel {iso[key]}")
    for key in ("frames", "cycle"):
        check(vbus[key] == iso[key], f"bus log ({key}) differs:\nsim_ecu {vbus[key]}\n"
                                     f"ISO-TP  {iso[key]}")
    print(f"same results and bus log: {len(iso['frames'])} frames to the DTC reply, "
          f"{len(iso['cycle'])} in a live cycle", flush=True)


# ---- relays on gpio-sim ------------------------------------------------------------------

def line_values():
    """{(chip device, offset): value} of every gpio-sim line, from gpio-sim's sysfs."""
    cfg = Path("/sys/kernel/config/gpio-sim/bench")
    dev = (cfg / "dev_name").read_text().strip()
    out = {}
    for bank in sorted(cfg.glob("bank*")):
        chip = (bank / "chip_name").read_text().strip()
        base = Path("/sys/devices/platform") / dev / chip
        for line in base.glob("sim_gpio*"):
            off = int(line.name[len("sim_gpio"):])
            out[(f"/dev/{chip}", off)] = int((line / "value").read_text())
    return out


def test_relay_packet_sets_gpio_sim_lines():
    bench.install_shipped_configs()
    with bench.Bench() as b:
        b.start_broker()
        app = b.start("app", [b.build / "app" / "app"])
        app.wait_log(r"DO_INFO: GPIO initialized, all 12 relays set HIGH\.", 20 * SCALE)
        app.wait_log(r"INTR_MQTT_INFO : successfully Subscribed topics", 20 * SCALE)
        client = b.observe()
        for states in ([0] * 12, [1, 0, 1, 1, 0, 0, 1, 0, 0, 1, 0, 1],
                       [0, 1, 0, 0, 1, 1, 0, 1, 1, 0, 1, 0]):
            if any(states):
                client.publish("dt/ui_to_app/cmd", relay_packet(states))
            want = {RELAY_MAP[i]: 0 if on else 1 for i, on in enumerate(states)}
            bench.wait_for(lambda: all(line_values().get(k) == v for k, v in want.items()),
                           10 * SCALE, f"gpio-sim levels {want}",
                           detail=lambda: f"got {line_values()}")
        # Lines outside the relay map are not requested and keep gpio-sim's pull-down 0.
        others = {k: v for k, v in line_values().items() if k not in RELAY_MAP and v != 0}
        check(others == {}, f"lines outside the relay map driven: {others}")


# ---- the simulated ECU when its interface goes down and up -------------------------------

def test_sim_ecu_reopens_after_enetdown():
    bench.install_shipped_configs()
    with bench.Bench() as b:
        bus = KernelBus(b)
        ecu = start_sim_ecu(b, bus)
        probe = [b.build / "tests" / "app" / "driver" / "engine_driver", "scan", "1"]

        def scan():
            res = subprocess.run(probe, capture_output=True, text=True, timeout=60 * SCALE)
            return res.returncode, res.stdout

        rc, out = scan()
        check(rc == 0, f"scan before the interface went down: {out}")
        subprocess.run(["ip", "link", "set", "ecu0", "down"], check=True)
        ecu.wait_log(r"Network is down", 10 * SCALE)
        subprocess.run(["ip", "link", "set", "ecu0", "up"], check=True)
        rc, out = bench.wait_for(lambda: (lambda r: r if r[0] == 0 else None)(scan()),
                                 30 * SCALE, "an answer after the interface came back")
        check(ecu.running(), f"sim_ecu ended:\n{ecu.output()[-2000:]}")
        check(ecu.count(r"Network is down") == 1,
              f"not one log line for the outage:\n{ecu.output()[-2000:]}")


# ---- the daemon with its unit's rights ----------------------------------------------------

# What tevra-app.service gives the daemon, by setpriv: a user that is not root, the relay
# chips through its group (the package's udev rule), and CAP_NET_ADMIN alone, ambient so
# that the shell and ip inherit it. The stand-in user is nobody's uid and gid.
UNIT_UID = 65534
CAP_NET_ADMIN = 12
RELAY_CHIPS = ("/dev/gpiochip0", "/dev/gpiochip3", "/dev/gpiochip4")


def setpriv(caps):
    argv = ["setpriv", f"--reuid={UNIT_UID}", f"--regid={UNIT_UID}", "--clear-groups"]
    if caps:
        argv += ["--inh-caps=+net_admin", "--ambient-caps=+net_admin",
                 "--bounding-set=-all,+net_admin"]
    else:
        argv += ["--inh-caps=-all", "--bounding-set=-all"]
    return argv


def proc_status(pid):
    fields = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        fields[key] = value.split()
    return fields


def give_to_unit_user():
    """The configuration folder, the daemon's credential file and the relay chips as the
    package leaves them for the daemon's user."""
    for path in [bench.CONFIG_DIR] + list(bench.CONFIG_DIR.rglob("*")):
        os.chown(path, UNIT_UID, UNIT_UID)
    cred = bench.LOGIN_DIR / "app.cred"
    os.chown(cred, UNIT_UID, UNIT_UID)
    os.chmod(cred, 0o400)
    for chip in RELAY_CHIPS:
        os.chown(chip, 0, UNIT_UID)
        os.chmod(chip, 0o660)


def test_daemon_with_the_units_rights():
    """Not root, CAP_NET_ADMIN only: the daemon's ip link commands work on the kernel's
    can0, it opens raw CAN sockets and the relay chips, logs in to the broker with its own
    credential file and runs the whole start-up; without the capability, ip link fails."""
    subprocess.run(["sh", "-c", f"rm -rf {bench.CONFIG_DIR}/*"], check=True)
    bench.install_shipped_configs()
    with bench.Bench() as b:
        bus = KernelBus(b)
        start_sim_ecu(b, bus)
        b.start_broker(logins=True)
        give_to_unit_user()
        obs = b.observe()
        app = b.start("app", setpriv(True) + [b.build / "app" / "app"])
        st = session.Station.__new__(session.Station)
        st.b, st.obs, st.app = b, obs, app
        st.wait_sequence(STARTUP, 30 * SCALE)
        app.wait_log(r"DO_INFO: GPIO initialized, all 12 relays set HIGH\.", 20 * SCALE)
        status = proc_status(app.pid)
        check(status["Uid"][0] == str(UNIT_UID), f"daemon's uids {status['Uid']}")
        check(int(status["CapEff"][0], 16) == 1 << CAP_NET_ADMIN
              and int(status["CapAmb"][0], 16) == 1 << CAP_NET_ADMIN,
              f"daemon's capabilities: effective {status['CapEff']}, ambient {status['CapAmb']}")
        out = app.output()
        check("INTR_MQTT_INFO : broker user app" in out, "no login with app.cred")
        for step in ("down", "up"):
            check(f'"/sbin/ip link set can0 {step}" failed' not in out,
                  f"ip link set can0 {step} failed:\n{out[-3000:]}")
        check("Operation not permitted" not in out, f"a step was refused:\n{out[-3000:]}")
        app.stop()

        # The control: the same user without the capability is refused by the kernel.
        bare = b.start("app-without-caps", setpriv(False) + [b.build / "app" / "app"])
        bare.wait_log(r'"/sbin/ip link set can0 down" failed', 20 * SCALE)
        check("Operation not permitted" in bare.output(),
              f"no refusal without CAP_NET_ADMIN:\n{bare.output()[-3000:]}")
        check(int(proc_status(bare.pid)["CapEff"][0], 16) == 0, "capabilities without asking")
    print("daemon as uid 65534 with CAP_NET_ADMIN only: start-up complete on can0", flush=True)


if __name__ == "__main__":
    bench.enter_namespace()
    bench.run_tests([
        test_filters_on_the_kernel,
        test_filters_on_the_virtual_bus,
        test_sim_ecu_same_on_kernel_and_virtual_bus,
        test_isotp_ecu_same_as_sim_ecu_on_the_virtual_bus,
        test_relay_packet_sets_gpio_sim_lines,
        test_sim_ecu_reopens_after_enetdown,
        test_daemon_with_the_units_rights,
    ])
