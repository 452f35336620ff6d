#pragma once

// The answer to one OBD-II request, fed frame by frame: ISO 15765-2 single frames, and a
// segmented answer reassembled from its first frame and consecutive frames (the flow
// control grants the whole answer at once: block size 0, separation time 0).
//
// Only a frame that can answer the request counts: a single frame whose length fits
// its frame and whose service byte is the request's service + 0x40 (with the PID or
// InfoType echoed for services 01 and 09), a negative answer naming the request's
// service, or a first frame of such an answer. Within a segmented answer only the
// identifier that sent the first frame counts: other ECUs' frames never end it. A request
// may also be limited to one ECU's identifier. Everything else is skipped.

#include <linux/can.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

// The caller's answer area: the longest ISO 15765-2 message (4095 bytes) plus the
// length byte the transport puts first.
inline constexpr std::size_t kObdAnswerSize = 4096;

// Request kinds; they choose the deadline of the answer.
inline constexpr int kReqKindDtc = 1;     // 10 s
inline constexpr int kReqKindLive = 2;    // 100 ms
inline constexpr int kReqKindClear = 4;   // 10 s
inline constexpr int kReqKindInfo = 7;    // 10 s
inline constexpr int kReqKindScan = 11;   // 100 ms
inline constexpr int kReqKindProbe = 12;  // 100 ms

// The line logged for every frame read: "response : ", "[ %02x ] " for each of the eight
// data bytes, then an empty line.
inline constexpr std::size_t kFrameLineSize = 11 + 8 * 7 + 2;

// Results of send_obd2_request and obd2_exchange_frame.
inline constexpr int kObdAnswer = 0;
inline constexpr int kObdFailure = -1;
inline constexpr int kObdNegative = -2;
inline constexpr int kObdPending = 1;  // obd2_exchange_frame only: keep waiting

// Deadline of one answer, in milliseconds from the request, for a request kind.
int obd2_frame_wait_ms(int kind);

// The ECU's extended answer time after a "response pending" negative answer (0x78).
inline constexpr int kResponsePendingWaitMs = 5000;
// Response-pending answers that extend the deadline; later ones are skipped.
inline constexpr int kMaxResponsePending = 5;

// Other ECUs noted while one request was answered (or limited to one ECU), at most.
inline constexpr std::size_t kMaxOtherEcus = 8;

// Which ECU may answer a request, and which ones did.
struct Obd2Source {
    canid_t only_from = 0;    // in: the only identifier taken (as received); 0 any ECU
    canid_t answered_by = 0;  // out: identifier of the answer (positive or negative), 0 none
    // out: identifiers of other ECUs that began a positive answer to the same request
    // (single frame or first frame); their frames were skipped.
    std::array<canid_t, kMaxOtherEcus> other_answers{};
    std::size_t other_answer_count = 0;
};

// State of one request's answer, fed frame by frame.
struct Obd2Exchange {
    using Clock = std::chrono::steady_clock;

    int mode = 0;
    int kind = 0;
    uint8_t service = 0;
    uint8_t pid = 0;
    bool has_pid = false;  // the answer echoes the PID or InfoType
    Clock::time_point sent_at{};
    Clock::time_point deadline{};
    int pending_answers = 0;              // response-pending answers seen
    Clock::time_point last_pending_at{};  // the request, or the latest response pending

    Obd2Source source{};  // only_from is kept from obd2_exchange_begin's caller

    // Segmented answer under way.
    bool segmented = false;
    canid_t sender = 0;  // identifier that sent the first frame
    std::size_t total = 0;
    std::size_t assembled = 0;
    unsigned expected_seq = 1;
    std::array<uint8_t, kObdAnswerSize> assembly{};

    // A flow control the caller must send now (after a first frame).
    bool flow_control_due = false;
    can_frame flow_control{};

    int skipped = 0;  // frames that could not answer this request

    // The line of the frame about to be fed (frame_line_len 0: none). The exchange prints
    // it ahead of its own first line about the frame, in the same write, or alone once it
    // is done with the frame: with a line-buffered log a frame then costs one write.
    std::array<char, kFrameLineSize> frame_line{};
    std::size_t frame_line_len = 0;
};

// Starts the exchange of a request (2 to 8 bytes, byte 0 its single-frame length), taking
// answers only from only_from (0: any ECU).
void obd2_exchange_begin(Obd2Exchange& ex, int mode, const uint8_t* request,
                         std::size_t request_len, int kind, canid_t only_from = 0);

// Feeds one received frame. Returns kObdPending (keep waiting; a flow control may be due),
// kObdAnswer or kObdNegative (answer in out, its length in out_len) or kObdFailure.
// out must hold kObdAnswerSize bytes.
// The frame's line in ex.frame_line, if given, is printed with the exchange's first line
// about the frame, or alone.
int obd2_exchange_frame(Obd2Exchange& ex, const can_frame& frame, uint8_t* out,
                        std::size_t* out_len);
