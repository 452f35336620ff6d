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

// One trouble code as text: letter, four hexadecimal digits, NUL ("P0420").
using DtcCode = std::array<char, 6>;
// The codes of one answer, in answer order; byte 2 announces at most 255.
struct DtcCodes {
    std::array<DtcCode, 255> code{};
    std::size_t count = 0;
};

// Decodes the codes of one answer (as the transport delivers it: length byte first, then
// the service byte, the announced count and the code pairs). Pairs 00 00, chassis and
// body codes and P3xxx are left out; a repeat of one of the first 20 distinct codes is
// dropped. With positive other than 0 only an answer of that service byte (0x43, 0x47,
// 0x4A) is decoded, so codes are never filed under another kind.
void decode_dtc_codes(const uint8_t* answer, std::size_t answer_len, uint8_t positive,
                      DtcCodes& codes);

// The codes of decode_dtc_codes as a JSON array text ("[\"P0143\", \"U0100\"]"), in an
// internal buffer overwritten by the next call; "[]" when the answer holds none.
const char* decode_dtc_array(const uint8_t* answer, std::size_t answer_len, uint8_t positive = 0);

// Removes from stored every element that is not a string found in pending.
void keep_only_pending_in_stored(cJSON* stored, cJSON* pending);
