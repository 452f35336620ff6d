#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include <linux/can.h>

namespace ecu {

// The value of one hex digit, -1 for any other character.
inline int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// "09 02 01": the first `limit` of `n` bytes in hex, for logs and error messages; a longer
// message ends in " ... (<n> bytes)".
inline std::string bytes_text(const uint8_t* data, size_t n,
                              size_t limit = std::numeric_limits<size_t>::max()) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string s;
    const size_t shown = n < limit ? n : limit;
    s.reserve(shown * 3);
    for (size_t i = 0; i < shown; ++i) {
        if (i != 0) {
            s += ' ';
        }
        s += kHex[data[i] >> 4];
        s += kHex[data[i] & 0x0F];
    }
    if (n > limit) {
        s += " ... (" + std::to_string(n) + " bytes)";
    }
    return s;
}

// "0x0C": one byte for error texts and logs.
inline std::string hex2(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", v & 0xFFu);
    return buf;
}

// "7E8" or "18DAF110": a CAN id as candump writes it, 3 digits standard, 8 extended.
inline std::string id_text(uint32_t can_id) {
    char buf[16];
    if ((can_id & CAN_EFF_FLAG) != 0) {
        std::snprintf(buf, sizeof buf, "%08X", can_id & CAN_EFF_MASK);
    } else {
        std::snprintf(buf, sizeof buf, "%03X", can_id & CAN_SFF_MASK);
    }
    return buf;
}

}  // namespace ecu
