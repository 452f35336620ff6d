"""python-can's socketcan interface, unchanged, on the virtual bus.

Run as: test_python_can.py --bus <vcan_bus> --preload <libvcan_preload.so>
The script starts a bus with can0 and can1, then runs its test cases in a
second python under the preload.
"""

import os
import sys
import time
import unittest

sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vcan_harness  # noqa: E402

WAIT = 10  # s for a frame that must come, on a busy machine too


class PythonCan(unittest.TestCase):
    def setUp(self):
        import can  # only inside, under the preload
        self.can = can

    def bus(self, channel="can0", **kwargs):
        b = self.can.Bus(interface="socketcan", channel=channel, **kwargs)
        self.addCleanup(b.shutdown)
        return b

    def receive(self, bus, count, quiet=0.2):
        """The next `count` messages, each awaited up to WAIT s, then any that follow
        within `quiet` s: a message too many shows up in the list."""
        got = []
        while len(got) < count:
            msg = bus.recv(timeout=WAIT)
            if msg is None:
                return got
            got.append(msg)
        while True:
            msg = bus.recv(timeout=quiet)
            if msg is None:
                return got
            got.append(msg)

    def test_send_and_receive(self):
        tester, ecu = self.bus(), self.bus()
        before = time.time()
        tester.send(self.can.Message(arbitration_id=0x7DF, is_extended_id=False,
                                     data=[0x02, 0x01, 0x0C, 0, 0, 0, 0, 0]))
        tester.send(self.can.Message(arbitration_id=0x18DB33F1, is_extended_id=True,
                                     data=[0x02, 0x09, 0x02]))
        first = ecu.recv(timeout=WAIT)
        second = ecu.recv(timeout=WAIT)
        after = time.time()
        self.assertIsNotNone(first)
        self.assertIsNotNone(second)
        self.assertEqual((first.arbitration_id, first.is_extended_id, bytes(first.data)),
                         (0x7DF, False, bytes([0x02, 0x01, 0x0C, 0, 0, 0, 0, 0])))
        self.assertEqual((second.arbitration_id, second.is_extended_id, bytes(second.data)),
                         (0x18DB33F1, True, bytes([0x02, 0x09, 0x02])))
        self.assertEqual(first.channel, "can0")
        # Wall-clock time of the bus (to the microsecond), between sending and receiving.
        self.assertTrue(before - 1e-3 <= first.timestamp <= after + 1e-3,
                        (before, first.timestamp, after))
        self.assertLessEqual(first.timestamp, second.timestamp)
        self.assertIsNone(ecu.recv(timeout=0.2), "no more than was sent")

    def test_filters(self):
        tester = self.bus()
        ecu_answers = self.bus(can_filters=[{"can_id": 0x7E8, "can_mask": 0x7F8,
                                             "extended": False}])
        tester_29 = self.bus(can_filters=[{"can_id": 0x18DAF100, "can_mask": 0x1FFFFF00,
                                           "extended": True}])
        for can_id, ext in [(0x7E8, False), (0x7DF, False), (0x7EF, False),
                            (0x18DAF110, True), (0x7E8, True)]:
            tester.send(self.can.Message(arbitration_id=can_id, is_extended_id=ext, data=[1]))
        ids = lambda b, n: [(m.arbitration_id, m.is_extended_id)  # noqa: E731
                            for m in self.receive(b, n)]
        self.assertEqual(ids(ecu_answers, 2), [(0x7E8, False), (0x7EF, False)])
        self.assertEqual(ids(tester_29, 1), [(0x18DAF110, True)])

    def test_own_messages_and_error_frames(self):
        own = self.bus(receive_own_messages=True)
        quiet = self.bus(ignore_rx_error_frames=True)
        listener = self.bus()
        own.send(self.can.Message(arbitration_id=0x123, is_extended_id=False, data=[9]))
        echo = own.recv(timeout=WAIT)
        self.assertIsNotNone(echo)
        self.assertEqual(echo.arbitration_id, 0x123)
        self.assertFalse(echo.is_rx, "the sender's own copy is marked as sent")
        own.send(self.can.Message(arbitration_id=0x4, is_error_frame=True, data=bytes(8)))
        got = self.receive(listener, 2)
        self.assertEqual([(m.arbitration_id, m.is_error_frame) for m in got],
                         [(0x123, False), (0x4, True)])
        self.assertEqual([m.arbitration_id for m in self.receive(quiet, 1)], [0x123])

    def test_every_channel(self):
        anywhere = self.bus(channel="")
        on1 = self.bus(channel="can1")
        on1.send(self.can.Message(arbitration_id=0x321, is_extended_id=False, data=[1, 2]))
        msg = anywhere.recv(timeout=WAIT)
        self.assertIsNotNone(msg)
        self.assertEqual((msg.channel, msg.arbitration_id), ("can1", 0x321))
        anywhere.send(self.can.Message(arbitration_id=0x322, is_extended_id=False,
                                       channel="can1", data=[3]))
        back = on1.recv(timeout=WAIT)
        self.assertIsNotNone(back)
        self.assertEqual(back.arbitration_id, 0x322)


if __name__ == "__main__":
    vcan_harness.unittest_main(__file__, "can0,can1")
