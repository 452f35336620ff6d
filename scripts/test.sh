#!/usr/bin/env bash
# Installs what is needed, then builds and runs the suite in four trees: normal,
# ASan+UBSan, the daemon under TSan, and the libFuzzer targets. Any failure or
# sanitizer report fails the run.
set -euo pipefail

. "$(dirname "$0")/as-root.sh"
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"

bash scripts/setup.sh

jobs=$(nproc)
export CTEST_OUTPUT_ON_FAILURE=1
. scripts/sanitizer_env.sh

run_tree() {
    local dir="$1"
    shift
    cmake -S . -B "$dir" -G Ninja "$@"
    cmake --build "$dir" -j "$jobs"
    ctest --test-dir "$dir" -j "$jobs" --timeout 600 ${CTEST_EXCLUDE:+-E "$CTEST_EXCLUDE"}
}

run_tree build -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The real-kernel tier on the normal tree's binaries, in a VM; skipped (and saying why)
# where the machine cannot run it.
echo "== real-kernel tier (tests/vm) =="
bash tests/vm/run_tier.sh build
run_tree build-asan -DCMAKE_BUILD_TYPE=Debug -DSTATION_SANITIZE=ON
# The daemon's threads under ThreadSanitizer: its unit and end-to-end tests.
TSAN_OPTIONS="$tsan_options" CTEST_EXCLUDE="$tsan_ctest_exclude" \
    run_tree build-tsan -DCMAKE_BUILD_TYPE=Debug -DSTATION_TSAN=ON -DSTATION_BUILD_UI=OFF
# libFuzzer targets (clang): each replays its regression inputs and fuzzes a few seconds.
CC=clang CXX=clang++ run_tree build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTATION_FUZZ=ON \
    -DSTATION_BUILD_UI=OFF
echo "all tests passed (normal, ASan+UBSan, TSan and fuzz builds)"
