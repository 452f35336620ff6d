#pragma once

// DTC reading: services 0x03 (stored), 0x07 (pending), 0x0A (permanent).

#include <array>
#include <cstddef>
#include <cstdint>

struct cJSON;

// Key of the reply's list of kinds whose read failed (no answer, a negative answer, a
// segmented answer broken off). It follows the three code lists and is present only when
// a kind failed, so a reply without it means every configured kind was read.
inline constexpr const char* kDtcFailedKey = "FAILED";

// Reads the configured kinds from every ECU and writes the reply into final_json.
// Returns final_json, or nullptr when the reply cannot be built or printed, or when no
// request got any frame back at all; *unanswered (if given) tells the latter apart.
char* handle_dtc_command(bool* unanswered = nullptr);

// JSON array text of the codes of one answer: an internal buffer (overwritten by the
// next call) or "[]". With positive other than 0 only an answer of that service byte
// (0x43, 0x47, 0x4A) is decoded, so codes are never filed under another kind.
const char* decode_dtc_array(const uint8_t* answer, std::size_t answer_len, uint8_t positive = 0);

// Removes from stored every element that is not a string found in pending.
void keep_only_pending_in_stored(cJSON* stored, cJSON* pending);
