"""Python's own socket.AF_CAN raw sockets, unchanged, on the virtual bus.

Run as: test_python_socket.py --bus <vcan_bus> --preload <libvcan_preload.so>
The script starts a bus with can0 and can1, then runs its test cases in a
second python under the preload.
"""

import errno
import os
import re
import select
import socket
import struct
import sys
import time
import unittest

sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vcan_harness  # noqa: E402
from vcan_harness import CAN_EFF_FLAG, WAIT, frame, parse  # noqa: E402

CAN_FILTER = struct.Struct("=II")
CAN_RTR_FLAG = 0x40000000
CAN_ERR_FLAG = 0x20000000
CAN_INV_FILTER = 0x20000000
CAN_SFF_MASK = 0x7FF
CAN_ERR_MASK = 0x1FFFFFFF
CAN_ERR_CRTL = 0x4
SO_TIMESTAMP = 29  # and SCM_TIMESTAMP
CAN_RAW_ERR_FILTER = 2


class PythonRawSockets(unittest.TestCase):
    def setUp(self):
        self.socks = []

    def tearDown(self):
        for s in self.socks:
            s.close()

    def open(self, ifname="can0"):
        s = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
        self.socks.append(s)
        if ifname is not None:
            s.bind((ifname,))
        s.settimeout(WAIT)
        return s

    def drain(self, s, count, quiet=0.2):
        """The next `count` frames on s, each awaited up to WAIT s, then any that follow
        within `quiet` s: a frame too many shows up in the list."""
        got = []
        while len(got) < count and select.select([s], [], [], WAIT)[0]:
            got.append(parse(s.recv(16)))
        while select.select([s], [], [], quiet)[0]:
            got.append(parse(s.recv(16)))
        return got

    def test_send_and_receive(self):
        tx, rx = self.open(), self.open()
        tx.send(frame(0x7DF, b"\x02\x01\x00"))
        self.assertEqual(parse(rx.recv(16)), (0x7DF, b"\x02\x01\x00"))
        tx.send(frame(CAN_EFF_FLAG | 0x18DB33F1, b"\x02\x09\x02"))
        # A buffer sized for CAN FD still gets one classic 16-byte frame.
        raw = rx.recv(72)
        self.assertEqual(len(raw), 16)
        self.assertEqual(parse(raw), (CAN_EFF_FLAG | 0x18DB33F1, b"\x02\x09\x02"))
        self.assertEqual(self.drain(tx, 0), [], "the sender does not see its own frames")

    def test_recvfrom_names_the_interface(self):
        on0, on1, anywhere = self.open("can0"), self.open("can1"), self.open("")
        on0.send(frame(0x100, b"\x00"))
        on1.send(frame(0x101, b"\x01"))
        got = []
        for _ in range(2):
            raw, addr = anywhere.recvfrom(16)
            got.append((addr[0], parse(raw)))
        self.assertEqual(got, [("can0", (0x100, b"\x00")), ("can1", (0x101, b"\x01"))])
        self.assertEqual(self.drain(on0, 0), [], "can0 does not see can1's frames")
        # A socket bound to every interface names the one to send on.
        anywhere.sendto(frame(0x102), ("can0",))
        self.assertEqual(parse(on0.recv(16)), (0x102, b""))

    def test_filters(self):
        tx = self.open()
        answers = self.open()
        answers.setsockopt(socket.SOL_CAN_RAW, socket.CAN_RAW_FILTER,
                           CAN_FILTER.pack(0x7E8, 0x7F8))
        not_functional = self.open()
        not_functional.setsockopt(socket.SOL_CAN_RAW, socket.CAN_RAW_FILTER,
                                  CAN_FILTER.pack(CAN_INV_FILTER | 0x7DF, CAN_SFF_MASK))
        standard_only = self.open()
        standard_only.setsockopt(socket.SOL_CAN_RAW, socket.CAN_RAW_FILTER,
                                 CAN_FILTER.pack(0x7E8, CAN_SFF_MASK | CAN_EFF_FLAG))
        nothing = self.open()
        nothing.setsockopt(socket.SOL_CAN_RAW, socket.CAN_RAW_FILTER, b"")
        for can_id in (0x7DF, 0x7E8, 0x7E9, 0x123, CAN_EFF_FLAG | 0x7E8):
            tx.send(frame(can_id))
        ids = lambda s, n: [can_id for can_id, _ in self.drain(s, n)]  # noqa: E731
        self.assertEqual(ids(answers, 3), [0x7E8, 0x7E9, CAN_EFF_FLAG | 0x7E8])
        self.assertEqual(ids(not_functional, 4), [0x7E8, 0x7E9, 0x123, CAN_EFF_FLAG | 0x7E8])
        self.assertEqual(ids(standard_only, 1), [0x7E8])
        self.assertEqual(ids(nothing, 0), [])
        packed = answers.getsockopt(socket.SOL_CAN_RAW, socket.CAN_RAW_FILTER, 64)
        self.assertEqual(packed, CAN_FILTER.pack(0x7E8, 0x7F8))

    def test_error_frames_need_the_error_mask(self):
        tx, plain, errors = self.open(), self.open(), self.open()
        errors.setsockopt(socket.SOL_CAN_RAW, CAN_RAW_ERR_FILTER, CAN_ERR_MASK)
        tx.send(frame(CAN_ERR_FLAG | CAN_ERR_CRTL, bytes(8)))
        tx.send(frame(0x200))
        self.assertEqual([i for i, _ in self.drain(plain, 1)], [0x200])
        self.assertEqual([i for i, _ in self.drain(errors, 2)],
                         [CAN_ERR_FLAG | CAN_ERR_CRTL, 0x200])

    def test_timestamps_on_request(self):
        tx, rx = self.open(), self.open()
        rx.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMP, 1)
        before = time.time()
        tx.send(frame(0x300))
        raw, anc, flags, addr = rx.recvmsg(16, socket.CMSG_SPACE(16))
        after = time.time()
        self.assertEqual(parse(raw), (0x300, b""))
        self.assertEqual(len(anc), 1)
        level, kind, data = anc[0]
        self.assertEqual((level, kind), (socket.SOL_SOCKET, SO_TIMESTAMP))
        sec, usec = struct.unpack("@ll", data[:16])
        # Wall-clock time of the bus (to the microsecond), between sending and receiving.
        stamp = sec + usec / 1e6
        self.assertTrue(before - 1e-3 <= stamp <= after + 1e-3, (before, stamp, after))
        self.assertTrue(flags & socket.MSG_DONTROUTE)
        self.assertEqual(addr[0], "can0")

    def test_loopback_and_own_messages(self):
        tx, rx = self.open(), self.open()
        self.assertEqual(tx.getsockopt(socket.SOL_CAN_RAW, socket.CAN_RAW_LOOPBACK), 1)
        self.assertEqual(tx.getsockopt(socket.SOL_CAN_RAW, socket.CAN_RAW_RECV_OWN_MSGS), 0)
        tx.setsockopt(socket.SOL_CAN_RAW, socket.CAN_RAW_RECV_OWN_MSGS, 1)
        tx.send(frame(0x400))
        _, _, own_flags, _ = tx.recvmsg(16)
        _, _, other_flags, _ = rx.recvmsg(16)
        self.assertTrue(own_flags & socket.MSG_CONFIRM)
        self.assertFalse(other_flags & socket.MSG_CONFIRM)
        tx.setsockopt(socket.SOL_CAN_RAW, socket.CAN_RAW_LOOPBACK, 0)
        tx.send(frame(0x401))
        self.assertEqual(self.drain(rx, 0) + self.drain(tx, 0), [])

    def test_timeouts_and_nonblocking(self):
        rx = self.open()
        self.assertEqual(select.select([rx], [], [], 0.1)[0], [])
        rx.settimeout(0.1)
        with self.assertRaises(TimeoutError):
            rx.recv(16)
        rx.setblocking(False)
        with self.assertRaises(BlockingIOError):
            rx.recv(16)

    def test_interface_names(self):
        index = socket.if_nametoindex("can1")
        self.assertEqual(socket.if_indextoname(index), "can1")
        self.assertNotEqual(index, socket.if_nametoindex("can0"))
        s = self.open(None)
        with self.assertRaises(OSError) as ctx:
            s.bind(("can9",))
        self.assertEqual(ctx.exception.errno, errno.ENODEV)
        with self.assertRaises(OSError) as ctx:
            s.send(frame(0x1))
        self.assertEqual(ctx.exception.errno, errno.ENXIO)
        self.assertEqual(s.getsockopt(socket.SOL_SOCKET, socket.SO_TYPE), socket.SOCK_RAW)

    def test_bus_log_in_candump_format(self):
        tx = self.open("can1")
        tx.send(frame(0x5A5, b"\xde\xad\xbe\xef"))
        tx.send(frame(CAN_EFF_FLAG | 0x18DAF110, b"\x03\x41\x0c\x1a"))
        tx.send(frame(CAN_RTR_FLAG | 0x123))
        log_path = os.environ["VCAN_TEST_LOG"]

        def lines():
            with open(log_path, encoding="ascii") as f:
                return [ln for ln in f.read().splitlines() if " can1 " in ln]

        vcan_harness.wait_for(lambda: len(lines()) >= 3, 20, "three lines in the bus log")
        got = lines()[-3:]
        for line in got:
            self.assertRegex(line, r"^\(\d{10}\.\d{6}\) can1 \S+$")
        self.assertEqual([ln.split()[2] for ln in got],
                         ["5A5#DEADBEEF", "18DAF110#03410C1A", "123#R"])


if __name__ == "__main__":
    vcan_harness.unittest_main(__file__, "can0,can1")
