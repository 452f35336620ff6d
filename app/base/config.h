#pragma once

// Loading of the station's configuration file into the daemon's configuration values,
// the restore of its factory copy, and the clean-up of the configuration directory.

#include <cstddef>

// Bound of a configuration file read by the daemon (the shipped one holds about 14 KiB).
inline constexpr std::size_t kMaxConfigFileSize = 1024 * 1024;

// Reads padding, bit rate, live parameter names and DTC kinds from the file at path.
// Returns 1 when the file was read and parsed, 0 otherwise (values then unchanged).
int parse_config_json(const char* path);

// Copies the live parameter names into slots stride bytes apart, starting at names.
void get_live_info(int* count, char* names, std::size_t stride);
// Copies the DTC kind names into slots stride bytes apart, starting at names.
void get_dtc_info(int* count, char* names, std::size_t stride);

// Integer value of a JSON number: cut toward zero, held to the 32-bit signed range.
int json_number_to_int(double value);

// Replaces the configuration file at config_path by the factory copy at default_path, byte
// for byte and atomically. Returns true when the copy is in place; failures are logged.
bool restore_default_config(const char* config_path, const char* default_path);

// Removes the temporary files that a crash in the middle of a rewrite left beside
// ecu_info.json and config.json (a temporary of config.json only when it is a minute old:
// a younger one may be the front end's rewrite in progress). Called once at start, before
// the daemon writes either file.
void remove_leftover_temporaries();
