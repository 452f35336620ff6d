"""The real-kernel tier on CAN controllers, run inside the VM booted with two emulated
Kvaser PCIcan controllers on one bus (vm_run.py --can kvaser): the daemon's can0 is one,
the ECU's ecu0 the other, so the daemon's ip link commands set the bit rate through the
sja1000 driver. Argument 1: the build directory.

The emulated bus has no physics: bit rates are not compared, a frame needs no
acknowledgement and error counters never move, so error-passive and bus-off cannot be
brought about here. What a real controller shows the daemon in those states, a transmit
queue that stays full, is brought about by filling the queue.
"""
import json
import os
import re
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import test_kernel as tk  # noqa: E402
from test_kernel import SCALE, KernelBus, VirtualBus  # noqa: E402

import bench  # noqa: E402
from bench import check  # noqa: E402
import session  # noqa: E402
from session import STARTUP  # noqa: E402

IP = "/sbin/ip"  # iproute2's: only it sets a bit rate
QUEUE_FULL = r"OBD2 WARN: CAN transmit queue full"
DRAINED = r"OBD2 WARN: CAN transmit queue takes frames again after (\d+) refused writes"


def scenario(b, addressing):
    """static.json in the given addressing mode; a 29-bit ECU takes the default address
    0x10, the one the daemon's 29-bit filter lets through."""
    sc = json.loads(tk.SCENARIO.read_text())
    sc["addressing"] = addressing
    if addressing == "29bit":
        for ecu in sc["ecus"]:
            ecu.pop("address", None)
    path = b.work / f"static-{addressing}.json"
    path.write_text(json.dumps(sc))
    return path


def link_details(iface):
    res = subprocess.run([IP, "-details", "link", "show", iface], capture_output=True,
                         text=True, timeout=20 * SCALE)
    check(res.returncode == 0, f"ip -details link show {iface}: {res.stderr}")
    return res.stdout


def bitrate(iface):
    m = re.search(r"\bbitrate (\d+)", link_details(iface))
    return int(m.group(1)) if m else None


def set_ecu_bitrate(rate):
    """The ECU's side of the bench re-set to another bit rate, as a workshop would."""
    for step in (["down"], ["up", "type", "can", "bitrate", str(rate)]):
        subprocess.run([IP, "link", "set", "ecu0"] + step, check=True, timeout=20 * SCALE)


def set_txqueuelen(iface, n):
    subprocess.run([IP, "link", "set", iface, "txqueuelen", str(n)], check=True,
                   timeout=20 * SCALE)


def fresh_configs():
    subprocess.run(["sh", "-c", f"rm -rf {bench.CONFIG_DIR}/*"], check=True)
    bench.install_shipped_configs()


def started_station(b, addressing="11bit"):
    """The daemon on can0 and sim_ecu on ecu0, start-up complete."""
    bus = KernelBus(b)
    ecu = tk.start_sim_ecu(b, bus, scenario(b, addressing))
    b.start_broker()
    obs = b.observe()
    app = b.start("app", [b.build / "app" / "app"])
    st = session.Station.__new__(session.Station)
    st.b, st.obs, st.app, st.ecu = b, obs, app, ecu
    st.wait_sequence(STARTUP, 30 * SCALE)
    return st, bus


def check_link_commands_ran(app):
    out = app.output()
    check(not re.search(r'"/sbin/ip link set can0 [^"]*" failed', out),
          f"an ip link command failed:\n{out[-3000:]}")


# ---- the same session on controllers as on the virtual bus, both addressing modes --------

def test_session_same_on_controllers_and_virtual_bus():
    for addressing, vin_id in (("11bit", "7E8"), ("29bit", "18DAF110")):
        runs = {}
        for bus_class in (VirtualBus, KernelBus):
            fresh_configs()

            def start(b, bus):
                return tk.start_sim_ecu(b, bus, scenario(b, addressing))
            runs[bus_class.name] = tk.run_session(bus_class, start)
        vbus, kern = runs["virtual"], runs["kernel"]
        check(kern["ecu_info"]["ECU_INFO"]["VID"] == "MA1TEST0000000001",
              f"{addressing}: VIN {kern['ecu_info']}")
        check(kern["dtc"]["PNDDTC"] == ["P0301"], f"{addressing}: DTCs {kern['dtc']}")
        check(any(f.startswith(vin_id + "#") for f in kern["frames"]),
              f"{addressing}: no answer from {vin_id}: {kern['frames'][:10]}")
        for key in tk.RESULTS + ("frames", "cycle"):
            check(vbus[key] == kern[key],
                  f"{addressing}, {key}: virtual bus {vbus[key]}\ncontrollers {kern[key]}")
        print(f"{addressing}: same results and bus log on the controllers: "
              f"{len(kern['frames'])} frames to the DTC reply, {len(kern['cycle'])} in a "
              f"live cycle", flush=True)


