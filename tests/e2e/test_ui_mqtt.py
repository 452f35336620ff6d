"""End-to-end: the real `ui` (offscreen) against a real broker in private namespaces.

The script plays `app`: it watches what `ui` publishes and sends status words and
garbage on the reply topic. The broker logs every PUBLISH it receives, so the
announce of `ui` is counted even when no observer was connected yet.
"""

import json
import re
import time

import bench
from bench import check

CMD_TOPIC = "dt/ui_to_app/cmd"
RESP_TOPIC = "dt/app_to_ui/resp"
UI_WORKDIR = bench.SOURCE_DIR / "ui" / "resources" / "workdir"
# What the broker logs for the two announce messages of one connection.
PUB_CMD3 = re.compile(r"Received PUBLISH from \S+ \(d0, q0, r0, m\d+, 'dt/ui_to_app/cmd', "
                      r"\.\.\. \(20 bytes\)\)")
PUB_CMD11 = re.compile(r"Received PUBLISH from \S+ \(d0, q1, r1, m\d+, 'dt/ui_to_app/cmd', "
                       r"\.\.\. \(21 bytes\)\)")

ECU_INFO = {
    "ECU_INFO": {"VID": "MA1TESTVIN0000001", "CID": "CAL1", "CVN": "01AABBCCDD",
                 "ECUNM": "ECM", "PROTO": "ISO15765-4 (11-bit)", "BR": 500000},
    "LIVE_PIDS": {"ENGLD": 0, "COLTMP": 1},
}


def start_broker(b, name="mosquitto", anonymous=True):
    conf = b.work / f"{name}.conf"
    conf.write_text(f"listener 1883 127.0.0.1\nallow_anonymous {str(anonymous).lower()}\n"
                    "persistence false\nlog_dest stderr\nlog_type all\n")
    proc = b.start(name, ["mosquitto", "-c", conf])
    bench.wait_port(1883, 20, proc)
    return proc


def start_ui(b):
    cwd = UI_WORKDIR if UI_WORKDIR.is_dir() else b.work
    return b.start("ui", [b.build / "ui" / "ui"], env={"QT_QPA_PLATFORM": "offscreen"}, cwd=cwd)


def retained_command(timeout=15):
    """The retained message on the command topic, as a fresh subscriber gets it."""
    obs = bench.MessageLog([CMD_TOPIC])
    try:
        obs.wait_connected()
        _, _, text = obs.wait_for(lambda s: True, timeout, what="retained command")
        retained = [m[3] for m in obs.messages]
        return text, retained[0]
    finally:
        obs.close()


def test_announce_on_start():
    bench.install_shipped_configs()
    (bench.CONFIG_DIR / "ecu_info.json").write_text(json.dumps(ECU_INFO, indent="\t"))
    with bench.Bench() as b:
        broker = start_broker(b)
        obs = b.observe([CMD_TOPIC])
        ui = start_ui(b)
        i3, t3, text3 = obs.wait_for(lambda s: '"CMD": 3' in s, 20, what="CMD 3")
        i11, t11, text11 = obs.wait_for(lambda s: '"CMD": 11' in s, 15, start=i3, what="CMD 11")
        check(text3 == '{"TYP": 1, "CMD": 3}', f"CMD 3 text: {text3!r}")
        check(text11 == '{"TYP": 1, "CMD": 11}', f"CMD 11 text: {text11!r}")
        check(i3 < i11, "CMD 3 must come before CMD 11")
        # A window for a second announce, which must not come: ends at once if one does.
        obs.check_none(lambda s: True, 3, start=2, what="second announce")
        check(obs.texts(CMD_TOPIC) == [text3, text11], f"announced more: {obs.texts()}")
        check(len(PUB_CMD3.findall(broker.output())) == 1, "one CMD 3 at the broker")
        check(len(PUB_CMD11.findall(broker.output())) == 1, "one retained CMD 11 at the broker")
        text, retained = retained_command()
        check(text == text11 and retained, f"retained copy: {text!r} retained={retained}")

        # The boot refresh rewrote config.json from LIVE_PIDS in the 4-space form.
        cfg_text = (bench.CONFIG_DIR / "config.json").read_text()
        cfg = json.loads(cfg_text)
        shows = {s["name"]: s["show"] for s in cfg["live_page"]["sensors"]}
        check(shows["ENGLD"] == 0 and shows["COLTMP"] == 1, f"show flags: {shows}")
        check(all(v == 0 for k, v in shows.items() if k not in ECU_INFO["LIVE_PIDS"]),
              "sensors missing from LIVE_PIDS get show 0")
        check(cfg_text == json.dumps(cfg, indent=4, ensure_ascii=True), "4-space layout")
        check(not cfg_text.endswith("\n"), "no final newline")
        check(list((bench.CONFIG_DIR).glob("config.json.*")) == [], "no temporary file left")
        check(ui.running(), "ui still runs")
        ui.wait_log(r"\[Main\] First paint after \d+ ms", 15)


