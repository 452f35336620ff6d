#pragma once

// Live data: the configured live sensors requested one by one, the reply written as text.

#include <array>
#include <cstddef>
#include <cstdint>

struct LivePidEntry {
    uint8_t pid;
    std::array<char, 64> name;  // the configured sensor name, at most 63 characters
};
inline constexpr std::size_t kMaxSupportedPids = 87;
extern std::array<LivePidEntry, kMaxSupportedPids> supported_pids;
extern int g_supported_pid_count;

// Rebuilds the live request list from the configured live sensors. Always 1; mode is
// not used (the list does not depend on it).
int get_pid_list(int mode);

// One live cycle; returns json_output with the live reply, or nullptr when no PID of the
// list was answered. ecu_index has no effect.
char* handle_live_mode(int ecu_index, int mode);
