"""The ECU information file end to end: not rewritten while the ECU stays silent, and
always whole after the daemon is killed at any moment, with no temporary file left once
it has started again."""
import json
import os
import random
import signal
import time

import bench
from bench import CONFIG_DIR, check
from session import SCENARIOS, Station

bench.enter_namespace()

ECU_INFO = CONFIG_DIR / "ecu_info.json"
RESET = r"OBD2_INFO : RESETING SUPPORTED PID CONFIG FILE"
SAVE_RESULT = r"OBD2_INFO : ECU info (saved to|unchanged).*\n"
UNCHANGED = (r"OBD2_INFO : ECU info unchanged, /opt/tevra/configs/ecu_info\.json "
             r"not rewritten")
LIVE_KEYS = 56


def file_state():
    st = ECU_INFO.stat()
    return st.st_ino, st.st_mtime_ns, ECU_INFO.read_bytes()


def check_whole(what):
    """ecu_info.json parses and has the daemon's layout."""
    text = ECU_INFO.read_text()
    try:
        obj = json.loads(text)
    except ValueError as exc:
        raise AssertionError(f"{what}: ecu_info.json is not JSON ({exc}): {text[:200]!r}")
    check(isinstance(obj.get("ECU_INFO"), dict) and
          len(obj.get("LIVE_PIDS", {})) == LIVE_KEYS, f"{what}: ecu_info.json incomplete: {obj}")


def temporaries():
    return {p.name for p in CONFIG_DIR.iterdir()
            if p.name.startswith(("ecu_info.json.tmp-", "config.json.tmp-"))}


def test_silent_ecu_does_not_rewrite_the_file():
    bench.install_shipped_configs()
    with bench.Bench() as b:
        st = Station(b, SCENARIOS / "silent.json")
        # The reset at start writes the file before the configuration is read (bit rate
        # 0); the reset after the first failed detection writes it with the configured
        # bit rate. Every later reset produces the same text. The resets go on about once a
        # second: each line is logged once, then summarised with its count every 10 s.
        first = st.app.wait_log(RESET, 20)
        settled = st.app.wait_log(UNCHANGED + r"\n", 20, first.end())
        before = file_state()
        check_whole("after the first failed detection")
        summary = st.app.wait_log(UNCHANGED + r" \(repeated (\d+) times in", 30, settled.end())
        later = st.app.output()[settled.end():summary.end()]
        check("ECU info saved to" not in later, f"rewritten while silent:\n{later}")
        check(int(summary.group(1)) >= 5, f"fewer than 5 resets left it unchanged: {summary[0]}")
        resets = bench.repeat_count(st.app.output()[:summary.end()], RESET)
        check(resets >= int(summary.group(1)) + 2, f"{resets} resets logged for "
                                                   f"{summary.group(1)} unchanged files")
        after = file_state()
        check(after[0] == before[0], "ecu_info.json was replaced (new inode)")
        check(after[1] == before[1], "ecu_info.json was touched (new mtime)")
        check(after[2] == before[2], "ecu_info.json content changed")


def wait_cleanup_passed(app, timeout=20):
    """Waits until the daemon is past its start-up clean-up: its first reset has begun."""
    return app.wait_log(RESET, timeout)


def test_kill_at_any_moment_leaves_a_whole_file_and_no_temporary():
    bench.install_shipped_configs()
    rng = random.Random(1009)  # the same moments on every run
    kills = 40
    with bench.Bench() as b:
        # A silent ECU: every start writes the file twice (bit rate 0, then the configured
        # one), so the kills fall before, between, during and after writes.
        Station(b, SCENARIOS / "silent.json", start_app=False)
        old = time.time() - 120
        seen_file = False
        written = 0
        for i in range(kills):
            planted = set()
            if i % 4 == 0:
                # What a crash in the middle of a write leaves: a half temporary of each
                # file (the one of config.json old enough to be a leftover) and one of
                # config.json in progress, which must stay; other files stay too.
                for name, text, mtime in [("ecu_info.json.tmp-Crash1", '{"ECU_INFO": {', None),
                                          ("config.json.tmp-Crash2", '{"can_port"', old),
                                          ("config.json.tmp-Fresh3", '{"can_port"', None),
                                          ("ecu_info.json.bak", "{}", None)]:
                    (CONFIG_DIR / name).write_text(text)
                    if mtime is not None:
                        os.utime(CONFIG_DIR / name, (mtime, mtime))
                planted = {"ecu_info.json.tmp-Crash1", "config.json.tmp-Crash2"}
            leftovers = temporaries() - {"config.json.tmp-Fresh3"}
            app = b.start_app(name=f"app{i}")
            # Half of the kills fall in the start-up, the others after the first reset
            # has begun: on its write, on the second write a detection later, or between.
            if i % 2 == 0 and not planted and not leftovers:
                delay = rng.uniform(0.0, 0.6)
            else:
                wait_cleanup_passed(app)
                # Past the clean-up: whatever an earlier kill or crash left is gone.
                remaining = (leftovers | planted) & temporaries()
                check(not remaining, f"start {i}: temporaries left: {sorted(remaining)}")
                if planted:
                    check((CONFIG_DIR / "config.json.tmp-Fresh3").exists(),
                          f"start {i}: a fresh temporary of config.json was removed")
                    check((CONFIG_DIR / "ecu_info.json.bak").exists(),
                          f"start {i}: another file was removed")
                    (CONFIG_DIR / "config.json.tmp-Fresh3").unlink()
                delay = rng.uniform(0.0, 1.5)
            # The kill falls at a random moment of the start-up or of the writes: that
            # moment is what is under test, so this sleep waits for nothing.
            time.sleep(delay)
            app.stop(signal.SIGKILL)
            written += app.count(r"OBD2_INFO : ECU info saved to")
            if ECU_INFO.exists():
                seen_file = True
                check_whole(f"after kill {i}")
            else:
                check(not seen_file, f"after kill {i}: ecu_info.json vanished")
        check(written >= kills // 4, f"only {written} writes over {kills} starts")
        # A last start removes what the last kill left.
        leftovers = temporaries()
        app = b.start_app(name="app-last")
        wait_cleanup_passed(app)
        check(not leftovers & temporaries(), f"temporaries left: {sorted(leftovers)}")
        app.wait_log(SAVE_RESULT, 10)
        check_whole("after the last start")
        print(f"{kills} kills, {written} completed writes seen", flush=True)


bench.run_tests([
    test_silent_ecu_does_not_rewrite_the_file,
    test_kill_at_any_moment_leaves_a_whole_file_and_no_temporary,
])
