"""End to end: sim_ecu on the virtual CAN bus, queried by Python's own socket.AF_CAN.

usage: e2e_vcan.py <sim_ecu> <vcan_bus> <libvcan_preload.so> <scenario dir>

The parent starts the bus and two ECUs (11-bit default.json and 29-bit ecu29.json on the same
"can0"), then runs this script again as the tester under the preload library, and stops every
process it started by its pid.
"""

import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "e2e"))
from bench import check, wait_for  # noqa: E402

CAN_EFF_FLAG = 0x80000000
FRAME = struct.Struct("=IB3x8s")
WAIT = 10  # s for a frame or a reply that must come, on a busy machine too


# ---- tester (runs under the preload) ----------------------------------------


class Tester:
    def __init__(self):
        self.s = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
        self.s.bind(("can0",))

    def send(self, can_id, data):
        data = bytes(data) + b"\x55" * (8 - len(data))
        self.s.send(FRAME.pack(can_id, 8, data))

    def recv(self, timeout=WAIT):
        """(id, data) of the next frame, or None after timeout seconds."""
        self.s.settimeout(timeout)
        try:
            raw = self.s.recv(16)
        except socket.timeout:
            return None
        can_id, dlc, data = FRAME.unpack(raw)
        return can_id, data[:dlc]


def control(path, line):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as c:
        c.settimeout(WAIT)
        c.connect(path)
        c.sendall(line.encode() + b"\n")
        reply = b""
        while not reply.endswith(b"\n"):
            chunk = c.recv(128)
            if not chunk:
                break
            reply += chunk
        return reply.decode()


def check_current_data(t):
    # Supported PIDs of default.json and the fill byte 0xAA.
    t.send(0x7DF, [0x02, 0x01, 0x00])
    got = t.recv()
    check(got == (0x7E8, bytes.fromhex("0641003E7F8011AA")), f"PID 00 answer: {got}")
    check(t.recv(0.2) is None, "only the 11-bit ECU answers an 11-bit request")

    # Engine speed ramps between 800 and 3000 rpm over 10 s: asked again until it has
    # moved on, with a deadline.
    values = []

    def engine_speed():
        t.send(0x7DF, [0x02, 0x01, 0x0C])
        got = t.recv()
        check(got is not None and got[1][:3] == bytes([0x04, 0x41, 0x0C]), f"PID 0C: {got}")
        values.append(got[1][3] * 256 + got[1][4])
        return values[-1]

    engine_speed()
    try:
        wait_for(lambda: engine_speed() != values[0], WAIT, "change of engine speed",
                 interval=0.05)
    except TimeoutError:
        pass  # the check below names the fault
    check(all(3200 <= v <= 12000 for v in values), f"engine speed out of its ramp: {values}")
    check(values[0] != values[-1], f"engine speed does not change: {values[:3]}...{values[-3:]}")

    t.send(0x7DF, [0x01, 0x03])
    got = t.recv()
    check(got == (0x7E8, bytes.fromhex("06430203010420AA")), f"stored DTCs: {got}")


def check_vin_and_29bit(t):
    # VIN: first frame, flow control to 0x7E0, two consecutive frames.
    t.send(0x7DF, [0x02, 0x09, 0x02])
    ff = t.recv()
    check(ff is not None and ff[1][:2] == bytes([0x10, 0x14]), f"VIN first frame: {ff}")
    t.send(0x7E0, [0x30, 0x00, 0x00])
    cf1, cf2 = t.recv(), t.recv()
    check(cf1 is not None and cf2 is not None, "VIN consecutive frames missing")
    vin = (ff[1][2:] + cf1[1][1:] + cf2[1][1:])[3:20].decode()
    check(vin == "MA1TEST0000000001", f"VIN {vin!r}")

    # The 29-bit ECU on the same bus.
    t.send(0x18DB33F1 | CAN_EFF_FLAG, [0x02, 0x01, 0x0D])
    got = t.recv()
    check(got is not None and got[0] == (0x18DAF110 | CAN_EFF_FLAG), f"29-bit answer: {got}")
    check(got[1][:3] == bytes([0x03, 0x41, 0x0D]), f"29-bit answer: {got}")
    check(t.recv(0.2) is None, "only the 29-bit ECU answers a 29-bit request")


