// Receive filtering of a raw CAN socket, with the kernel's rules: each
// CAN_RAW_FILTER entry and the error mask become receiver registrations
// (net/can/af_can.c can_rcv_list_find), a frame is checked against each
// registration (can_rcv_filter), and the socket turns the matches into
// deliveries (net/can/raw.c raw_rcv: one copy, or with CAN_RAW_JOIN_FILTERS
// only once every filter matched).
#pragma once

#include <linux/can.h>

#include <cstddef>
#include <vector>

namespace vcan {

// The receive list a registration lands in.
enum class RxList { kErr, kAll, kFil, kInv };

struct Registration {
    canid_t can_id;
    canid_t mask;
    RxList list;
};

// What CAN_RAW_FILTER / CAN_RAW_ERR_FILTER / CAN_RAW_JOIN_FILTERS set up.
struct SocketFilter {
    std::vector<Registration> regs;  // filters first, then the error mask if any
    size_t filter_count = 0;         // ro->count
    bool join = false;
};

// Normalises one (can_id, can_mask) pair as the kernel stores it.
Registration make_registration(canid_t can_id, canid_t can_mask);

bool registration_matches(const Registration& reg, canid_t frame_id);

// Builds the registrations of a socket; err_mask is taken & CAN_ERR_MASK.
SocketFilter make_socket_filter(const struct can_filter* filters, size_t count,
                                can_err_mask_t err_mask, bool join);

// The filter a fresh raw socket has: one filter passing every data frame.
SocketFilter default_socket_filter();

// Number of copies of a frame with this id the socket receives (0 = rejected).
int deliveries(const SocketFilter& filter, canid_t frame_id);

}  // namespace vcan
