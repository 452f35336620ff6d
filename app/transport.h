#pragma once

// OBD-II request transport over ISO 15765-4: one single-frame request to the
// functional identifier of the addressing mode, then the answer, reassembled from a
// first frame and consecutive frames when it is segmented (flow control grants the
// whole answer at once: block size 0, separation time 0).

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kObdRequestSize = 8;
// The caller's answer area: the longest ISO 15765-2 message (4095 bytes) plus the
// length byte the transport puts first.
inline constexpr std::size_t kObdAnswerSize = 4096;

// Request kinds; they choose the wait for each frame of the answer.
inline constexpr int kReqKindDtc = 1;     // 10 s
inline constexpr int kReqKindLive = 2;    // 100 ms
inline constexpr int kReqKindClear = 4;   // 10 s
inline constexpr int kReqKindInfo = 7;    // 10 s
inline constexpr int kReqKindScan = 11;   // 100 ms
inline constexpr int kReqKindProbe = 12;  // 100 ms

// Results of send_obd2_request.
inline constexpr int kObdAnswer = 0;
inline constexpr int kObdFailure = -1;
inline constexpr int kObdNegative = -2;

// Wait for one frame of the answer, in milliseconds, for a request kind.
int obd2_frame_wait_ms(int kind);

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

// Sleeps for ns nanoseconds, resuming after a signal.
void pause_ns(long ns);
