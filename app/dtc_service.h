#pragma once

// DTC reading: services 0x03 (stored), 0x07 (pending), 0x0A (permanent).

#include <array>
#include <cstddef>
#include <cstdint>

struct cJSON;

extern std::array<uint8_t, 8> g_arr_stored_dtc_cmd;
extern std::array<uint8_t, 8> g_arr_pending_dtc_cmd;
extern std::array<uint8_t, 8> g_arr_permanent_dtc_cmd;

// Reads the configured kinds from every ECU and writes the reply into final_json.
// Returns final_json, or nullptr when the reply cannot be built or printed.
char* handle_dtc_command();

// JSON array text of the codes of one answer: an internal buffer (overwritten by the
// next call) or "[]".
const char* decode_dtc_array(const uint8_t* answer, std::size_t answer_len);

// Removes from stored every element that is not a string found in pending.
void keep_only_pending_in_stored(cJSON* stored, cJSON* pending);
