"""The virtual bench for the engine: the virtual CAN bus, simulated ECUs and the engine
driver under the preload library. Used by the end-to-end test and the measurement script.

Every process is started here, logged to a file in a temporary directory, and stopped by its
pid when the bench closes.
"""

import json
import os
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "e2e"))
from bench import check, wait_for  # noqa: E402


class EngineBench:
    def __init__(self, driver, sim_ecu, vcan_bus, preload):
        self.driver = driver
        self.sim_ecu = sim_ecu
        self.vcan_bus = vcan_bus
        self.preload = preload
        self.work = Path(tempfile.mkdtemp(prefix="engine_e2e_"))
        self.bus_path = str(self.work / "bus")
        self.procs = {}
        self.logs = []
        self.runs = 0
        # Programs built with ASan get the preload ahead of the sanitizer runtime.
        asan = os.environ.get("ASAN_OPTIONS", "")
        self.under_bus = {
            "LD_PRELOAD": preload,
            "VCAN_SOCKET": self.bus_path,
            "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0",
        }

    def __enter__(self):
        self._start("bus", [self.vcan_bus, "--socket", self.bus_path,
                            "--log", str(self.work / "candump.log")], None)
        wait_for(lambda: os.path.exists(self.bus_path), 20, "bus socket")
        return self

    def __exit__(self, *exc):
        for name in list(self.procs):
            self.stop(name)
        for log in self.logs:
            log.close()
        for f in self.work.iterdir():
            f.unlink()
        self.work.rmdir()
        return False

    def _start(self, name, argv, env):
        log = open(self.work / f"{name}.log", "wb")
        self.logs.append(log)
        full = dict(os.environ)
        full.update(env or {})
        p = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, env=full)
        self.procs[name] = p
        return p

    def output(self, name):
        path = self.work / f"{name}.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def start_ecu(self, name, scenario):
        """Starts a simulated ECU from a scenario file or a scenario dict."""
        if isinstance(scenario, dict):
            path = self.work / f"{name}.json"
            path.write_text(json.dumps(scenario))
            scenario = str(path)
        p = self._start(name, [self.sim_ecu, "--scenario", scenario], self.under_bus)
        wait_for(lambda: "answering on can0" in self.output(name) or p.poll() is not None, 20,
                 f"{name} start")
        check(p.poll() is None, f"{name} ended:\n{self.output(name)[-2000:]}")

    def stop(self, name):
        p = self.procs.pop(name)
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def run_driver(self, *args, timeout=120):
        """Runs the driver to its end; returns (exit status, RESULT lines as (tag, text))."""
        self.runs += 1
        name = f"driver{self.runs}"
        p = self._start(name, [self.driver, *map(str, args)], self.under_bus)
        try:
            rc = p.wait(timeout)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            self.procs.pop(name, None)
        results = []
        for line in self.output(name).splitlines():
            if line.startswith("RESULT "):
                tag, _, text = line[len("RESULT "):].partition(" ")
                results.append((tag, text))
        return rc, results

    def dump(self):
        for path in sorted(self.work.glob("*.log")):
            print(f"---- {path.name} ----\n{path.read_text(errors='replace')[-3000:]}",
                  flush=True)
