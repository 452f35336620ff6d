// Frames on the bus: taken in from the writers, merged in the order they were written,
// logged, and queued for and sent to every receiver whose filters accept them.
#pragma once

#include <cstdint>

#include "sim/vcan/vcan_bus_state.h"

namespace vcan::bus {

// Wall-clock time in nanoseconds, the clock of the kernel's write stamps.
int64_t realtime_ns();

// Takes in what one connection has written, up to a batch.
void read_frames(Bus& bus, Client& c);

// Carries the frames taken in that were written before `cutoff` to their receivers.
void carry_pending(Bus& bus, int64_t cutoff, int64_t now);

// Sends a receiver what is queued for it, as far as its connection takes it.
void send_queued(Client& c, int64_t now);

}  // namespace vcan::bus
