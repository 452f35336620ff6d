// Talking to the bus: a connection per raw CAN socket, and short control connections that
// carry one request each (bind, filters, options, the interface list).
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/vcan/vcan_preload_table.h"
#include "sim/vcan/vcan_wire.h"

namespace vcan::preload {

// Closes a connection to the bus; a failure is only reported.
void close_bus_fd(int fd);

// A connection to the bus at path, or -1 with errno set.
int connect_bus(const char* path, int type_flags);

// Sends one request on fd and waits for the bus's reply; 0 or an errno value.
int exchange(int fd, const vcan::Request& req, size_t len, vcan::Reply& reply);

// One request on a connection of its own; 0 or an errno value.
int control(const char* path, const vcan::Request& req, size_t len, vcan::Reply& reply);

// This thread's request of kind op for socket s (nullptr: none), header filled in.
vcan::Request* make_request(vcan::Op op, const VcanSocket* s);

// The bus's interfaces for a program that asks without a CAN socket.
bool bus_interfaces(vcan::Interfaces& out);

// A CAN_RAW_* option of s set on the bus; 0 or an errno value.
int set_option_on_bus(VcanSocket* s, int optname, uint32_t value);

}  // namespace vcan::preload
