#!/usr/bin/env bash
# Installs what is needed, then builds and runs the suite in four trees: normal,
# ASan+UBSan, the daemon under TSan, and the libFuzzer targets. Any failure or
# sanitizer report fails the run.
#
# The tests spend most of their time waiting on the programs they drive (the protocol's
# timeouts, heartbeats, restarts) and use about a tenth of the CPU, while the builds use
# every core. So the three other trees build at the lowest priority while the normal
# tree's tests run (paused for the real-kernel tier), and ctest runs twice as many tests
# at a time as there are cores (the fuzz targets, which use a whole core each, one per
# core).
set -euo pipefail

. "$(dirname "$0")/as-root.sh"
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"

bash scripts/setup.sh

jobs=$(nproc)
test_jobs=$((2 * jobs))
export CTEST_OUTPUT_ON_FAILURE=1
. scripts/sanitizer_env.sh

build_tree() {
    local dir="$1"
    shift
    cmake -S . -B "$dir" -G Ninja "$@"
    cmake --build "$dir" -j "$jobs"
}

test_tree() {
    ctest --test-dir "$1" -j "$test_jobs" --timeout 600 ${CTEST_EXCLUDE:+-E "$CTEST_EXCLUDE"}
}

build_tree build -DCMAKE_BUILD_TYPE=RelWithDebInfo

# The other trees, one after the other at nice 19 in a process group of their own, beside
# what follows; their output goes to a log that is shown once they are done.
later_log="$(mktemp /tmp/station-test-builds.XXXXXX)"
setsid nice -n 19 bash -c '
    set -euo pipefail
    build() {
        local dir="$1"
        shift
        cmake -S . -B "$dir" -G Ninja "$@"
        cmake --build "$dir" -j "$jobs"
    }
    jobs="$1"
    build build-asan -DCMAKE_BUILD_TYPE=Debug -DSTATION_SANITIZE=ON
    build build-tsan -DCMAKE_BUILD_TYPE=Debug -DSTATION_TSAN=ON -DSTATION_BUILD_UI=OFF
    CC=clang CXX=clang++ build build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DSTATION_FUZZ=ON -DSTATION_BUILD_UI=OFF
' builds "$jobs" >"$later_log" 2>&1 &
later_pid=$!
signal_later() {  # signal_later SIGNAL: to the whole group of the builds, until reaped
    if [ -n "$later_pid" ] && kill -0 "$later_pid" 2>/dev/null; then
        kill "-$1" -- "-$later_pid" 2>/dev/null || kill "-$1" "$later_pid" ||
            echo "cannot send SIG$1 to the builds' process group $later_pid"
    fi
}
stop_later() {
    if [ -n "$later_pid" ]; then
        signal_later CONT
        signal_later TERM
        wait "$later_pid" 2>/dev/null || true
        later_pid=""
    fi
    rm -f "$later_log"
}
trap stop_later EXIT
trap 'stop_later; exit 130' INT
trap 'stop_later; exit 143' TERM HUP
echo "== building build-asan, build-tsan and build-fuzz at nice 19 (process group $later_pid) =="

test_tree build
# The real-kernel tier on the normal tree's binaries, in a VM; skipped (and saying why)
# where the machine cannot run it.
# The emulated CPU of the VM gets the cores to itself: beside a build, even at nice 19, it
# runs slow enough to make an ECU's answers late. The builds wait meanwhile.
echo "== real-kernel tier (tests/vm); the builds paused =="
signal_later STOP
bash tests/vm/run_tier.sh build
signal_later CONT

echo "== waiting for build-asan, build-tsan and build-fuzz =="
later_rc=0
wait "$later_pid" || later_rc=$?
later_pid=""
cat "$later_log"
if [ "$later_rc" -ne 0 ]; then
    echo "building build-asan, build-tsan and build-fuzz failed ($later_rc)"
    exit 1
fi

test_tree build-asan
# The daemon's threads under ThreadSanitizer: its unit and end-to-end tests.
TSAN_OPTIONS="$tsan_options" CTEST_EXCLUDE="$tsan_ctest_exclude" test_tree build-tsan
# libFuzzer targets (clang): each replays its regression inputs and fuzzes a few seconds,
# using a whole core while it does, so one at a time per core.
test_jobs=$jobs test_tree build-fuzz
echo "all tests passed (normal, ASan+UBSan, TSan and fuzz builds)"
