// The next definition of each call this library wraps: the C library's, or that of a
// library loaded after this one. REAL(close)(fd) calls it.
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

// decltype of a libc declaration carries attributes such as warn_unused_result
// that have no meaning for a pointer to it.
#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace vcan::preload {

template <typename Fn>
Fn* next_symbol(std::atomic<Fn*>& slot, const char* name) {
    Fn* fn = slot.load(std::memory_order_acquire);
    if (fn == nullptr) {
        fn = reinterpret_cast<Fn*>(dlsym(RTLD_NEXT, name));
        if (fn == nullptr) {
            fprintf(stderr, "vcan_preload: dlsym(%s) failed: %s\n", name, dlerror());
            abort();
        }
        slot.store(fn, std::memory_order_release);
    }
    return fn;
}

}  // namespace vcan::preload

#define REAL(fn)                                                        \
    ([]() {                                                             \
        static std::atomic<decltype(::fn)*> slot{nullptr};              \
        return ::vcan::preload::next_symbol<decltype(::fn)>(slot, #fn); \
    }())