# ---- a settings save that changes the bit rate -------------------------------------------

def test_bitrate_change_is_applied_by_the_driver():
    """config.json's BR changed and command 10: the daemon's set-up takes can0 down and
    up at the new bit rate, which the controller's driver reports; and back."""
    fresh_configs()
    with bench.Bench() as b:
        st, _ = started_station(b)
        check(bitrate("can0") == 500000, f"can0 after start-up:\n{link_details('can0')}")
        for rate in (250000, 500000):
            cfg_path = bench.CONFIG_DIR / "config.json"
            cfg = json.loads(cfg_path.read_text())
            cfg["can_port"]["BR"] = rate
            cfg_path.write_text(json.dumps(cfg, indent=4))
            set_ecu_bitrate(rate)
            mark, mark_log = len(st.obs.messages), len(st.app.output())
            st.send('{"TYP": 1, "CMD": 10}')
            st.app.wait_log(rf"Bitrate: {rate}\n", 20 * SCALE, mark_log)
            st.wait_sequence(STARTUP, 30 * SCALE, mark)
            check(bitrate("can0") == rate, f"can0 after the save of {rate}:\n"
                                           f"{link_details('can0')}")
            check("ERROR-ACTIVE" in link_details("can0"), link_details("can0"))
            mark = len(st.obs.messages)
            st.send('{"TYP": 1, "CMD": 1}')
            _, _, dtc = st.wait_reply(1, 30 * SCALE, mark)
            check(dtc["DATA"]["PNDDTC"] == ["P0301"], f"DTCs at {rate}: {dtc}")
            print(f"bit rate {rate} applied to can0 by the driver", flush=True)
        check_link_commands_ran(st.app)


# ---- the ECU's controller taken down and up ----------------------------------------------

def test_ecu_controller_down_and_up():
    fresh_configs()
    with bench.Bench() as b:
        st, _ = started_station(b)
        mark = len(st.obs.messages)
        subprocess.run([IP, "link", "set", "ecu0", "down"], check=True, timeout=20 * SCALE)
        st.ecu.wait_log(r"Network is down", 10 * SCALE)
        lost, _, _ = st.obs.wait_status("NOECU", 30 * SCALE, mark)
        subprocess.run([IP, "link", "set", "ecu0", "up"], check=True, timeout=20 * SCALE)
        back, _, _ = st.obs.wait_status("GOTECU", 40 * SCALE, lost)
        st.wait_sequence(STARTUP, 30 * SCALE, back)
        words = [w for _, _, w in st.statuses(lost)]
        check(words.index("ECU") < words.index("GOTECU"), f"statuses after the loss: {words}")
        check(st.app.running() and st.ecu.running(), "a program ended")


# ---- the daemon's writes meeting a full transmit queue -----------------------------------

