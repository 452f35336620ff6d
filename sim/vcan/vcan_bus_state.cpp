/*
 * Reports failed closes on stderr without passing them on, and maps interface indexes to names.
 */
#include "sim/vcan/vcan_bus_state.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace vcan::bus {

void close_fd(int fd, const char* what) {
    if (close(fd) != 0) {
        fprintf(stderr, "vcan_bus: close of %s: %s\n", what, strerror(errno));
    }
}

const char* interface_name(const Bus& bus, int ifindex) {
    const int i = ifindex - vcan::kIfindexBase;
    if (i < 0 || i >= static_cast<int>(bus.interfaces.count)) {
        return nullptr;
    }
    return bus.interfaces.names[i];
}

void close_client(Client& c) {
    if (c.fd >= 0 && close(c.fd) != 0) {
        fprintf(stderr, "vcan_bus: close of client %d: %s\n", c.id, strerror(errno));
    }
    // With fd at -1 a second call skips the close, so a descriptor number reused meanwhile is not
    // closed by mistake.
    c.fd = -1;
    c.closing = true;
}

}  // namespace vcan::bus