def check_silence(t, control_path, ecu_pid):
    # Lost and back again through the control socket.
    check(control(control_path, "silent") == "ok silent\n", "control: silent")
    t.send(0x7DF, [0x02, 0x01, 0x00])
    check(t.recv(0.5) is None, "a silent ECU answered")
    check(control(control_path, "answer") == "ok answering\n", "control: answer")
    t.send(0x7DF, [0x02, 0x01, 0x00])
    got = t.recv()
    check(got is not None and got[0] == 0x7E8, f"no answer after coming back: {got}")

    # The same with the signals.
    os.kill(ecu_pid, signal.SIGUSR1)
    wait_for(lambda: control(control_path, "status").startswith("ok silent"), WAIT,
             "silence on SIGUSR1")
    t.send(0x7DF, [0x02, 0x01, 0x00])
    check(t.recv(0.5) is None, "answered after SIGUSR1")
    os.kill(ecu_pid, signal.SIGUSR2)
    wait_for(lambda: control(control_path, "status").startswith("ok answering"), WAIT,
             "answering on SIGUSR2")
    t.send(0x7DF, [0x02, 0x01, 0x00])
    got = t.recv()
    check(got is not None and got[0] == 0x7E8, f"no answer after SIGUSR2: {got}")


def tester(control_path, ecu_pid):
    t = Tester()
    check_current_data(t)
    check_vin_and_29bit(t)
    check_silence(t, control_path, ecu_pid)
    print("tester: all checks passed", flush=True)


# ---- parent -------------------------------------------------------------------


class Run:
    """The processes of one run, each with its log in a private directory."""

    def __init__(self):
        self.work = Path(tempfile.mkdtemp(prefix="sim_ecu_e2e_"))
        self.procs = []
        self.logs = []

    def start(self, name, argv, env=None):
        log = open(self.work / f"{name}.log", "wb")
        self.logs.append(log)
        full = dict(os.environ)
        full.update(env or {})
        p = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, env=full)
        self.procs.append((name, p))
        return p

    def output(self, name):
        return (self.work / f"{name}.log").read_text(errors="replace")

    def show_logs(self):
        for name, _ in self.procs:
            print(f"---- {name} ----\n{self.output(name)[-3000:]}", flush=True)

    def close(self):
        """Stops what still runs (by its pid) and removes the directory."""
        for _, p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        for log in self.logs:
            log.close()
        for f in self.work.iterdir():
            f.unlink()
        self.work.rmdir()


def check_logs(run):
    log11 = run.output("ecu11")
    check("ECU 7E8: request 01 00 (functional) -> 41 00 3E 7F 80 11" in log11,
          "request and answer not logged")
    check("silent (control socket)" in log11, "silence not logged")
    check("silent (SIGUSR1)" in log11 and "answering again (SIGUSR2)" in log11,
          "signals not logged")
    check("stopping on signal 15" in log11, "end not logged")
    check("18DAF110" in run.output("ecu29"), "29-bit answer not logged")
    candump = (run.work / "candump.log").read_text()
    check("can0 7E8#0641003E7F8011AA" in candump, "answer missing from the bus log")


def run_bench(run, sim_ecu, vcan_bus, preload, scenarios):
    bus_path = str(run.work / "bus")
    control_path = str(run.work / "control")
    # The ECU may be built with ASan; the preload then comes before the sanitizer runtime.
    asan = os.environ.get("ASAN_OPTIONS", "")
    supp = Path(__file__).resolve().parent / "preload_leaks.supp"
    under_bus = {"LD_PRELOAD": preload, "VCAN_SOCKET": bus_path,
                 "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0",
                 "LSAN_OPTIONS": f"suppressions={supp}:print_suppressions=0"}
    run.start("bus", [vcan_bus, "--socket", bus_path, "--log", str(run.work / "candump.log")])
    wait_for(lambda: os.path.exists(bus_path), 20, "bus socket")
    ecu11 = run.start("ecu11", [sim_ecu, "--scenario", f"{scenarios}/default.json",
                                "--control", control_path], under_bus)
    ecu29 = run.start("ecu29", [sim_ecu, "--scenario", f"{scenarios}/ecu29.json"], under_bus)
    wait_for(lambda: "answering on can0" in run.output("ecu11"), 20, "11-bit ECU start")
    wait_for(lambda: "answering on can0" in run.output("ecu29"), 20, "29-bit ECU start")

    client = run.start("tester", [sys.executable, __file__, "--tester", control_path,
                                  str(ecu11.pid)],
                       {"LD_PRELOAD": preload, "VCAN_SOCKET": bus_path})
    client_rc = client.wait(60)
    print(run.output("tester"), flush=True)
    check(client_rc == 0, f"tester failed with {client_rc}")

    for p in (ecu11, ecu29):
        p.send_signal(signal.SIGTERM)
        check(p.wait(20) == 0, "sim_ecu did not end cleanly on SIGTERM")
    check(not os.path.exists(control_path), "control socket left behind")
    check_logs(run)


def main():
    run = Run()
    try:
        run_bench(run, *sys.argv[1:5])
        return 0
    except Exception as exc:
        print(f"FAIL: {exc}", flush=True)
        run.show_logs()
        return 1
    finally:
        run.close()


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--tester":
        tester(sys.argv[2], int(sys.argv[3]))
        sys.exit(0)
    sys.exit(main())
