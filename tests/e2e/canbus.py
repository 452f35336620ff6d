"""Frames of the test's own on the virtual bus, through raw CAN sockets under the preload.

From a test (inside the bench's namespace):
    inject(b, ["7E8#024A00", "7E8#"])      writes the frames and returns once they are on the bus
    meddler(b, [{"after": "7DF#0103", "send": [...]}])
                                           a process that watches the bus and, right after
                                           each frame starting with "after", writes "send"
    bus_frames(b, since)                   the bus log as "ID#DATA" texts

Frames are written in candump form: "ID#DATA", three hex digits for an 11-bit identifier,
eight for a 29-bit one, then 0 to 8 data bytes ("7E8#" is an empty frame).

Run as a script under the preload it is the sender or the meddler itself:
    canbus.py send FRAME...
    canbus.py meddle RULES_JSON
"""
import itertools
import json
import socket
import struct
import sys
from pathlib import Path

from bench import wait_for

CAN_EFF_FLAG = 0x80000000
CAN_EFF_MASK = 0x1FFFFFFF
CAN_SFF_MASK = 0x7FF
FRAME = struct.Struct("=IB3x8s")
SELF = Path(__file__).resolve()

_names = itertools.count(1)


def frame_of(text):
    """(can_id, data) of a candump text "7E8#024A00"."""
    ident, _, hexdata = text.partition("#")
    can_id = int(ident, 16)
    if len(ident) == 8:
        can_id |= CAN_EFF_FLAG
    data = bytes.fromhex(hexdata)
    if len(data) > 8:
        raise ValueError(f"more than 8 data bytes in {text}")
    return can_id, data


def text_of(can_id, data):
    if can_id & CAN_EFF_FLAG:
        ident = "%08X" % (can_id & CAN_EFF_MASK)
    else:
        ident = "%03X" % (can_id & CAN_SFF_MASK)
    return ident + "#" + data.hex().upper()


def _open():
    s = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
    s.bind(("can0",))
    return s


def _write(s, text):
    can_id, data = frame_of(text)
    s.send(FRAME.pack(can_id, len(data), data.ljust(8, b"\0")))


# ---- in the test process ------------------------------------------------------------------


def _env(b):
    return b.preload_env([b.vcan_preload()], b.vcan_env)


def bus_frames(b, since=0):
    """Frames of the bus log from line `since` on, as "ID#DATA"."""
    out = []
    for line in b.can_frames()[since:]:
        parts = line.split()
        if len(parts) == 3:
            out.append(parts[2])
    return out


def inject(b, frames, timeout=20):
    """Writes the frames on the bus in order; returns once the bus has logged all of them."""
    mark = len(b.can_frames())
    proc = b.start(f"inject{next(_names)}", [sys.executable, SELF, "send", *frames], env=_env(b))
    rc = proc.popen.wait(timeout)
    if rc != 0:
        raise AssertionError(f"injecting {frames} failed ({rc}):\n{proc.output()[-2000:]}")
    want = [text_of(*frame_of(f)) for f in frames]

    def logged():
        seen = bus_frames(b, mark)
        it = iter(seen)
        return all(any(s == w for s in it) for w in want)  # in this order

    wait_for(logged, timeout, f"injected frames {want} in the bus log",
             detail=lambda: f"got {bus_frames(b, mark)[-20:]}")


class Meddler:
    """The meddling process: counts what it sent by reading its log."""

    def __init__(self, proc):
        self.proc = proc

    def sent(self):
        return self.proc.count(r"(?m)^sent ")

    def wait_sent(self, n, timeout=20):
        """Waits until the meddler has answered n trigger frames."""
        wait_for(lambda: self.sent() >= n, timeout, f"{n} meddler sends",
                 detail=lambda: f"got {self.sent()}:\n{self.output()[-2000:]}")

    def output(self):
        return self.proc.output()


def meddler(b, rules, timeout=20):
    """Starts a process that writes rule["send"] right after each bus frame whose text starts
    with rule["after"]; returns once it listens."""
    for r in rules:
        for f in r["send"]:
            frame_of(f)  # refuse a malformed frame here, not in the child
    proc = b.start(f"meddler{next(_names)}", [sys.executable, SELF, "meddle", json.dumps(rules)],
                   env=_env(b))
    proc.wait_log(r"(?m)^ready$", timeout)
    return Meddler(proc)


# ---- under the preload --------------------------------------------------------------------


def _send_main(frames):
    s = _open()
    for f in frames:
        _write(s, f)
    s.close()


def _meddle_main(rules):
    s = _open()
    print("ready", flush=True)
    while True:
        try:
            raw = s.recv(FRAME.size)
        except OSError as e:  # the bus is gone: the test is over
            print(f"bus closed: {e}", flush=True)
            return
        if len(raw) != FRAME.size:
            continue
        can_id, dlc, data = FRAME.unpack(raw)
        seen = text_of(can_id, data[:min(dlc, 8)])
        for r in rules:
            if seen.startswith(r["after"]):
                for f in r["send"]:
                    _write(s, f)
                print(f"sent {len(r['send'])} frames after {seen}", flush=True)


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] == "send":
        _send_main(sys.argv[2:])
    elif len(sys.argv) == 3 and sys.argv[1] == "meddle":
        _meddle_main(json.loads(sys.argv[2]))
    else:
        raise SystemExit(__doc__)
