#!/usr/bin/python3
"""Plots of a recorded station session, as PNG files.

    scripts/plot_session.py [--jsonl session.jsonl] [--bus can0.log] [--config config.json]
                            [--out DIR] [RUN_DIR]

RUN_DIR is a run folder of scripts/run-station.sh: its session.jsonl (every message on
dt/#, one JSON line each as mosquitto_sub -F %j writes it) and its can0.log (the bus log,
candump -L format) are taken from there unless named. Writes into DIR (default: RUN_DIR,
or the folder of the JSON lines):

  live.png      the live values over time, one panel per PID, with the names and units of
                the configuration's live page sensors
  timeline.png  the session's states (the daemon's status words), the commands sent to it,
                the other replies, and the bus traffic per second (with a bus log)

Needs Debian's python3-matplotlib.
"""
import argparse
import json
import re
import sys
from datetime import datetime
from pathlib import Path

COMMANDS = {1: "read DTC", 2: "live", 3: "stop", 4: "clear DTC", 7: "ECU info",
            10: "reload", 11: "idle"}
TOP = Path(__file__).resolve().parents[1]
LOG_LINE = re.compile(r"^\((\d+\.\d+)\)\s+\S+\s+([0-9A-Fa-f]{3}|[0-9A-Fa-f]{8})#")


def parse_time(text):
    """mosquitto_sub's "tst": 2026-12-30T14:06:14.729640Z+0000 (or without the Z)."""
    text = text.replace("Z+", "+").replace("Z-", "-")
    if text.endswith("Z"):
        text = text[:-1] + "+0000"
    return datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%f%z").timestamp()


def read_jsonl(path):
    """[(unix time, topic, payload object or text)]; lines that are not records are skipped
    with a note."""
    out = []
    for n, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
        if not line.strip():
            continue
        try:
            rec = json.loads(line)
            t = parse_time(rec["tst"])
            topic = rec["topic"]
            payload = rec.get("payload", "")
        except (ValueError, KeyError, TypeError) as exc:
            print(f"{path}:{n}: not a message record ({exc}), skipped", file=sys.stderr)
            continue
        if isinstance(payload, str):
            try:
                payload = json.loads(payload)
            except ValueError:
                pass
        out.append((t, topic, payload))
    return out


def read_bus(path):
    """[(unix time, identifier text)] of the bus log's frames."""
    out = []
    for line in path.read_text(errors="replace").splitlines():
        m = LOG_LINE.match(line.strip())
        if m:
            out.append((float(m.group(1)), m.group(2).upper()))
    return out


def sensors(config):
    """Short name -> (full name, unit) from the live page of config.json."""
    try:
        cfg = json.loads(config.read_text())
        return {s["name"]: (s.get("fname", s["name"]), s.get("unit", ""))
                for s in cfg["live_page"]["sensors"]}
    except (OSError, ValueError, KeyError, TypeError) as exc:
        print(f"{config}: no sensor units ({exc})", file=sys.stderr)
        return {}


def is_tester(ident):
    return ident in ("7DF", "18DB33F1") or ident.startswith("7E") and int(ident, 16) < 0x7E8 \
        or ident.startswith("18DA") and ident.endswith("F1")


def split_messages(messages):
    """Live series, status words, commands and other replies, each with its times."""
    live, states, commands, replies = {}, [], [], []
    for t, topic, p in messages:
        if not isinstance(p, dict):
            continue
        data = p.get("DATA")
        if topic.endswith("/cmd"):
            typ, cmd = p.get("TYP"), p.get("CMD")
            name = COMMANDS.get(cmd, "") if typ == 1 else {2: "relays", 4: "update"}.get(typ, "")
            commands.append((t, f"{typ}/{cmd} {name}".strip()))
        elif isinstance(data, dict) and "msg" in data:
            states.append((t, str(data["msg"])))
        elif p.get("CMD") == 2 and isinstance(data, dict):
            for key, value in data.items():
                try:
                    live.setdefault(key, []).append((t, float(value)))
                except (TypeError, ValueError):
                    pass
        elif isinstance(data, dict):
            replies.append((t, f"reply {p.get('TYP')}/{p.get('CMD')}"))
    return live, states, commands, replies


def plot_live(plt, live, units, t0, out):
    keys = sorted(live, key=lambda k: min(t for t, _ in live[k]))
    fig, axes = plt.subplots(len(keys), 1, sharex=True, squeeze=False,
                             figsize=(10, 1.9 * len(keys) + 0.8))
    for ax, key in zip(axes[:, 0], keys):
        fname, unit = units.get(key, (key, ""))
        ts = [t - t0 for t, _ in live[key]]
        vs = [v for _, v in live[key]]
        ax.plot(ts, vs, marker=".", markersize=3, linewidth=1)
        ax.set_title(f"{fname} ({key})", fontsize=9, loc="left")
        ax.set_ylabel(unit or "value", fontsize=8)
        ax.tick_params(labelsize=8)
        ax.grid(True, alpha=0.3)
    axes[-1, 0].set_xlabel("time since the first message [s]")
    fig.suptitle("Live values", fontsize=11)
    fig.tight_layout()
    fig.savefig(out, dpi=100)
    plt.close(fig)


