#pragma once

// Loading of the station's configuration file into the daemon's configuration values.

#include <cstddef>

// Reads padding, bit rate, live parameter names and DTC kinds from the file at path.
// Returns 1 when the file was read and parsed, 0 otherwise (values then unchanged).
int parse_config_json(const char* path);

// Copies the live parameter names into slots stride bytes apart, starting at names.
void get_live_info(int* count, char* names, std::size_t stride);
// Copies the DTC kind names into slots stride bytes apart, starting at names.
void get_dtc_info(int* count, char* names, std::size_t stride);

// Integer value of a JSON number: cut toward zero, held to the 32-bit signed range.
int json_number_to_int(double value);
