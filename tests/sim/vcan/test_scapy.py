"""Scapy's native CANSocket, unchanged, on the virtual bus.

Run as: test_scapy.py --bus <vcan_bus> --preload <libvcan_preload.so>
The script starts a bus with can0 and can1, then runs its test cases in a
second python under the preload. Scapy asks SIOCGSTAMP for the time of each
frame it receives; the other end is Python's own AF_CAN socket or cansend.
"""

import os
import select
import socket
import subprocess
import sys
import time
import unittest

sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vcan_harness  # noqa: E402
from vcan_harness import CAN_EFF_FLAG, WAIT, frame, parse  # noqa: E402

# The frame times are wall-clock: they must be near now, not to the millisecond.
NEAR = 60.0


class ScapyCanSocket(unittest.TestCase):
    def setUp(self):
        # Only inside, under the preload; the native socket, not python-can's.
        from scapy.config import conf
        conf.contribs["CANSocket"] = {"use-python-can": False}
        from scapy.contrib import cansocket, cansocket_native
        from scapy.layers.can import CAN
        self.assertIs(cansocket.CANSocket, cansocket_native.NativeCANSocket)
        self.CANSocket = cansocket.CANSocket
        self.CAN = CAN

    def scapy_socket(self, channel="can0", **kwargs):
        s = self.CANSocket(channel=channel, **kwargs)
        self.addCleanup(s.close)
        return s

    def raw_socket(self, ifname="can0"):
        s = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
        self.addCleanup(s.close)
        s.bind((ifname,))
        s.settimeout(WAIT)
        return s

    def scapy_recv(self, s):
        """The next packet on scapy socket s; fails if none comes within WAIT s."""
        ready, _, _ = select.select([s], [], [], WAIT)
        self.assertTrue(ready, "no frame for scapy within %d s" % WAIT)
        pkt = s.recv()
        self.assertIsNotNone(pkt)
        return pkt

    def assert_near_now(self, stamp, sent_at):
        self.assertIsInstance(stamp, float)
        self.assertLess(abs(stamp - sent_at), NEAR, "frame time %f, sent at %f" % (stamp, sent_at))

    def test_scapy_sends(self):
        tx, rx = self.scapy_socket(), self.raw_socket()
        tx.send(self.CAN(identifier=0x7DF, data=b"\x02\x01\x0c"))
        tx.send(self.CAN(flags="extended", identifier=0x18DB33F1, data=b"\x02\x09\x02"))
        self.assertEqual(parse(rx.recv(16)), (0x7DF, b"\x02\x01\x0c"))
        self.assertEqual(parse(rx.recv(16)), (CAN_EFF_FLAG | 0x18DB33F1, b"\x02\x09\x02"))

    def test_scapy_receives_with_the_frame_time(self):
        rx, tx = self.scapy_socket(), self.raw_socket()
        sent_at = time.time()
        tx.send(frame(0x7E8, b"\x04\x41\x0c\x1a\xf8"))
        tx.send(frame(CAN_EFF_FLAG | 0x18DAF110, b"\x03\x41\x0d\x32"))
        first, second = self.scapy_recv(rx), self.scapy_recv(rx)
        self.assertEqual((first.identifier, int(first.flags), first.data),
                         (0x7E8, 0, b"\x04\x41\x0c\x1a\xf8"))
        self.assertEqual((second.identifier, first.flags.extended, second.flags.extended,
                          second.data),
                         (0x18DAF110, False, True, b"\x03\x41\x0d\x32"))
        self.assert_near_now(first.time, sent_at)
        self.assert_near_now(second.time, sent_at)
        self.assertLessEqual(first.time, second.time)

    def test_sniff_frames_from_cansend(self):
        from scapy.sendrecv import sniff
        rx = self.scapy_socket(channel="can1",
                               can_filters=[{"can_id": 0x7E8, "can_mask": 0x7F8}])
        sent_at = time.time()
        for text in ["7DF#02010D", "7E9#03410D34", "7EA#03410D35"]:
            subprocess.run(["cansend", "can1", text], check=True, timeout=WAIT)
        got = sniff(opened_socket=rx, count=2, timeout=WAIT)
        self.assertEqual([(p.identifier, p.data) for p in got],
                         [(0x7E9, b"\x03\x41\x0d\x34"), (0x7EA, b"\x03\x41\x0d\x35")])
        for p in got:
            self.assert_near_now(p.time, sent_at)


if __name__ == "__main__":
    vcan_harness.unittest_main(__file__, "can0,can1")
