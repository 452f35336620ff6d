#pragma once

// Supported-PID scan: which catalogue parameters the ECU answers, and the reset of that
// availability to its default (which also rewrites ecu_info.json).

#include <array>
#include <cstddef>

inline constexpr std::size_t kPidAvailabilitySize = 87;
// Entry i < 56 belongs to catalogue row i (1 answered, 0 not); entries 56..86 stay 0.
extern std::array<int, kPidAvailabilitySize> g_pid_availability;

// Probes the 56 catalogue PIDs in catalogue order and publishes "GOTPID".
// Returns 1, or 0 when publishing the status failed (the list is complete either way).
int get_supported_pid_list(int mode);

// {"TYP":1,"CMD":11,"DATA":[87 numbers]}; the caller releases it with cJSON_free.
// nullptr when a JSON object cannot be created.
char* create_supported_pid_json();

// Default availability, protocol text "UNKNOWN", then the file is written.
// Returns the result of save_ecu_info_json (1 written, 0 not).
int reset_supported_pid();
// The same, writing the ECU information file at path.
int reset_supported_pid_at(const char* path);
