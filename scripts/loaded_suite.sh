#!/usr/bin/env bash
# Runs the built test trees several times in a row while the machine is kept busy, to
# show the suite does not depend on an idle machine. The load is a parallel build of a
# scratch copy of the tree on every core, started again whenever it ends.
#
#   bash scripts/loaded_suite.sh [RUNS] [TREE...]      (default: 5 runs of build build-asan
#                                                        build-tsan build-fuzz that exist)
# Prints one line per run and tree, and a summary; exits 1 when any run failed.
set -uo pipefail

. "$(dirname "$0")/as-root.sh"
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"

runs="${1:-5}"
shift || true
trees=("$@")
if [ ${#trees[@]} -eq 0 ]; then
    for t in build build-asan build-tsan build-fuzz; do
        [ -f "$t/CTestTestfile.cmake" ] && trees+=("$t")
    done
fi
if [ ${#trees[@]} -eq 0 ]; then
    echo "loaded_suite: no built test tree; run scripts/test.sh first" >&2
    exit 1
fi

jobs=$(nproc)
export CTEST_OUTPUT_ON_FAILURE=1
. scripts/sanitizer_env.sh

scratch="$(mktemp -d /tmp/loaded-suite.XXXXXX)"
logdir="$scratch/logs"
mkdir -p "$logdir"
load_pid=""
cleanup() {
    if [ -n "$load_pid" ] && kill -0 "$load_pid" 2>/dev/null; then
        # The load loop runs in its own process group: stop the group it leads.
        kill -TERM -- "-$load_pid" 2>/dev/null || kill -TERM "$load_pid"
        wait "$load_pid" 2>/dev/null
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT

# The load: a clean parallel build of the daemon and simulators, over and over.
setsid bash -c '
    while :; do
        rm -rf "$1/load"
        cmake -S "$2" -B "$1/load" -G Ninja -DSTATION_BUILD_UI=OFF >/dev/null 2>&1 || exit 1
        cmake --build "$1/load" -j "$3" >/dev/null 2>&1
    done' load "$scratch" "$top" "$jobs" &
load_pid=$!
echo "loaded_suite: load (parallel build on $jobs cores) running as process group $load_pid"

failed=0
for run in $(seq 1 "$runs"); do
    for tree in "${trees[@]}"; do
        exclude=""
        case "$tree" in
            build-tsan) exclude="$tsan_ctest_exclude" ;;
        esac
        log="$logdir/run$run-$(basename "$tree").log"
        start=$(date +%s)
        if TSAN_OPTIONS="$tsan_options" ctest --test-dir "$tree" -j "$jobs" --timeout 600 \
            ${exclude:+-E "$exclude"} >"$log" 2>&1; then
            result=passed
        else
            result=FAILED
            failed=$((failed + 1))
            cp "$log" "/tmp/loaded-suite-run$run-$(basename "$tree").log"
        fi
        summary=$(grep -E 'tests passed|tests failed' "$log" | tail -n 1)
        echo "run $run $tree: $result in $(($(date +%s) - start)) s ($summary)"
    done
done
if [ "$failed" -gt 0 ]; then
    echo "loaded_suite: $failed tree runs failed; their logs are in /tmp/loaded-suite-run*.log"
    exit 1
fi
echo "loaded_suite: all $runs runs of ${trees[*]} passed under load"
