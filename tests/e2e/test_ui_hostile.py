"""End-to-end: the real `ui` (offscreen) against messages no peer sends.

A nesting 100,000 deep (also retained, so it is there when `ui` starts), a DTC reply of
10,000 codes, one code of 5 MB and texts of 5 MB on the reply topics: `ui` drops each
with one short log line, keeps running and handles the next real message as usual.
The figures (event-loop stalls, memory) are scripts/measure_ui_hostile.py's.
"""

import hostile
import bench
from bench import check
from test_ui_mqtt import PUB_CMD11, start_broker, start_ui

FOTA_TOPIC = "dt/fota_to_ui/resp"
DROPPED = r"\[MQTT\] (ECU|OTA) message dropped \("
# A drop line: the reason, a quote of 40 bytes at most and the size.
LONGEST_DROP_LINE = 200
NOECU = b'{"TYP":1,"CMD":0,"ERROR":1,"DATA":{"msg":"NOECU"}}'
ECU = b'{"TYP":1,"CMD":0,"ERROR":0,"DATA":{"msg":"ECU"}}'


def drop_lines(text):
    return [line for line in text.splitlines() if " message dropped (" in line]


def test_hostile_messages_dropped():
    with bench.Bench() as b:
        broker = start_broker(b)
        pub = bench.MessageLog(["sim/unused"])
        pub.wait_connected()
        pub.publish(hostile.RESP_TOPIC, hostile.deep(), qos=1, retain=True)
        ui = start_ui(b)
        broker.wait_count(PUB_CMD11.pattern, 1, 20)
        ui.wait_log(DROPPED + r"200000 bytes, at most 8192\): \[{40}\.\.\. \(200000 bytes\)", 20)
        check(ui.running(), "ui died on the retained deep nesting")
        pub.publish(hostile.RESP_TOPIC, b"", qos=1, retain=True)
        pub.publish(hostile.RESP_TOPIC, NOECU, qos=1)
        ui.wait_log(r"\[Main\] Boot overlay closed on 'NOECU'", 20)

        before = len(ui.output())
        cases = [(hostile.RESP_TOPIC, hostile.deep()),
                 (hostile.RESP_TOPIC, hostile.deep(9)),  # small, but too deep
                 (hostile.RESP_TOPIC, hostile.many_codes()),
                 (hostile.RESP_TOPIC, hostile.many_codes(385)),  # small, too many codes
                 (hostile.RESP_TOPIC, hostile.dtc_reply(["P030100000"])),
                 (hostile.RESP_TOPIC, hostile.long_code()),
                 (FOTA_TOPIC, hostile.deep()),
                 (FOTA_TOPIC, hostile.long_text())]
        cases += [(hostile.RESP_TOPIC, hostile.long_text())] * 10
        for topic, payload in cases:
            pub.publish(topic, payload, qos=1, timeout=60)
        ui.wait_count(DROPPED, len(cases), 60, start=before)
        # The next real message is handled as before.
        pub.publish(hostile.RESP_TOPIC, ECU, qos=1)
        ui.wait_log(r'\[MQTT\] ECU message received: \{"TYP":1,"CMD":0,"ERROR":0,'
                    r'"DATA":\{"msg":"ECU"\}\}', 20, start=before)
        check(ui.running(), "ui died on a hostile message")

        grown = ui.output()[before:]
        lines = drop_lines(grown)
        check(len(lines) == len(cases), f"{len(lines)} drop lines for {len(cases)} messages")
        longest = max(len(line.encode()) for line in lines)
        check(longest <= LONGEST_DROP_LINE, f"a drop line of {longest} bytes")
        check(len(grown) < 100 * len(cases) + 2000, f"log grew by {len(grown)} bytes")
        check(ui.count(r"Error in handle_mqtt_data") == 0, "a dropped message reached the router")


if __name__ == "__main__":
    bench.enter_namespace()
    bench.run_tests([test_hostile_messages_dropped])
