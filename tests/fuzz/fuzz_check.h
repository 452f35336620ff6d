#pragma once

// Invariant checks of the fuzz targets. A broken invariant aborts, so libFuzzer keeps
// the input as a crash and prints the stack; unlike assert() it stays under NDEBUG.

#include <cstdio>
#include <cstdlib>

inline void fuzz_check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}
