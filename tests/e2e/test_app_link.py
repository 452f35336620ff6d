"""The daemon's start-up, configuration state and broker link, end to end.

Real app and mosquitto in private namespaces; observed on "dt/app_to_ui/resp"."""
import json

import bench
from bench import CONFIG_DIR, check

bench.enter_namespace()

WRNGCFG = '{"TYP":1,"CMD":0,"ERROR":1,"DATA":{"msg":"WRNGCFG"}}'
RESP = "dt/app_to_ui/resp"
CMD = "dt/ui_to_app/cmd"


def shipped(name):
    return (bench.SOURCE_DIR / "configs" / name).read_bytes()


def start_to_wrong_config(b):
    """Broker, observer and daemon; returns them with the index and time of the first
    WRNGCFG, once it has come as app prints it."""
    b.start_broker()
    obs = b.observe()
    app = b.start_app()
    first, at, text = obs.wait_status("WRNGCFG", 20)
    check(text == WRNGCFG, f"WRNGCFG sent as {text!r}")
    return obs, app, first, at


def restores(broken):
    bench.install_shipped_configs()
    config = CONFIG_DIR / "config.json"
    if broken is None:
        config.unlink()
    else:
        config.write_bytes(broken)
    with bench.Bench() as b:
        _, app, _, _ = start_to_wrong_config(b)
        app.wait_log(r"Default config restored successfully\.", 10)
        check(config.read_bytes() == shipped("default_config/default_config.json"),
              "config.json is not the factory copy")
        # The next attempt reads the restored file.
        app.wait_log(r"=== CAN Config ===\nPadding: 0\nBitrate: 500000\n", 10)
        check(app.output().index("OBD2_ERROR : Error while parsing json.") <
              app.output().index("Default config restored"), "log order")
        check(list(CONFIG_DIR.glob("config.json.tmp*")) == [], "temporary file left behind")


def test_missing_config_is_restored():
    restores(None)


def test_broken_config_is_restored():
    restores(b'{"can_port": {"padding": 0, "BR": ')


def test_bitrate_zero_reports_without_restore():
    bench.install_shipped_configs()
    config = CONFIG_DIR / "config.json"
    cfg = json.loads(config.read_text())
    cfg["can_port"]["BR"] = 0
    config.write_text(json.dumps(cfg, indent=4))
    before = config.read_bytes()
    with bench.Bench() as b:
        obs, app, first, _ = start_to_wrong_config(b)
        # The first report may have been held while the broker link came up: the pace is
        # taken between the two after it.
        second, t2, _ = obs.wait_status("WRNGCFG", 10, start=first + 1)
        _, t3, _ = obs.wait_status("WRNGCFG", 10, start=second + 1)
        check(0.8 < t3 - t2 < 2.0, f"attempts {t3 - t2:.2f} s apart, expected about 1 s")
        check("OBD2_ERROR : Incorrect bitrate" in app.output(), "no 'Incorrect bitrate' line")
        check("restored" not in app.output(), "the factory copy was restored")
        check(config.read_bytes() == before, "config.json changed")
        check("ip link set" not in app.output() and "INIT CAN SOCKET" not in app.output(),
              "the CAN link was touched with a bit rate of 0")


def test_reconnects_and_takes_the_retained_command_after_a_broker_restart():
    bench.install_shipped_configs()
    with bench.Bench() as b:
        b.start_vcan()  # no ECU on the bus: the daemon reports NOECU and takes commands
        b.start_broker()
        app = b.start_app()
        app.wait_log(r"INTR_MQTT_INFO : successfully Subscribed topics", 20)
        obs = b.observe()
        obs.wait_status("NOECU", 20)
        obs.close()
        b.observers.remove(obs)

        b.stop_broker()
        app.wait_log(r"Callback: connection lost", 20)
        mark = len(app.output())
        # Refused connects, each a second apart. The first is logged in full; the later ones
        # are counted into one summary line at most every 10 s: k more in s whole seconds.
        app.wait_log(r"INTR_MQTT_ERROR : Failed to connect \[-?\d+\]\n", 20, start=mark)
        summary = app.wait_log(r"INTR_MQTT_ERROR : Failed to connect \[-?\d+\] "
                               r"\(repeated (\d+) times in (\d+) s, (\d+) in all\)", 40,
                               start=mark)
        k, s, total = (int(g) for g in summary.groups())
        check(s >= 10, f"summary after {s} s, not after 10 s")
        check(total == k + 1, f"summary counts {k} since the first but {total} in all")
        check((s + 1) / k >= 0.8, f"{k} connect retries in {s} s: faster than a second apart")
        check(s / k <= 3.2, f"{k} connect retries in {s} s: slower than a second apart")
        retries = app.count(r"Retrying to connect", mark)
        check(retries <= 3, f"{retries} retry lines before the first summary: not summarised")

        b.start_broker()
        setter = b.observe(topics=(RESP,))
        setter.publish(CMD, '{"TYP": 1, "CMD": 11}', qos=1, retain=True)
        app.wait_log(r"INTR_MQTT_INFO : successfully Subscribed topics", 20, start=mark)
        ended = app.wait_log(r"INTR_MQTT_INFO : Failed to connect ended after (\d+) times", 5,
                             start=mark)
        check(int(ended.group(1)) >= total, f"outage ended after {ended.group(1)} connect "
                                            f"failures, fewer than the {total} summarised")

        app.wait_log(r"\[DEBUG\] TYP=1, CMD=11", 10, start=mark)
        # Idle now: the heartbeat reports NOECU about every 4 to 5 s.
        first, _, _ = setter.wait_status("NOECU", 20)
        setter.wait_status("NOECU", 20, start=first + 1)


bench.run_tests([
    test_missing_config_is_restored,
    test_broken_config_is_restored,
    test_bitrate_zero_reports_without_restore,
    test_reconnects_and_takes_the_retained_command_after_a_broker_restart,
])
