"""The bench of the replay tests: the simulated ECU replays a recorded log."""

import bench


class ReplayBench(bench.Bench):
    """A bench whose simulated ECU replays a log instead of playing a scenario."""

    def __init__(self, log):
        super().__init__()
        self.replay_log = log

    def start_ecu(self, scenario, extra_args=(), name="sim_ecu"):
        if not self.vcan_env:
            self.start_vcan()
        argv = [self.build / "sim" / "ecu" / "sim_ecu", "--replay", self.replay_log]
        argv += list(extra_args)
        return self.start(name, argv, env=self.preload_env([self.vcan_preload()],
                                                           self.vcan_env))


def fresh_configs():
    """Empties the configuration folder and installs the shipped files."""
    bench.empty_configs()
    bench.install_shipped_configs()
