#!/usr/bin/env bash
# Installs what is needed, then builds and runs the suite in four trees: normal,
# ASan+UBSan, the daemon under TSan, and the libFuzzer targets. Any failure or
# sanitizer report fails the run.
#
# The tests spend most of their time waiting on the programs they drive (the protocol's
# timeouts, heartbeats, restarts) and use about a tenth of the CPU, while the builds use
# every core. So the next trees build at the lowest priority while a tree's tests run
# (the ASan tree beside the normal tree's tests, the TSan and fuzz trees beside the ASan
# tree's), paused for the real-kernel tier, and ctest runs twice as many tests at a time
# as there are cores (the fuzz targets, which use a whole core each, one per core).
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

# Builds in the background: one set at a time, at nice 19 in a process group of its own;
# their output goes to a log that is shown once they are done.
later_pid=""
later_log=""
later_what=""
start_builds() {  # start_builds WHAT COMMAND: COMMAND runs build_tree once per tree
    later_what="$1"
    later_log="$(mktemp /tmp/station-test-builds.XXXXXX)"
    setsid nice -n 19 bash -c "set -euo pipefail; jobs=$jobs; $(declare -f build_tree); $2" \
        >"$later_log" 2>&1 &
    later_pid=$!
    echo "== building $later_what at nice 19 (process group $later_pid) =="
}
signal_builds() {  # signal_builds SIGNAL: to the whole group of the builds, until reaped
    if [ -n "$later_pid" ] && kill -0 "$later_pid" 2>/dev/null; then
        kill "-$1" -- "-$later_pid" 2>/dev/null || kill "-$1" "$later_pid" ||
            echo "cannot send SIG$1 to the builds' process group $later_pid"
    fi
}
finish_builds() {  # waits for the builds, shows their log; exits 1 when they failed
    echo "== waiting for the build of $later_what =="
    local rc=0
    wait "$later_pid" || rc=$?
    later_pid=""
    cat "$later_log"
    rm -f "$later_log"
    later_log=""
    if [ "$rc" -ne 0 ]; then
        echo "building $later_what failed ($rc)"
        exit 1
    fi
}
stop_builds() {
    if [ -n "$later_pid" ]; then
        signal_builds CONT
        signal_builds TERM
        wait "$later_pid" 2>/dev/null || true
        later_pid=""
    fi
    [ -z "$later_log" ] || rm -f "$later_log"
}
trap stop_builds EXIT
trap 'stop_builds; exit 130' INT
trap 'stop_builds; exit 143' TERM HUP

build_tree build -DCMAKE_BUILD_TYPE=RelWithDebInfo
start_builds build-asan 'build_tree build-asan -DCMAKE_BUILD_TYPE=Debug -DSTATION_SANITIZE=ON'
test_tree build
# The real-kernel tier on the normal tree's binaries, in a VM; skipped (and saying why)
# where the machine cannot run it. Its emulated CPU gets the cores to itself: beside a
# build, even one at nice 19, it runs slow enough to make an ECU's answers late. (Ninja
# stops; the compilers it has running, each in a group of its own, end their file.)
echo "== real-kernel tier (tests/vm); the background build paused =="
signal_builds STOP
bash tests/vm/run_tier.sh build
signal_builds CONT
finish_builds

start_builds "build-tsan and build-fuzz" '
    build_tree build-tsan -DCMAKE_BUILD_TYPE=Debug -DSTATION_TSAN=ON -DSTATION_BUILD_UI=OFF
    CC=clang CXX=clang++ build_tree build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DSTATION_FUZZ=ON -DSTATION_BUILD_UI=OFF'
test_tree build-asan
finish_builds
# The daemon's threads under ThreadSanitizer: its unit and end-to-end tests.
TSAN_OPTIONS="$tsan_options" CTEST_EXCLUDE="$tsan_ctest_exclude" test_tree build-tsan
# libFuzzer targets (clang): each replays its regression inputs and fuzzes a few seconds,
# using a whole core while it does, so one at a time per core.
test_jobs=$jobs test_tree build-fuzz
echo "all tests passed (normal, ASan+UBSan, TSan and fuzz builds)"
