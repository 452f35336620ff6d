// Requests on the bus's socket: a new connection, a hello that makes it a raw CAN socket,
// and the short control connections that bind it and set its filters and options.
#pragma once

#include <cstdint>

#include "sim/vcan/vcan_bus_state.h"

namespace vcan::bus {

// Answers the one request a control connection (or a data connection's hello) carries.
void read_request(Bus& bus, Client& c);

// Takes every connection waiting on the listening socket.
void accept_clients(Bus& bus, int64_t now);

}  // namespace vcan::bus
