// The bus daemon's state: the connections of the programs on the bus and the frames it has
// taken in and not yet carried. Owned by the loop in vcan_bus.cpp; the frame, request and
// listener parts work on it.
#pragma once

#include <linux/can.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "sim/vcan/vcan_filter.h"
#include "sim/vcan/vcan_wire.h"

namespace vcan::bus {

// A receiver more than this many frames behind holds back the writers (the bus
// stops taking frames in) ...
constexpr size_t kHighWater = 65536;
// ... until it has caught up to this, but only for as long as it keeps
// reading: one that takes nothing for kStuckMs is left behind and loses the
// frames that do not fit, as a kernel socket with a full receive buffer does.
constexpr size_t kLowWater = kHighWater / 2;
constexpr int64_t kStuckMs = 1000;
constexpr int kBatch = 64;

struct Client {
    int fd = -1;
    int id = 0;
    bool data = false;  // a raw CAN socket (after its hello)
    bool closing = false;
    std::array<uint8_t, vcan::kTokenSize> token{};
    bool bound = false;
    int ifindex = 0;
    std::vector<struct can_filter> filters{{0, 0}};
    can_err_mask_t err_mask = 0;
    bool join = false;
    bool loopback = true;
    bool recv_own = false;
    vcan::SocketFilter filter = vcan::default_socket_filter();
    std::deque<RxRecord> outq;
    // The last read took a full batch: more may wait, none older than last_ns.
    bool maybe_more = false;
    int64_t last_ns = 0;
    bool stuck = false;
    int64_t last_progress = 0;
    uint64_t dropped = 0;
};

// A frame taken in and not yet carried.
struct Pending {
    int64_t written_ns;
    int sender;
    bool loopback;
    TxRecord tx;
};

struct Bus {
    std::string path;
    int listen_fd = -1;
    vcan::Interfaces interfaces{};
    int name_width = 0;
    FILE* log = nullptr;
    std::string log_path;
    std::string log_line;  // reused for each logged frame
    std::vector<std::unique_ptr<Client>> clients;
    int next_id = 1;
    std::vector<Pending> pending;
};

// Closes a descriptor the bus owns; a failure is only reported.
void close_fd(int fd, const char* what);

// The name of a bus interface index, or nullptr for one the bus does not have.
const char* interface_name(const Bus& bus, int ifindex);

// Closes the connection; the loop drops the client after this round.
void close_client(Client& c);

}  // namespace vcan::bus
