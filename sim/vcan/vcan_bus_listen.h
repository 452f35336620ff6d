// Setting the bus up: its interface list and its listening socket.
#pragma once

#include <string>

#include "sim/vcan/vcan_wire.h"

namespace vcan::bus {

// "can0,can1": the interfaces of the bus; false (reported) on a bad or repeated name.
bool parse_interfaces(const std::string& list, vcan::Interfaces& out);

// The listening socket at path (a stale socket there is replaced, a live bus refused), or -1.
int open_listener(const std::string& path);

}  // namespace vcan::bus
