#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

namespace ecu {

// "09 02 01": the first `limit` of `n` bytes in hex, for logs and error messages; a longer
// message ends in " ... (<n> bytes)".
inline std::string bytes_text(const uint8_t* data, size_t n,
                              size_t limit = std::numeric_limits<size_t>::max()) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < n && i < limit; ++i) {
        std::snprintf(buf, sizeof buf, "%s%02X", i == 0 ? "" : " ", data[i]);
        s += buf;
    }
    if (n > limit) {
        s += " ... (" + std::to_string(n) + " bytes)";
    }
    return s;
}

}  // namespace ecu
