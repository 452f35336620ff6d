// Records exchanged between the preload library and the bus daemon over the
// bus's Unix SOCK_SEQPACKET socket.
//
// A raw CAN socket in a client is a data connection to the bus: the client
// writes one TxRecord per frame, the bus sends one RxRecord per delivered
// frame. Socket options and bind travel on a short-lived control connection
// (one request, one reply), so a setsockopt() has taken effect on the bus
// before it returns in the client.
#pragma once

#include <linux/can.h>
#include <net/if.h>

#include <cstddef>
#include <cstdint>

namespace vcan {

constexpr uint32_t kMagic = 0x5643414e;  // "VCAN"
constexpr int kMaxInterfaces = 16;
// Interface indexes the bus hands out: far above what a host assigns, so they
// never shadow a real interface.
constexpr int kIfindexBase = 0x40000000;
// The kernel's CAN_RAW_FILTER_MAX.
constexpr int kMaxFilters = 512;
constexpr int kTokenSize = 16;

// Client to bus, first message on a connection.
enum Op : uint32_t {
    kOpHello = 1,      // this connection is a raw CAN socket
    kOpList = 2,       // reply with the interface list
    kOpBind = 3,       // bind the socket named by the token
    kOpSetFilter = 4,  // CAN_RAW_FILTER
    kOpSetOption = 5,  // an integer CAN_RAW_* option
};

struct Interfaces {
    uint32_t count;
    char names[kMaxInterfaces][IFNAMSIZ];
};

struct Request {
    uint32_t magic;
    uint32_t op;
    uint8_t token[kTokenSize];
    int32_t ifindex;  // kOpBind
    int32_t optname;  // kOpSetOption
    uint32_t value;   // kOpSetOption
    uint32_t count;   // kOpSetFilter: number of filters that follow
    struct can_filter filters[kMaxFilters];
};
// Only the filters in use are sent.
constexpr size_t kRequestHeaderSize = offsetof(Request, filters);

struct Reply {
    uint32_t magic;
    int32_t error;              // 0 or an errno value
    uint8_t token[kTokenSize];  // kOpHello
    Interfaces interfaces;      // kOpHello, kOpList
};

struct TxRecord {
    struct can_frame frame;
    int32_t ifindex;
    uint32_t reserved;
};

struct RxRecord {
    struct can_frame frame;
    int32_t ifindex;
    uint32_t msg_flags;  // MSG_DONTROUTE, MSG_CONFIRM as the kernel sets them
};

static_assert(sizeof(struct can_frame) == CAN_MTU);
static_assert(sizeof(TxRecord) == 24);
static_assert(sizeof(RxRecord) == 24);

}  // namespace vcan
