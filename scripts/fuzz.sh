#!/usr/bin/env bash
# Runs the libFuzzer targets for longer than the suite does, all at once.
#
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS per target (default 300); TARGET among intake, config, dtc, ui_mqtt, isotp
# (default: every target the tree builds). The corpus grows in a work directory outside
# the source tree (FUZZ_WORK, default /var/tmp/station-fuzz), so later runs go on from
# it. Each crash, leak, timeout or out-of-memory input is copied to
# tests/fuzz/regressions/<target>/, which the suite replays from then on. Prints the
# executions and findings of each target; exits 1 when anything was found.
# Needs clang (scripts/setup.sh installs it); builds into FUZZ_BUILD (default build-fuzz).
set -euo pipefail

top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"

seconds="${1:-300}"
shift || true
case "$seconds" in
    '' | *[!0-9]*)
        echo "usage: $0 [SECONDS] [TARGET...]" >&2
        exit 2
        ;;
esac
build="${FUZZ_BUILD:-build-fuzz}"
work="${FUZZ_WORK:-/var/tmp/station-fuzz}"

. scripts/sanitizer_env.sh

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSTATION_FUZZ=ON -DSTATION_BUILD_UI=OFF >/dev/null
cmake --build "$build" --target fuzz_all

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for bin in "$build"/tests/fuzz/fuzz_*; do
        [ -f "$bin" ] && [ -x "$bin" ] && targets+=("${bin##*/fuzz_}")
    done
fi

pids=()
for t in "${targets[@]}"; do
    bin="$build/tests/fuzz/fuzz_$t"
    if [ ! -x "$bin" ]; then
        echo "fuzz: no target $t in $build" >&2
        exit 2
    fi
    mkdir -p "$work/$t/corpus" "$work/$t/artifacts"
    # Fork mode keeps going after a finding, so one crash does not end the run.
    "$bin" -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=1 \
        -dict="tests/fuzz/$t.dict" -artifact_prefix="$work/$t/artifacts/" \
        "$work/$t/corpus" "tests/fuzz/corpus/$t" >"$work/$t/log" 2>&1 &
    pids+=($!)
    echo "fuzz: $t for ${seconds}s, log $work/$t/log"
done

status=0
for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
        echo "fuzz: ${targets[$i]} ended with an error, see $work/${targets[$i]}/log" >&2
        status=1
    fi
done

for t in "${targets[@]}"; do
    # Fork mode reports the executions of all its jobs as "#N:" on its status lines.
    execs=$(grep -oE '^#[0-9]+' "$work/$t/log" | tail -n 1 | tr -d '#')
    found=()
    for f in "$work/$t/artifacts"/*; do
        [ -f "$f" ] || continue
        found+=("${f##*/}")
        mkdir -p "tests/fuzz/regressions/$t" "$work/$t/reported"
        cp -n "$f" "tests/fuzz/regressions/$t/"
        mv "$f" "$work/$t/reported/"
    done
    echo "fuzz: $t: ${execs:-0} executions, ${#found[@]} findings"
    for f in "${found[@]}"; do
        echo "fuzz:   $f -> tests/fuzz/regressions/$t/ (stack in $work/$t/log)"
        status=1
    done
done
exit "$status"
