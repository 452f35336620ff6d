#!/usr/bin/python3
"""Frames per second through the virtual CAN bus between two processes.

A sender writes numbered frames on can0 as fast as it can; a receiver in
another process reads them and checks that none is lost or out of order. Both
are plain python raw CAN sockets under the preload library.

    scripts/measure_vcan_throughput.py [--build build] [--frames 200000] [--log]
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tests", "e2e"))
from bench import wait_for  # noqa: E402

RECEIVER = r"""
import socket, struct, sys, time
count = int(sys.argv[1])
s = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
s.bind(("can0",))
s.settimeout(10)
print("ready", flush=True)
unpack = struct.Struct("=I4xQ").unpack
first = None
for expected in range(count):
    raw = s.recv(16)
    if first is None:
        first = time.monotonic()
    can_id, seq = unpack(raw)
    if seq != expected:
        print("error: frame %d arrived as number %d" % (seq, expected), flush=True)
        sys.exit(1)
last = time.monotonic()
print("received %d %.6f" % (count, last - first), flush=True)
"""

SENDER = r"""
import socket, struct, sys, time
count = int(sys.argv[1])
s = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
s.bind(("can0",))
pack = struct.Struct("=IB3xQ").pack
send = s.send
start = time.monotonic()
for seq in range(count):
    send(pack(0x123, 8, seq))
print("sent %d %.6f" % (count, time.monotonic() - start), flush=True)
"""


def main():
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(top, "build"), help="build tree")
    parser.add_argument("--frames", type=int, default=200000)
    parser.add_argument("--log", action="store_true", help="let the bus write its log")
    args = parser.parse_args()

    bus_program = os.path.join(args.build, "sim", "vcan", "vcan_bus")
    preload = os.path.join(args.build, "sim", "vcan", "libvcan_preload.so")
    for path in (bus_program, preload):
        if not os.path.exists(path):
            sys.exit("missing %s: build the tree first" % path)

    tmp = tempfile.mkdtemp(prefix="vcan-throughput-")
    sock = os.path.join(tmp, "bus")
    cmd = [bus_program, "--socket", sock]
    if args.log:
        cmd += ["--log", os.path.join(tmp, "bus.log")]
    bus = subprocess.Popen(cmd)
    procs = []
    try:
        wait_for(lambda: os.path.exists(sock) or bus.poll() is not None, 20, "bus socket")
        if bus.poll() is not None:
            sys.exit("vcan_bus did not start")
        env = dict(os.environ, LD_PRELOAD=preload, VCAN_SOCKET=sock)
        receiver = subprocess.Popen([sys.executable, "-c", RECEIVER, str(args.frames)],
                                    env=env, stdout=subprocess.PIPE, text=True)
        procs.append(receiver)
        if receiver.stdout.readline().strip() != "ready":
            sys.exit("receiver did not start")
        sender = subprocess.Popen([sys.executable, "-c", SENDER, str(args.frames)],
                                  env=env, stdout=subprocess.PIPE, text=True)
        procs.append(sender)
        sent = sender.communicate(timeout=300)[0].split()
        received = receiver.communicate(timeout=300)[0]
        if sender.returncode != 0 or receiver.returncode != 0:
            print(received.strip())
            sys.exit("FAILED: frames lost or out of order")
        _, count, seconds = received.split()
        rate = int(count) / float(seconds)
        print("sender:   %s frames in %.3f s" % (sent[1], float(sent[2])))
        print("receiver: %s frames in order, none lost, in %.3f s" % (count, float(seconds)))
        print("throughput: %.0f frames/s%s" % (rate, " (bus log on)" if args.log else ""))
        if rate < 50000:
            sys.exit("below the 50000 frames/s target")
    finally:
        for p in procs:
            if p.poll() is None:
                os.kill(p.pid, signal.SIGTERM)
                p.wait()
        if bus.poll() is None:
            os.kill(bus.pid, signal.SIGTERM)
            bus.wait(timeout=5)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
