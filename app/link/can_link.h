#pragma once

// Bringing up the CAN interface and opening the two filtered raw sockets.

#include <cstdint>

// Takes the interface down and up again at the bit rate. Returns 1 once the commands ran.
int can_setup(const char* ifname, int64_t bitrate);

// Opens one raw socket per addressing mode into can_cfg (closing an earlier pair first).
// Returns 1 when both sockets are bound and filtered, 0 otherwise (none left open).
int init_can_socket();

// Closes both sockets of can_cfg, if open.
void close_can_sockets();
