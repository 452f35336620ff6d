#!/usr/bin/python3
"""Measures how late a status word of the daemon reaches the front end.

Usage: scripts/measure_status_latency.py <build dir> [status words forced, default 300]

Needs the targets app, ui and vcan_bus.

Runs in private namespaces with a real broker (nothing of the machine is touched): the
virtual bus without an ECU, the real daemon, the real front end (offscreen) and, beside
it, a subscriber with the front end's QoS (0) on the daemon's reply topic. Without an ECU
the daemon publishes its idle status words by itself ("NOECU"); more are forced with DTC
read commands, each answered at once with "COMER" as no ECU was found, one command at a
time, the next sent once the front end has taken in the answer to the last.

Every status word is stamped at three places, on the same CLOCK_MONOTONIC scale:
  - published: when the daemon's log line of the payload, written just before its call
    to publish, is read from its output pipe (forced words only: the daemon logs a status
    repeated unchanged once, then summarised);
  - at the broker's side: when the subscriber beside the front end receives it;
  - at the front end: when its line "[MQTT] ECU message received" for it, written in its
    MQTT client's message callback, is read from its output pipe.
The pipes are read by threads blocked on them, as the subscriber's network thread is; the
programs flush each line. Prints p50, p99 and the maximum of published -> front end,
published -> subscriber and subscriber -> front end, against the target (published ->
front end < 5 ms at the 99th percentile).
"""

import signal
import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import bench  # noqa: E402

RESP = "dt/app_to_ui/resp"
CMD = "dt/ui_to_app/cmd"
DTC_READ = b'{"TYP": 1, "CMD": 1}'
TARGET_P99_MS = 5.0
UI_RECEIVED = "[MQTT] ECU message received: "
APP_PAYLOAD = "INTER_MQTT_INFO :::: Payload ["


def word_of_line(line, prefix):
    """The status word of a logged payload after prefix, or None."""
    at = line.find(prefix)
    if at < 0:
        return None
    text = line[at + len(prefix):]
    if prefix == APP_PAYLOAD:
        text = text[:text.rfind("] Len[")] if "] Len[" in text else text
    return bench.status_word(text)


