"""can-utils cansend and candump, unchanged, on the virtual bus.

Run as: test_can_utils.py --bus <vcan_bus> --preload <libvcan_preload.so>
"""

import os
import re
import signal
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vcan_harness  # noqa: E402

ARGS = None
PROBE = "7EF#EEEE"  # passes every candump filter used here
LINE = re.compile(r"^\(\d{10}\.\d{6}\) (\S+) (\S+)$")


class CanUtils(unittest.TestCase):
    def setUp(self):
        self.bus = vcan_harness.VcanBus(ARGS.bus, ARGS.preload, "can0,can1").__enter__()
        self.addCleanup(self.bus.__exit__, None, None, None)
        self.dumps = 0

    def cansend(self, ifname, text, check=True):
        result = subprocess.run(["cansend", ifname, text], env=self.bus.env(),
                                capture_output=True, text=True, timeout=10)
        if check:
            self.assertEqual(result.returncode, 0, result.stderr)
        return result

    def candump(self, *args):
        """Starts candump -L and returns a function giving its (ifname, frame) lines."""
        self.dumps += 1
        out_path = os.path.join(self.bus.dir, "candump%d.out" % self.dumps)
        out = open(out_path, "w")
        proc = subprocess.Popen(["candump", "-L", *args], stdout=out,
                                stderr=subprocess.STDOUT, env=self.bus.env())

        def stop():
            if proc.poll() is None:
                os.kill(proc.pid, signal.SIGINT)
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    os.kill(proc.pid, signal.SIGKILL)
                    proc.wait()
            out.close()

        self.addCleanup(stop)

        def lines():
            with open(out_path) as f:
                text = f.read().splitlines()
            got = []
            for line in text:
                m = LINE.match(line)
                self.assertIsNotNone(m, "not a candump log line: %r" % line)
                got.append((m.group(1), m.group(2)))
            return got

        return lines

    def wait_ready(self, *dumps):
        """candump gives no sign once it listens: send probes until each shows one."""
        def heard():
            if all(any(f == PROBE for _, f in d()) for d in dumps):
                return True
            self.cansend("can0", PROBE)
            return False

        vcan_harness.wait_for(heard, 20, "probe in every candump output", interval=0.1)

    @staticmethod
    def without_probes(lines):
        return [ln for ln in lines if ln[1] != PROBE]

    def wait_lines(self, dump, count):
        vcan_harness.wait_for(lambda: len(self.without_probes(dump())) >= count, 20,
                              "%d frames in candump output" % count)
        # And no more than that: the bus delivers in order, so a frame too many, sent to
        # this candump before the probe, shows up in the list by the time the probe does.
        probes = sum(1 for _, f in dump() if f == PROBE)
        self.cansend("can0", PROBE)
        vcan_harness.wait_for(lambda: sum(1 for _, f in dump() if f == PROBE) > probes, 20,
                              "probe after %d frames in candump output" % count)
        return self.without_probes(dump())

    def test_cansend_to_candump(self):
        dump = self.candump("can0")
        self.wait_ready(dump)
        sent = ["7DF#0201000000000000", "18DB33F1#02010C", "123#R", "456#", "7E8#1122334455667788"]
        for text in sent:
            self.cansend("can0", text)
        self.assertEqual(self.wait_lines(dump, len(sent)), [("can0", t) for t in sent])
        logged = [(ifname, f) for _, ifname, f in self.bus.log_lines() if f != PROBE]
        self.assertEqual(logged, [("can0", t) for t in sent])

    def test_candump_filters_and_interfaces(self):
        answers = self.candump("can0,7E8:7F8")
        not_functional = self.candump("can0,7DF~7FF")
        everything = self.candump("any")
        self.wait_ready(answers, not_functional, everything)
        for ifname, text in [("can0", "7DF#02010D"), ("can0", "7E8#03410D32"),
                             ("can1", "7E8#03410D33"), ("can0", "7E9#03410D34"),
                             ("can0", "123#00")]:
            self.cansend(ifname, text)
        self.assertEqual(self.wait_lines(answers, 2),
                         [("can0", "7E8#03410D32"), ("can0", "7E9#03410D34")])
        self.assertEqual(self.wait_lines(not_functional, 3),
                         [("can0", "7E8#03410D32"), ("can0", "7E9#03410D34"),
                          ("can0", "123#00")])
        self.assertEqual(self.wait_lines(everything, 5),
                         [("can0", "7DF#02010D"), ("can0", "7E8#03410D32"),
                          ("can1", "7E8#03410D33"), ("can0", "7E9#03410D34"),
                          ("can0", "123#00")])

    def test_cansend_unknown_interface_fails(self):
        result = self.cansend("can9", "123#00", check=False)
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(self.bus.log_lines(), [])


if __name__ == "__main__":
    ARGS, rest = vcan_harness.parse_args()
    unittest.main(argv=[sys.argv[0], "-v"] + rest)
