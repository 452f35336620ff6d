#!/usr/bin/env python3
"""Prints, on the simulated bench, the time from publishing a command while the daemon
is idle to its first request frame on the bus, and the daemon's CPU use while idle with
an ECU answering. Runs in private namespaces like the end-to-end tests.

usage: scripts/measure_session.py <build dir> [samples]
"""
import random
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import bench  # noqa: E402
from measure_app_idle import cpu_seconds  # noqa: E402
from session import SCENARIOS, STARTUP, shipped_station  # noqa: E402


def first_request_after(b, t_wall, marker):
    """Bus time of the first frame starting with marker sent at t_wall or later."""
    def found():
        for line in b.can_frames():
            ts, _, frame = line.split()
            ts = float(ts.strip("()"))
            if ts >= t_wall - 0.001 and frame.startswith(marker):
                return ts
        return None

    return bench.wait_for(found, 20, f"{marker} request frame on the bus", interval=0.01)


def main():
    bench.enter_namespace()
    samples = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    with shipped_station(SCENARIOS / "default.json") as (b, st):
        seq = st.wait_sequence(STARTUP, 30)
        # Idle from the first heartbeat on.
        st.obs.wait_status("ECU", 20, seq[-1][0] + 1)

        c0, t0 = cpu_seconds(st.app.pid), time.monotonic()
        time.sleep(20)
        c1, t1 = cpu_seconds(st.app.pid), time.monotonic()
        idle_cpu = 100.0 * (c1 - c0) / (t1 - t0)

        latencies = []
        for _ in range(samples):
            # Publish between probes: right after an "ECU" heartbeat, plus up to 2 s.
            st.obs.wait_status("ECU", 20, len(st.obs.messages))
            time.sleep(random.uniform(0.05, 2.0))
            mark = len(st.obs.messages)
            t_wall = time.time()
            st.send('{"TYP": 1, "CMD": 1}')
            ts = first_request_after(b, t_wall, "7DF#0103")
            latencies.append((ts - t_wall) * 1000.0)
            st.wait_reply(1, 15, mark)
        print(f"command to first request frame: median {statistics.median(latencies):.2f} ms, "
              f"max {max(latencies):.2f} ms over {samples} commands (target below 5 ms)")
        print(f"daemon CPU while idle with an ECU: {idle_cpu:.2f} % of one core over "
              f"{t1 - t0:.0f} s (target below 0.5 %)")


if __name__ == "__main__":
    main()
