#include "sim/vcan/vcan_filter.h"

namespace vcan {

namespace {
constexpr canid_t kEffRtrFlags = CAN_EFF_FLAG | CAN_RTR_FLAG;
}

Registration make_registration(canid_t can_id, canid_t mask) {
    const canid_t inv = can_id & CAN_INV_FILTER;  // taken before masking
    if (mask & CAN_ERR_FLAG) {
        // An error-class registration: only the error bits count.
        return {can_id, mask & CAN_ERR_MASK, RxList::kErr};
    }
    // A filter asking for the EFF flag to be clear matches standard ids only.
    if ((mask & CAN_EFF_FLAG) && !(can_id & CAN_EFF_FLAG)) {
        mask &= (CAN_SFF_MASK | kEffRtrFlags);
    }
    can_id &= mask;
    if (inv) {
        return {can_id, mask, RxList::kInv};
    }
    if (mask == 0) {
        return {can_id, mask, RxList::kAll};
    }
    // The kernel keeps single-id filters in hashed lists; their match is the
    // same as the masked compare below.
    return {can_id, mask, RxList::kFil};
}

bool registration_matches(const Registration& reg, canid_t frame_id) {
    // Error frames reach the error registrations only, and only those.
    if (frame_id & CAN_ERR_FLAG) {
        return reg.list == RxList::kErr && (frame_id & reg.mask) != 0;
    }
    switch (reg.list) {
        case RxList::kErr:
            return false;
        case RxList::kAll:
            return true;
        case RxList::kFil:
            return (frame_id & reg.mask) == reg.can_id;
        case RxList::kInv:
            return (frame_id & reg.mask) != reg.can_id;
    }
    return false;
}

SocketFilter make_socket_filter(const struct can_filter* filters, size_t count,
                                can_err_mask_t err_mask, bool join) {
    SocketFilter out;
    out.filter_count = count;
    out.join = join;
    out.regs.reserve(count + 1);
    for (size_t i = 0; i < count; ++i) {
        out.regs.push_back(make_registration(filters[i].can_id, filters[i].can_mask));
    }
    err_mask &= CAN_ERR_MASK;
    if (err_mask != 0) {
        out.regs.push_back(make_registration(0, err_mask | CAN_ERR_FLAG));
    }
    return out;
}

SocketFilter default_socket_filter() {
    const struct can_filter all = {0, 0};
    return make_socket_filter(&all, 1, 0, false);
}

int deliveries(const SocketFilter& filter, canid_t frame_id) {
    size_t matches = 0;
    for (const Registration& reg : filter.regs) {
        if (registration_matches(reg, frame_id)) {
            ++matches;
        }
    }
    if (matches == 0) {
        return 0;
    }
    if (!filter.join) {
        return 1;  // further matches of the same frame are dropped
    }
    // Joined: the first match is held back while more than one filter is
    // set, and every match from the filter count on passes a copy.
    const size_t needed = filter.filter_count > 1 ? filter.filter_count : 1;
    return matches >= needed ? static_cast<int>(matches - needed + 1) : 0;
}

}  // namespace vcan
