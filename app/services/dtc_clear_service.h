#pragma once

// DTC clearing: service 0x04, repeated while the ECU answers busy (NRC 0x78).

#include <array>
#include <cstdint>

extern std::array<uint8_t, 8> g_arr_clear_dtc_cmd;

// 1 when the ECU confirmed the clearing, 0 otherwise. Returns in bounded time: at most
// six busy answers and at most three attempts without a usable answer.
int handle_clear_dtc_command(int mode);
