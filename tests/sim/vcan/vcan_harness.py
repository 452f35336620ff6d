"""Starts a vcan_bus of its own for an end-to-end test and stops it again.

Test scripts take --bus <vcan_bus> --preload <libvcan_preload.so>. Programs run
on the bus get env() as their environment.
"""

import argparse
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "e2e"))
from bench import wait_for  # noqa: E402  (the scripts on the bus use it from here too)

WAIT = 10  # s for a frame that must come, on a busy machine too

# struct can_frame as raw sockets read and write it: identifier, length, 8 data bytes.
CAN_FRAME = struct.Struct("=IB3x8s")
CAN_EFF_FLAG = 0x80000000


def frame(can_id, data=b""):
    """The record of a frame with identifier can_id (flags included) and data."""
    return CAN_FRAME.pack(can_id, len(data), data.ljust(8, b"\0"))


def parse(raw):
    """(identifier, data) of a received record."""
    can_id, length, data = CAN_FRAME.unpack(raw)
    return can_id, data[:length]


def parse_args(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--bus", required=True, help="vcan_bus program")
    parser.add_argument("--preload", required=True, help="libvcan_preload.so")
    args, rest = parser.parse_known_args(argv)
    return args, rest


class VcanBus:
    def __init__(self, bus_program, preload, interfaces="can0"):
        self.bus_program = bus_program
        self.preload = preload
        self.interfaces = interfaces
        self.dir = None
        self.proc = None

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="vcan-")
        self.path = os.path.join(self.dir, "bus")
        self.log_path = os.path.join(self.dir, "bus.log")
        self.stderr_path = os.path.join(self.dir, "bus.stderr")
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(
                [self.bus_program, "--socket", self.path, "--interfaces", self.interfaces,
                 "--log", self.log_path],
                stderr=err, env=self._plain_env())
        try:
            wait_for(lambda: os.path.exists(self.path) or self.proc.poll() is not None, 20,
                     "the bus socket")
            if self.proc.poll() is not None:
                raise AssertionError("vcan_bus exited: " + self.bus_stderr())
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        if self.proc is not None and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        if self.dir is not None:
            shutil.rmtree(self.dir, ignore_errors=True)
        return False

    @staticmethod
    def _plain_env():
        env = dict(os.environ)
        env.pop("LD_PRELOAD", None)
        env.pop("VCAN_SOCKET", None)
        return env

    def env(self):
        env = self._plain_env()
        env["LD_PRELOAD"] = self.preload
        env["VCAN_SOCKET"] = self.path
        return env

    def bus_stderr(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def log_lines(self):
        """The bus log, each line split into (timestamp, interface, frame)."""
        if not os.path.exists(self.log_path):
            return []
        out = []
        with open(self.log_path, encoding="ascii") as f:
            for line in f.read().splitlines():
                stamp, ifname, frame = line.split()
                out.append((stamp, ifname, frame))
        return out


def run_inside(bus, script, extra_env=None):
    """Runs this test script again under the preload; returns its exit code."""
    env = bus.env()
    env["VCAN_TEST_LOG"] = bus.log_path
    env.update(extra_env or {})
    return subprocess.call([sys.executable, script, "--inside"], env=env)


def unittest_main(script, interfaces):
    """Entry point of a unittest script that runs on the bus: outside, it starts a
    bus with these interfaces and runs the script again under the preload; inside
    (with --inside), it runs the tests."""
    if "--inside" in sys.argv:
        unittest.main(module="__main__", argv=[sys.argv[0], "-v"])
    args, _ = parse_args()
    with VcanBus(args.bus, args.preload, interfaces) as bus:
        rc = run_inside(bus, os.path.abspath(script))
        if rc != 0:
            sys.stderr.write(bus.bus_stderr())
    sys.exit(rc)
