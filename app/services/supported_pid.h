#pragma once

// Supported-PID scan: which catalogue parameters the ECU answers, and that availability's
// default.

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

// Default availability (the first five catalogue rows), the reset logged (once, then
// summarised while it repeats, until the next scan).
void reset_pid_availability();