def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_full_transmit_queue():
    """Another sender keeps can0's transmit queue full (as a real controller's stays when
    the bus is busy or no node acknowledges): the daemon's writes are refused with
    ENOBUFS. It offers each frame again after a pause until the request's deadline, logs
    the outage once when it starts and once when it ends, and the session goes on."""
    fresh_configs()
    with bench.Bench() as b:
        st, _ = started_station(b)
        mark = len(st.obs.messages)
        st.send('{"TYP": 1, "CMD": 1}')
        _, _, before = st.wait_reply(1, 30 * SCALE, mark)
        mark = len(st.obs.messages)
        st.send('{"TYP": 1, "CMD": 2}')
        st.wait_reply(2, 30 * SCALE, mark)
        mark_log = len(st.app.output())
        # A queue of one frame in front of the driver for the flood: the emulated controller
        # sends as fast as the emulation runs, and the default ten frames are seldom all
        # waiting at once on a slow host. The rule under test, writes refused with ENOBUFS
        # while the queue is full, is the same at any length.
        qlen_path = Path("/sys/class/net/can0/tx_queue_len")
        qlen = int(qlen_path.read_text())
        set_txqueuelen("can0", 1)
        # 0x100 is no identifier the ECU or the daemon listens to; -i: go on past ENOBUFS.
        flood = b.start("cangen", ["cangen", "can0", "-g", "0", "-i", "-I", "100", "-L", "8",
                                   "-D", "i"])
        cpu0, t0 = cpu_seconds(st.app.pid), time.monotonic()
        # The emulated controller sends as fast as the emulation runs: on a slow host (two
        # cores under TCG) the flood may never fill its queue. Then the outage cannot be
        # checked here (app_queue_full_tests covers the retry itself); the rest still is.
        try:
            st.app.wait_log(QUEUE_FULL, 15 * SCALE, mark_log)
            filled = True
        except TimeoutError:
            filled = False
        if filled:
            # The queue is kept full for 3 s, the span over which the daemon's CPU use is
            # measured: its length is the condition under test (requests meet their
            # deadlines meanwhile), not a wait for an event.
            time.sleep(3)
        cpu = (cpu_seconds(st.app.pid) - cpu0) / (time.monotonic() - t0)
        flood.stop()
        set_txqueuelen("can0", qlen)
        check(cpu < 0.5, f"the daemon used {cpu:.0%} of a CPU while the queue was full")
        starts = refused = 0
        if filled:
            st.app.wait_log(DRAINED, 30 * SCALE, mark_log)
            out = st.app.output()[mark_log:]
            starts, ends = len(re.findall(QUEUE_FULL, out)), re.findall(DRAINED, out)
            refused = sum(int(n) for n in ends)
            check(starts in (len(ends), len(ends) + 1),
                  f"{starts} outage starts for {len(ends)} ends:\n{out[-3000:]}")
            check(refused >= len(ends), f"{refused} refused writes in {len(ends)} outages")
            failed = out.count("CAN write failed: No buffer space available")
            check(failed <= starts, f"{failed} write failures logged in {starts} outages")
        # The session goes on: idle, the heartbeat finds the ECU, a DTC read as before.
        mark = len(st.obs.messages)
        st.send('{"TYP": 1, "CMD": 3}')
        st.obs.wait_status("ECU", 30 * SCALE, mark)
        mark = len(st.obs.messages)
        st.send('{"TYP": 1, "CMD": 1}')
        _, _, after = st.wait_reply(1, 30 * SCALE, mark)
        check(after["DATA"] == before["DATA"], f"DTCs before {before}, after {after}")
        check(st.app.running(), "the daemon ended")
        if filled:
            print(f"full transmit queue: {starts} outages, {refused} refused writes, daemon at "
                  f"{cpu:.0%} of a CPU meanwhile", flush=True)
        else:
            print(f"full transmit queue: NOT REACHED: the flood did not fill can0's queue "
                  f"within {15 * SCALE}s on this host; the session went on", flush=True)


# ---- on the board: the packaged daemon as its unit runs it -------------------------------

def test_packaged_daemon_as_its_unit_runs_it():
    """tevra-app.service's command line by setpriv: the package's user tevra-app with the
    group tevra beside its own, CAP_NET_ADMIN alone and ambient, no new privileges, from
    /. The daemon sets can0 up at the configured bit rate, logs in with its credential
    file and runs the whole start-up."""
    import grp
    import pwd
    user = pwd.getpwnam("tevra-app")
    tevra = grp.getgrnam("tevra").gr_gid
    fresh_configs()
    with bench.Bench() as b:
        bus = KernelBus(b)
        tk.start_sim_ecu(b, bus, scenario(b, "11bit"))
        b.start_broker(logins=True)
        for path in [bench.CONFIG_DIR] + list(bench.CONFIG_DIR.rglob("*")):
            os.chown(path, user.pw_uid, tevra)
        cred = bench.LOGIN_DIR / "app.cred"
        os.chown(cred, user.pw_uid, user.pw_gid)
        os.chmod(cred, 0o400)
        obs = b.observe()
        argv = ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}",
                f"--groups={tevra}", "--inh-caps=+net_admin", "--ambient-caps=+net_admin",
                "--bounding-set=-all,+net_admin", "--no-new-privs", b.build / "app" / "app"]
        app = b.start("app-unit", argv, cwd="/")
        st = session.Station.__new__(session.Station)
        st.b, st.obs, st.app = b, obs, app
        st.wait_sequence(STARTUP, 30 * SCALE)
        status = tk.proc_status(app.pid)
        check(status["Uid"][0] == str(user.pw_uid), f"daemon's uids {status['Uid']}")
        check(int(status["CapEff"][0], 16) == 1 << tk.CAP_NET_ADMIN,
              f"daemon's capabilities: {status['CapEff']}")
        check("INTR_MQTT_INFO : broker user app" in app.output(), "no login with app.cred")
        check_link_commands_ran(app)
        check(bitrate("can0") == 500000, link_details("can0"))
    print("packaged daemon as tevra-app with CAP_NET_ADMIN only: start-up complete", flush=True)


if __name__ == "__main__":
    bench.enter_namespace()
    tests = [
        test_session_same_on_controllers_and_virtual_bus,
        test_bitrate_change_is_applied_by_the_driver,
        test_ecu_controller_down_and_up,
        test_full_transmit_queue,
    ]
    if os.environ.get("STATION_VM_BOARD") == "1":
        tests.append(test_packaged_daemon_as_its_unit_runs_it)
    bench.run_tests(tests)