def percentile(values, q):
    """The q-th percentile (0..100) by the nearest rank."""
    ordered = sorted(values)
    rank = max(1, -(-len(ordered) * q // 100))  # ceiling
    return ordered[min(int(rank), len(ordered)) - 1]


def describe(name, delays_ms, target=None):
    if not delays_ms:
        print(f"{name}: no samples")
        return
    p99 = percentile(delays_ms, 99)
    line = (f"{name}: {len(delays_ms)} words, p50 {percentile(delays_ms, 50):.2f} ms, "
            f"p99 {p99:.2f} ms, max {max(delays_ms):.2f} ms, mean "
            f"{statistics.mean(delays_ms):.2f} ms, "
            f"{sum(1 for d in delays_ms if d >= TARGET_P99_MS)} at {TARGET_P99_MS:.0f} ms or more")
    if target is not None:
        line += f" (target p99 < {target:.0f} ms: {'PASS' if p99 < target else 'over'})"
    print(line)


def force_words(app, ui, sub, count):
    """Sends `count` DTC read commands one at a time; returns per command the stamps
    (published, at the subscriber, at the front end) of its "COMER"."""
    stamps = []
    for k in range(count):
        a0, u0, s0 = len(app.stamped()), len(ui.stamped()), len(sub.messages)
        sub.publish(CMD, DTC_READ)
        _, t_app, _ = app.wait_line(lambda s: word_of_line(s, APP_PAYLOAD) == "COMER", 20,
                                    start=a0, what=f"COMER payload {k}")
        _, t_sub, _ = sub.wait_status("COMER", 20, start=s0)
        _, t_ui, _ = ui.wait_line(lambda s: word_of_line(s, UI_RECEIVED) == "COMER", 20,
                                  start=u0, what=f"COMER received {k}")
        stamps.append((t_app, t_sub, t_ui))
    return stamps


def comer_counts(app, ui, sub):
    return (sum(1 for _, s in app.stamped() if word_of_line(s, APP_PAYLOAD) == "COMER"),
            sum(1 for _, s in ui.stamped() if word_of_line(s, UI_RECEIVED) == "COMER"),
            sum(1 for text in sub.texts(RESP) if bench.status_word(text) == "COMER"))


def settle(app, ui, sub):
    """Waits until a forced word goes through. The daemon keeps the latest command only:
    one the front end sends while it starts replaces one sent at the same time, so the
    command is sent again until its answer comes. Then waits until the three ends have
    seen the same answers, so that none is on its way when the measured rounds begin."""
    for attempt in range(1, 13):
        u0 = len(ui.stamped())
        sub.publish(CMD, DTC_READ)
        try:
            ui.wait_line(lambda s: word_of_line(s, UI_RECEIVED) == "COMER", 5, start=u0,
                         what="COMER received")
            break
        except TimeoutError:
            print(f"no answer to DTC read command {attempt} within 5 s: sending it again",
                  flush=True)
    else:
        raise TimeoutError("no COMER for 12 DTC read commands in a row")
    bench.wait_for(lambda: len(set(comer_counts(app, ui, sub))) == 1, 20,
                   "the same answers at the daemon, the subscriber and the front end",
                   detail=lambda: f"COMER counts app, ui, subscriber: {comer_counts(app, ui, sub)}")


def paired_words(ui, sub, first_sub, first_ui):
    """Every status word from the first forced one to the last, as the subscriber and the
    front end received it, paired by order: [(word, at subscriber, at front end)]. The
    broker keeps the order of one topic for each subscriber, and each forced word had
    reached both before the next command, so both lists hold the same words."""
    at_sub = [(bench.status_word(p.decode(errors="replace")), t)
              for t, topic, p, _ in list(sub.messages)[first_sub:] if topic == RESP]
    at_sub = [(w, t) for w, t in at_sub if w]
    at_ui = [(word_of_line(line, UI_RECEIVED), t) for t, line in ui.stamped(first_ui)]
    at_ui = [(w, t) for w, t in at_ui if w]

    def through_last_forced(words):
        last = max(i for i, (w, _) in enumerate(words) if w == "COMER")
        return words[:last + 1]

    at_sub, at_ui = through_last_forced(at_sub), through_last_forced(at_ui)
    bench.check([w for w, _ in at_sub] == [w for w, _ in at_ui],
                f"the subscriber and the front end received different status words: "
                f"{[w for w, _ in at_sub][:40]} / {[w for w, _ in at_ui][:40]}")
    return [(w, ts, tu) for (w, ts), (_, tu) in zip(at_sub, at_ui)]


def main():
    bench.enter_namespace()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    bench.install_shipped_configs()
    workdir = bench.SOURCE_DIR / "ui" / "resources" / "workdir"
    with bench.Bench() as b:
        b.start_broker()
        sub = b.observe([RESP], qos=0)
        b.start_vcan(log=False)
        app = b.start_stamped("app", [b.build / "app" / "app"],
                              env=b.preload_env([b.vcan_preload()], b.vcan_env))
        ui = b.start_stamped("ui", [b.build / "ui" / "ui"],
                             env={"QT_QPA_PLATFORM": "offscreen"},
                             cwd=workdir if workdir.is_dir() else b.work)
        # Both ends are up once a status word of the daemon reached the front end.
        ui.wait_line(lambda s: word_of_line(s, UI_RECEIVED) is not None, 60,
                     what="a status word")
        settle(app, ui, sub)
        first_sub, first_ui = len(sub.messages), len(ui.stamped())
        forced = force_words(app, ui, sub, count)
        pairs = paired_words(ui, sub, first_sub, first_ui)

    ms = 1000.0
    print(f"{count} forced status words (COMER), {len(pairs)} status words in all between "
          f"the first and the last forced one "
          f"({sum(1 for w, _, _ in pairs if w != 'COMER')} of them the daemon's own)")
    describe("published -> front end (forced words)",
             [(u - a) * ms for a, _, u in forced], TARGET_P99_MS)
    describe("published -> subscriber beside the front end (forced words)",
             [(s - a) * ms for a, s, _ in forced])
    late = [k for k, (a, _, u) in enumerate(forced, 1) if (u - a) * ms >= TARGET_P99_MS]
    if late:
        print(f"  forced words at {TARGET_P99_MS:.0f} ms or more late at the front end, by "
              f"number: {', '.join(map(str, late[:40]))}{' ...' if len(late) > 40 else ''}")
    describe("subscriber -> front end, every status word",
             [(u - s) * ms for _, s, u in pairs])
    own = [(u - s) * ms for w, s, u in pairs if w != "COMER"]
    describe("subscriber -> front end, the daemon's own status words", own)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    main()
