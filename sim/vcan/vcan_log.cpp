/*
 * Formats frames as candump text by appending to a string the caller owns. The functions that
 * return a string only reserve room and call the appending ones, and a log line ends with the same
 * frame text, so the forms cannot drift apart.
 */
#include "sim/vcan/vcan_log.h"

#include <cstring>

namespace vcan {

namespace {
constexpr char kHex[] = "0123456789ABCDEF";

// Emits the highest digit first and keeps leading zeros: 0x12 with 3 digits uses shifts 8, 4, 0
// and gives "012".
void append_hex(std::string& out, uint32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out += kHex[(value >> shift) & 0x0F];
    }
}

// `value` in decimal, left-padded with zeros to `width` digits (more when it needs them).
void append_decimal(std::string& out, unsigned long long value, size_t width) {
    // Digits come out lowest first and are read back in reverse. The do loop makes 0 yield one
    // digit; 45 at width 6 becomes "000045".
    char digits[24];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    if (n < width) {
        out.append(width - n, '0');
    }
    while (n > 0) {
        out += digits[--n];
    }
}
}  // namespace

void append_candump_frame_text(std::string& out, const struct can_frame& frame) {
    // The error flag is tested first, and its bit stays in the printed id, unlike the EFF flag,
    // which is masked off.
    if (frame.can_id & CAN_ERR_FLAG) {
        append_hex(out, frame.can_id & (CAN_ERR_MASK | CAN_ERR_FLAG), 8);
    } else if (frame.can_id & CAN_EFF_FLAG) {
        append_hex(out, frame.can_id & CAN_EFF_MASK, 8);
    } else {
        append_hex(out, frame.can_id & CAN_SFF_MASK, 3);
    }
    out += '#';
    const unsigned len = frame.len > CAN_MAX_DLEN ? CAN_MAX_DLEN : frame.len;
    // A remote frame carries no data, so only its length is printed, and a length of 0 is left
    // out: "R" or "R4".
    if (frame.can_id & CAN_RTR_FLAG) {
        out += 'R';
        if (len > 0) {
            out += kHex[len & 0x0F];
        }
    } else {
        for (unsigned i = 0; i < len; ++i) {
            out += kHex[frame.data[i] >> 4];
            out += kHex[frame.data[i] & 0x0F];
        }
    }
    // A classic frame of 8 bytes may carry a raw DLC of 9..15.
    if (len == CAN_MAX_DLEN && frame.len8_dlc > CAN_MAX_DLEN && frame.len8_dlc <= CAN_MAX_RAW_DLC) {
        out += '_';
        out += kHex[frame.len8_dlc & 0x0F];
    }
}

std::string candump_frame_text(const struct can_frame& frame) {
    std::string out;
    out.reserve(40);
    append_candump_frame_text(out, frame);
    return out;
}

void append_candump_log_line(std::string& out, const struct timeval& tv, const char* ifname,
                             int name_width, const struct can_frame& frame) {
    out += '(';
    append_decimal(out, static_cast<unsigned long long>(tv.tv_sec), 10);
    out += '.';
    append_decimal(out, static_cast<unsigned long long>(tv.tv_usec), 6);
    out += ") ";
    // strnlen stops at IFNAMSIZ, so a name filling its whole field without a NUL is not overrun.
    const size_t name_len = strnlen(ifname, IFNAMSIZ);
    if (name_width > 0 && name_len < static_cast<size_t>(name_width)) {
        out.append(static_cast<size_t>(name_width) - name_len, ' ');
    }
    out.append(ifname, name_len);
    out += ' ';
    append_candump_frame_text(out, frame);
}

std::string candump_log_line(const struct timeval& tv, const char* ifname, int name_width,
                             const struct can_frame& frame) {
    std::string out;
    out.reserve(64);
    append_candump_log_line(out, tv, ifname, name_width, frame);
    return out;
}

}  // namespace vcan
