#pragma once

// The 56 parameters of service 0x01 that the station knows. The row order is part of
// the interface: the same index links the row, its short key, the probe list of the
// supported-PID scan, the availability list and the LIVE_PIDS members of ecu_info.json.

#include <array>
#include <cstddef>
#include <cstdint>

struct PidInfo {
    uint8_t pid;
    const char* name;
    int data_bits;  // 8: value is byte A; 16: value is A*256+B (unsigned)
    float scale;
    float offset;
    float min;
    float max;
    const char* unit;
};

inline constexpr std::size_t kPidCount = 56;
extern const std::array<PidInfo, kPidCount> pids;
extern const std::array<const char*, kPidCount> short_keys;

// Scaled value of a service 0x01 answer as the transport delivers it (byte 0 length,
// byte 1 0x41, byte 2 PID echo, byte 3 A, byte 4 B). 0.0 when the answer is too short for
// the PID or the PID is not in the catalogue. Only the low 8 bits of pid count.
float calculate_physical_value(int pid, const uint8_t* answer, std::size_t answer_len);

// 1 when a service 0x01 answer (as for calculate_physical_value) holds the data bytes the
// PID's value needs within its message (a padded single frame counts only up to its length
// byte); 0 when it holds fewer or the PID is not in the catalogue.
int pid_answer_has_value(int pid, const uint8_t* answer, std::size_t answer_len);

// PID of a short key (exact, case-sensitive), 0 when name is no short key.
uint8_t get_pid_from_name(const char* name);