def plot_timeline(plt, states, commands, replies, live_times, bus, t0, out):
    rows = [("states", states, "tab:blue"), ("commands", commands, "tab:red"),
            ("replies", replies, "tab:green")]
    panels = 2 if bus else 1
    fig, axes = plt.subplots(panels, 1, sharex=True, squeeze=False,
                             figsize=(12, 4.5 if bus else 3.2),
                             gridspec_kw={"height_ratios": [3, 2][:panels]})
    ax = axes[0, 0]
    for y, (label, events, color) in enumerate(rows):
        for k, (t, text) in enumerate(events):
            x = t - t0
            ax.plot([x], [y], marker="|", markersize=14, color=color)
            # Labels stagger, so that words close in time stay readable.
            ax.annotate(text, (x, y), xytext=(2, 6 + 9 * (k % 3)), textcoords="offset points",
                        fontsize=6.5, rotation=30, color=color)
    # The live page's stretches: live replies less than 3 s apart make one.
    spans = []
    for t in sorted(live_times):
        if spans and t - spans[-1][1] < 3:
            spans[-1][1] = t
            spans[-1][2] += 1
        else:
            spans.append([t, t, 1])
    for a, b, n in spans:
        ax.axvspan(a - t0, b - t0, color="tab:green", alpha=0.12)
        ax.text((a + b) / 2 - t0, 2, f"{n} live replies", fontsize=7, ha="center",
                va="center", color="tab:green")
    ax.set_yticks(range(len(rows)))
    ax.set_yticklabels([r[0] for r in rows])
    ax.set_ylim(-0.5, len(rows) + 0.3)
    ax.grid(True, axis="x", alpha=0.3)
    ax.set_title("Session timeline", fontsize=11, loc="left")
    if bus:
        ax2 = axes[1, 0]
        end = int(max(t for t, _ in bus) - t0) + 1
        start = min(0, int(min(t for t, _ in bus) - t0) - 1)
        for label, pick, color in (("tester", True, "tab:red"), ("ECUs", False, "tab:blue")):
            counts = {}
            for t, ident in bus:
                if is_tester(ident) == pick:
                    s = int((t - t0) // 1)
                    counts[s] = counts.get(s, 0) + 1
            xs = list(range(start, end + 1))
            ax2.step(xs, [counts.get(x, 0) for x in xs], where="post", label=label,
                     color=color)
        ax2.set_ylabel("frames / s", fontsize=8)
        ax2.legend(fontsize=8, loc="upper right")
        ax2.grid(True, alpha=0.3)
        ax2.set_title("Bus traffic", fontsize=9, loc="left")
    axes[-1, 0].set_xlabel("time since the first message [s]")
    fig.tight_layout()
    fig.savefig(out, dpi=100)
    plt.close(fig)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("run_dir", nargs="?", type=Path)
    ap.add_argument("--jsonl", type=Path)
    ap.add_argument("--bus", type=Path)
    ap.add_argument("--config", type=Path, default=TOP / "configs" / "config.json")
    ap.add_argument("--out", type=Path)
    args = ap.parse_args()
    if args.run_dir is not None:
        args.jsonl = args.jsonl or args.run_dir / "session.jsonl"
        args.bus = args.bus or args.run_dir / "can0.log"
    if args.jsonl is None and args.bus is None:
        ap.error("name a run folder, --jsonl or --bus")
    messages = read_jsonl(args.jsonl) if args.jsonl and args.jsonl.exists() else []
    bus = read_bus(args.bus) if args.bus and args.bus.exists() else []
    if not messages and not bus:
        sys.exit("plot_session: no messages and no bus frames found")
    out = args.out or args.run_dir or (args.jsonl or args.bus).parent
    out.mkdir(parents=True, exist_ok=True)

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    t0 = min([t for t, _, _ in messages] + [t for t, _ in bus])
    live, states, commands, replies = split_messages(messages)
    written = []
    if live:
        plot_live(plt, live, sensors(args.config), t0, out / "live.png")
        written.append(out / "live.png")
    else:
        print("plot_session: no live replies in the session: no live.png", file=sys.stderr)
    live_times = {t for series in live.values() for t, _ in series}
    plot_timeline(plt, states, commands, replies, live_times, bus, t0, out / "timeline.png")
    written.append(out / "timeline.png")
    for path in written:
        print(path)


if __name__ == "__main__":
    main()
