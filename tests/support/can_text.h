#pragma once

// CAN frames as text in the tests, both ways, for the daemon's and the simulated ECU's
// tests alike. Two ways of writing a frame, each compared against by one side:
//   Style::kSocket  "7E8#02 41 00"   the identifier word as the socket carries it, so a
//                                    29-bit one shows its flag bit: "98DAF110#...";
//   Style::kEcu     "7E8: 02 41 00"  three hex digits, or eight for a 29-bit identifier,
//                                    flag bits left out.

#include <linux/can.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace can_text {

enum class Style { kSocket, kEcu };

// "02 41 00": the bytes in hex, one space between.
inline std::string bytes_text(const uint8_t* data, std::size_t len) {
    std::string out;
    char buf[4];
    for (std::size_t i = 0; i < len; ++i) {
        std::snprintf(buf, sizeof buf, "%s%02X", i > 0 ? " " : "", data[i]);
        out += buf;
    }
    return out;
}

inline std::string frame(const can_frame& f, Style style) {
    char id[16];
    if (style == Style::kSocket) {
        std::snprintf(id, sizeof id, "%X#", f.can_id);
    } else if ((f.can_id & CAN_EFF_FLAG) != 0) {
        std::snprintf(id, sizeof id, "%08X:", f.can_id & CAN_EFF_MASK);
    } else {
        std::snprintf(id, sizeof id, "%03X:", f.can_id & CAN_SFF_MASK);
    }
    const std::size_t len = std::min<std::size_t>(f.len, CAN_MAX_DLEN);
    std::string out = id;
    if (style == Style::kEcu && len > 0) {
        out += ' ';
    }
    return out + bytes_text(f.data, len);
}

inline std::vector<std::string> frames(const std::vector<can_frame>& fs, Style style) {
    std::vector<std::string> out;
    for (const can_frame& f : fs) {
        out.push_back(frame(f, style));
    }
    return out;
}

// The bytes of "02 41 00" (hex, separated by white space).
inline std::vector<uint8_t> hex_bytes(std::string_view hex) {
    std::vector<uint8_t> out;
    std::istringstream in{std::string(hex)};
    std::string byte;
    while (in >> byte) {
        out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    }
    return out;
}

// A frame with the first eight bytes of data at most.
inline can_frame make_frame(canid_t id, const std::vector<uint8_t>& data) {
    can_frame f{};
    f.can_id = id;
    f.len = static_cast<uint8_t>(std::min<std::size_t>(data.size(), CAN_MAX_DLEN));
    if (f.len > 0) {  // an empty vector's data() may be null
        std::memcpy(f.data, data.data(), f.len);
    }
    return f;
}

inline can_frame make_frame(canid_t id, std::string_view hex) {
    return make_frame(id, hex_bytes(hex));
}

// The frame written in Style::kEcu: an identifier of eight digits is a 29-bit one.
inline can_frame parse_ecu(std::string_view text) {
    const std::size_t colon = text.find(':');
    const std::string_view id = text.substr(0, colon);
    canid_t can_id = static_cast<canid_t>(std::stoul(std::string(id), nullptr, 16));
    if (id.size() == 8) {
        can_id |= CAN_EFF_FLAG;
    }
    return make_frame(
        can_id, colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1));
}

}  // namespace can_text