def test_broker_late_then_restarted():
    with bench.Bench() as b:
        ui = start_ui(b)
        # Attempts at 0, 5 and 10 s fail; the broker comes up right after the third, so
        # the attempt 5 s later connects.
        *_, (_, third) = ui.wait_count(r"\[MQTT\] Connect exception: ", 3, 30)
        broker = start_broker(b)
        broker.wait_count(PUB_CMD3.pattern, 1, 20)
        broker.wait_count(PUB_CMD11.pattern, 1, 10)
        connected = time.monotonic() - third
        check(connected <= 8.0, f"connected {connected:.1f}s after the third failed attempt")
        attempts = ui.count(r"\[MQTT\] Connect exception: ")
        check(attempts == 3, f"{attempts} failed attempts before the broker came up (0, 5, 10 s)")
        # A window for a second announce or connection, which must not come: ends at once
        # if one does.
        bench.check_quiet(
            lambda: (len(PUB_CMD3.findall(broker.output())) > 1
                     or len(PUB_CMD11.findall(broker.output())) > 1
                     or ui.count(r"\[MQTT\] Connected successfully to broker!") > 1),
            3, "second announce or connection", interval=0.05,
            detail=lambda: f"broker output tail:\n{broker.output()[-2000:]}")
        check(len(PUB_CMD3.findall(broker.output())) == 1, "announced once (CMD 3)")
        check(len(PUB_CMD11.findall(broker.output())) == 1, "announced once (CMD 11)")
        check(ui.count(r"\[MQTT\] Connected successfully to broker!") == 1, "one connection")

        # Broker restart: the library reconnects and both messages go out again.
        b.procs.remove(broker)
        broker.stop()
        ui.wait_log(r"\[MQTT\] Disconnected from broker\.", 20)
        ui.wait_log(r"\[State\] DISCONNECTED → Retrying in 5 seconds\.\.\.", 10)
        broker2 = start_broker(b, name="mosquitto2")
        broker2.wait_count(PUB_CMD3.pattern, 1, 20)
        broker2.wait_count(PUB_CMD11.pattern, 1, 15)
        out = broker2.output()
        check(PUB_CMD3.search(out).start() < PUB_CMD11.search(out).start(),
              "CMD 3 before CMD 11 after the reconnection")
        text, retained = retained_command()
        check(text == '{"TYP": 1, "CMD": 11}' and retained, f"retained copy: {text!r}")
        check(ui.count(r"\[MQTT\] Connected successfully to broker!") == 2, "reconnected once")
        check(ui.running(), "ui still runs")


def test_garbage_on_reply_topic():
    with bench.Bench() as b:
        broker = start_broker(b)
        ui = start_ui(b)
        broker.wait_count(PUB_CMD11.pattern, 1, 20)
        obs = b.observe([RESP_TOPIC])
        for payload in [b"plain words", b"\xff\xfe", b"[1, 2, 3]", b'{"TYP": 1, "DATA": [1]}']:
            obs.publish(RESP_TOPIC, payload, qos=1)
        ui.wait_log(r"\[MQTT\] Non-JSON ECU message: plain words", 15)
        ui.wait_log(r"\[MQTT\] Binary ECU message received", 10)
        ui.wait_log(r"\[MQTT\] ECU message received: \[1, 2, 3\]", 10)
        ui.wait_log(r'\[MQTT\] ECU message received: \{"TYP": 1, "DATA": \[1\]\}', 10)
        # The next real status word is handled normally: the overlay closes on it, and
        # on nothing that came before it.
        obs.publish(RESP_TOPIC, b'{"TYP":1,"CMD":0,"ERROR":1,"DATA":{"msg":"NOECU"}}', qos=1)
        ui.wait_log(r"\[Main\] Boot overlay closed on 'NOECU'", 15)
        check(ui.count(r"Boot overlay closed") == 1, "garbage must not close the boot overlay")
        check(ui.running(), "ui still runs")
        check(ui.count(r"Error in handle_mqtt_data") == 0, "nothing reached the router")


def test_refused_connection_is_retried():
    with bench.Bench() as b:
        broker = start_broker(b, anonymous=False)  # CONNACK 5: not authorised
        since = time.monotonic()
        ui = start_ui(b)
        # Both refusals, each bracketed in time as it is logged.
        (first_before, first_seen), (second_before, second_seen) = ui.wait_count(
            r"\[MQTT\] Connection failed with code 5", 2, 30, since=since)
        ui.wait_log(r"\[State\] DISCONNECTED → Retrying in 5 seconds\.\.\.", 10)
        longest, shortest = second_seen - first_before, second_before - first_seen
        check(longest >= 4.0, f"second attempt within {longest:.1f}s of the first")
        check(shortest <= 7.0, f"second attempt {shortest:.1f}s after the first")
        check(len(PUB_CMD3.findall(broker.output())) == 0, "nothing published while refused")
        check(ui.running(), "ui still runs")


if __name__ == "__main__":
    bench.enter_namespace()
    bench.run_tests([test_announce_on_start, test_broker_late_then_restarted,
                     test_garbage_on_reply_topic, test_refused_connection_is_retried])
