#pragma once

// OBD-II request transport over ISO 15765-4: one single-frame request to the
// functional identifier of the addressing mode, then its answer taken frame by frame
// from the link (see reassembly.h for which frames count). Frames already queued when a
// request is made belong to earlier requests and are dropped.

#include <cstddef>
#include <cstdint>

#include "app/link/reassembly.h"

inline constexpr std::size_t kObdRequestSize = 8;

// Writes byte0..byte2 into the 8-byte request and fills bytes 3 to 7 with the low 8 bits
// of g_can_padding. Returns 1, or 0 when request is null.
int prepare_request(uint8_t* request, uint8_t byte0, uint8_t byte1, uint8_t byte2);

// Sends request (2 to 8 bytes) on the socket of the addressing mode (1 = 11-bit,
// anything else 29-bit; extended frames for mode 2) and waits for the answer.
// out must hold kObdAnswerSize bytes. out_len is set to 0 once the request was written
// and holds the answer's length on kObdAnswer and kObdNegative. Byte 0 of the answer is
// always the message length (low 8 bits), the message starts at byte 1.
// Returns kObdAnswer, kObdNegative (negative answer, frame in out) or kObdFailure.
int send_obd2_request(int mode, const uint8_t* request, std::size_t request_len, uint8_t* out,
                      std::size_t* out_len, int kind);

// send_obd2_request taking the answer only from source.only_from (0: any ECU); fills the
// rest of source with who answered and which other ECUs began an answer.
int send_obd2_request_from(int mode, Obd2Source& source, const uint8_t* request,
                           std::size_t request_len, uint8_t* out, std::size_t* out_len, int kind);

// Sleeps for ns nanoseconds, resuming after a signal.
void pause_ns(long ns);
