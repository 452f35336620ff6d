// The raw CAN sockets of this process: which descriptors are connections to the bus, and
// the options each socket was given.
#pragma once

#include <linux/can.h>
#include <sys/un.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <mutex>
#include <vector>

#include "sim/vcan/vcan_wire.h"

namespace vcan::preload {

constexpr int kMaxFds = 65536;
// No frame read yet on a socket: SIOCGSTAMP fails with ENOENT.
constexpr int64_t kNoStamp = INT64_MIN;

struct VcanSocket {
    int refs = 0;  // descriptors (dup) sharing it
    VcanSocket* next_free = nullptr;
    char bus_path[sizeof(sockaddr_un::sun_path)] = {};
    uint8_t token[vcan::kTokenSize] = {};
    vcan::Interfaces interfaces = {};
    std::atomic<int> ifindex{0};
    std::atomic<bool> bound{false};
    // Wall-clock time (ns) at which the last frame read reached the socket.
    std::atomic<int64_t> stamp_ns{kNoStamp};
    // Option values as set, for getsockopt; under g_lock.
    std::vector<struct can_filter> filters;
    int err_mask = 0;
    int loopback = 1;
    int recv_own = 0;
    int fd_frames = 0;
    int xl_frames = 0;
    int join = 0;
};

extern std::mutex g_lock;  // option values, refs, the free list and table updates
extern std::atomic<VcanSocket*> g_table[kMaxFds];

// The socket of a descriptor, or nullptr for any other descriptor.
VcanSocket* lookup(int fd);

// A socket with the options a new raw CAN socket has.
VcanSocket* new_socket();

// Binds a descriptor number to a socket (socket(), dup()).
void attach(int fd, VcanSocket* s);

// Forgets a descriptor number (close()); the socket goes when its last one does.
void detach(int fd);

// The index of a bus interface by name (0: none), and the name of an index (nullptr: none).
int find_name(const vcan::Interfaces& ifs, const char* name);
const char* find_index(const vcan::Interfaces& ifs, int ifindex);

// Sets errno to err; returns -1, as the failing call does.
int fail(int err);

}  // namespace vcan::preload
