#include "sim/vcan/vcan_log.h"

#include <cstdio>

namespace vcan {

namespace {
constexpr char kHex[] = "0123456789ABCDEF";
}

std::string candump_frame_text(const struct can_frame& frame) {
    std::string out;
    out.reserve(40);
    char id[16];
    if (frame.can_id & CAN_ERR_FLAG) {
        snprintf(id, sizeof id, "%08X", frame.can_id & (CAN_ERR_MASK | CAN_ERR_FLAG));
    } else if (frame.can_id & CAN_EFF_FLAG) {
        snprintf(id, sizeof id, "%08X", frame.can_id & CAN_EFF_MASK);
    } else {
        snprintf(id, sizeof id, "%03X", frame.can_id & CAN_SFF_MASK);
    }
    out += id;
    out += '#';
    const unsigned len = frame.len > CAN_MAX_DLEN ? CAN_MAX_DLEN : frame.len;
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
    return out;
}

std::string candump_log_line(const struct timeval& tv, const char* ifname, int name_width,
                             const struct can_frame& frame) {
    char head[64 + IFNAMSIZ];
    snprintf(head, sizeof head, "(%010llu.%06llu) %*s ", static_cast<unsigned long long>(tv.tv_sec),
             static_cast<unsigned long long>(tv.tv_usec), name_width, ifname);
    return head + candump_frame_text(frame);
}

}  // namespace vcan
