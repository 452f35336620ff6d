#include "app/link/reassembly.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "app/base/globals.h"
#include "app/link/obd_bytes.h"

// Receiving side of ISO 15765-2, one function per frame kind behind one switch on the
// protocol control information. The failures each of them reports:
//   single frame   length byte 0 or beyond the frame, other service or PID echo: skipped;
//                  negative answer for another service: skipped; response pending (0x78):
//                  the deadline moves on, except for clearing, which retries itself
//   first frame    frame shorter than 8 bytes, message shorter than 8 bytes, other service
//                  or PID echo: skipped
//   consecutive    without its first frame: skipped; out of sequence: the exchange fails
//   flow control   never an answer: skipped
//   other ECU      a frame of an identifier the request is not limited to, or of another
//                  identifier than the sender of the segmented answer under way: skipped,
//                  at any time (its answer, if it begins one, is noted)
//   any other      of the sender of the segmented answer under way, 0.5 s or more after the
//                  request (or the latest response pending): the exchange fails, as the
//                  sender gave up its answer; before that, skipped

namespace {

using Clock = Obd2Exchange::Clock;
using std::chrono::milliseconds;

// ISO 15765-2 protocol control information: high nibble of data byte 0.
constexpr uint8_t kPciMask = 0xF0;
constexpr uint8_t kPciSingle = 0x00;
constexpr uint8_t kPciFirst = 0x10;
constexpr uint8_t kPciConsecutive = 0x20;
constexpr uint8_t kPciFlowControl = 0x30;
constexpr uint8_t kLowNibble = 0x0F;
constexpr uint8_t kFlowContinue = 0x30;
constexpr std::size_t kFirstFrameMinMessage = 8;  // shorter messages fit a single frame

constexpr canid_t kAnswerLow11 = 0x7E8;
constexpr canid_t kAnswerHigh11 = 0x7EF;
constexpr canid_t kPhysicalOffset11 = 0x08;  // 0x7E8+n answers, 0x7E0+n listens
constexpr canid_t kAnswerId29 = 0x18DAF110;
constexpr canid_t kPhysicalBase29 = 0x18DA00F1;  // 0x18DAxxF1 reaches ECU xx

constexpr int kLongWaitMs = 10000;
constexpr int kShortWaitMs = 100;
// During a segmented answer, a frame of another kind from its sender this long after the
// request (or the latest response pending) ends the exchange instead of being skipped.
constexpr auto kStrayLimit = milliseconds(500);

uint8_t padding_byte() {
    return static_cast<uint8_t>(g_can_padding & 0xFF);
}

// Data bytes actually carried by a frame; a classic frame holds at most 8.
std::size_t frame_len(const can_frame& frame) {
    return std::min<std::size_t>(frame.len, CAN_MAX_DLEN);
}

bool is_accepted_answer(int mode, canid_t id) {
    if ((id & (CAN_ERR_FLAG | CAN_RTR_FLAG)) != 0) {
        return false;
    }
    const bool extended = (id & CAN_EFF_FLAG) != 0;
    if (mode == kAddrMode11Bit) {
        const canid_t sff = id & CAN_SFF_MASK;
        return !extended && sff >= kAnswerLow11 && sff <= kAnswerHigh11;
    }
    return extended && (id & CAN_EFF_MASK) == kAnswerId29;
}

// Identifier on which the ECU that answered from id listens.
canid_t physical_request_id(int mode, canid_t id) {
    if (mode == kAddrMode11Bit) {
        return (id & CAN_SFF_MASK) - kPhysicalOffset11;
    }
    const canid_t source = id & 0xFF;
    return (kPhysicalBase29 | (source << 8)) | CAN_EFF_FLAG;
}
// Longest line the exchange prints about a frame (its own lines are far shorter).
constexpr std::size_t kLineMax = 160;

// Prints one line about the frame, behind the frame's own line if that is still pending,
// in one write.
__attribute__((format(printf, 2, 3))) void say(Obd2Exchange& ex, const char* fmt, ...) {
    std::array<char, kFrameLineSize + kLineMax> text;
    std::size_t n = std::min(ex.frame_line_len, kFrameLineSize);
    std::memcpy(text.data(), ex.frame_line.data(), n);
    ex.frame_line_len = 0;
    va_list args;
    va_start(args, fmt);
    const int added = std::vsnprintf(text.data() + n, text.size() - n, fmt, args);
    va_end(args);
    if (added > 0) {
        n += std::min(static_cast<std::size_t>(added), text.size() - n - 1);
    }
    std::fwrite(text.data(), 1, n, stdout);
}

// Prints the frame's own line if nothing about the frame did.
void flush_frame_line(Obd2Exchange& ex) {
    if (ex.frame_line_len > 0) {
        std::fwrite(ex.frame_line.data(), 1, std::min(ex.frame_line_len, kFrameLineSize), stdout);
        ex.frame_line_len = 0;
    }
}

// Logs the first frame of a request that cannot answer it; later ones are only counted.
int skip(Obd2Exchange& ex, const char* why) {
    if (ex.skipped == 0) {
        say(ex, "OBD2 WARN: frame skipped, %s\n", why);
    }
    ++ex.skipped;
    return kObdPending;
}

// True when the bytes behind the service byte echo what the request asked for.
bool echoes_request(const Obd2Exchange& ex, const uint8_t* message, std::size_t len) {
    if (len < 1 || message[0] != static_cast<uint8_t>(ex.service + kPositiveOffset)) {
        return false;
    }
    return !ex.has_pid || (len >= 2 && message[1] == ex.pid);
}

// A frame of the segmented answer's own sender other than its next part.
int other_frame_while_segmented(Obd2Exchange& ex, const char* why) {
    if (Clock::now() - ex.last_pending_at >= kStrayLimit) {
        say(ex, "OBD2 WARN: segmented answer interrupted, %s\n", why);
        return kObdFailure;
    }
    return skip(ex, why);
}

// True when a frame of another ECU begins a positive answer to the request.
bool begins_answer(const Obd2Exchange& ex, const can_frame& frame) {
    const std::size_t len = frame_len(frame);
    switch (frame.data[0] & kPciMask) {
        case kPciSingle: {
            const std::size_t sf_len = frame.data[0] & kLowNibble;
            return sf_len > 0 && sf_len + 1 <= len && echoes_request(ex, frame.data + 1, sf_len);
        }
        case kPciFirst:
            return len == CAN_MAX_DLEN && echoes_request(ex, frame.data + 2, len - 2);
        default:
            return false;
    }
}

// Notes an ECU that began an answer of its own (once; the first kMaxOtherEcus of them).
void note_other_ecu(Obd2Source& source, canid_t id, bool answers) {
    if (!answers) {
        return;
    }
    const auto noted = source.other_answers.begin() + source.other_answer_count;
    if (std::find(source.other_answers.begin(), noted, id) == noted &&
        source.other_answer_count < source.other_answers.size()) {
        source.other_answers[source.other_answer_count++] = id;
    }
}

// A frame of an ECU that does not answer this request (another one does, or the request
// is limited to one): never part of the answer, never its end.
int rcv_other_ecu(Obd2Exchange& ex, const can_frame& frame) {
    note_other_ecu(ex.source, frame.can_id, begins_answer(ex, frame));
    switch (frame.data[0] & kPciMask) {
        case kPciSingle:
            return skip(ex, "single frame of another ECU");
        case kPciFirst:
            return skip(ex, "first frame of another ECU");
        case kPciConsecutive:
            return skip(ex, "consecutive frame of another ECU");
        default:
            return skip(ex, "frame of another ECU");
    }
}

int rcv_negative(Obd2Exchange& ex, const can_frame& frame, std::size_t sf_len, uint8_t* out,
                 std::size_t* out_len) {
    if (sf_len < 3 || frame.data[2] != ex.service) {
        return skip(ex, "negative answer for another service");
    }
    const uint8_t nrc = frame.data[3];
    if (nrc == kNrcResponsePending && ex.service != kSidClearDtc) {
        if (ex.pending_answers >= kMaxResponsePending) {
            return skip(ex, "response pending once too often");
        }
        ++ex.pending_answers;
        ex.last_pending_at = Clock::now();
        ex.deadline =
            std::max(ex.deadline, ex.last_pending_at + milliseconds(kResponsePendingWaitMs));
        say(ex, "OBD2_INFO : response pending for SID 0x%02X, waiting for the answer\n",
            ex.service);
        return kObdPending;
    }
    const std::size_t len = frame_len(frame);
    std::memcpy(out, frame.data, len);
    *out_len = len;
    say(ex, "OBD2 Negative Response: SID=0x%02X, NRC=0x%02X\n", frame.data[2], nrc);
    return kObdNegative;
}

int rcv_single(Obd2Exchange& ex, const can_frame& frame, uint8_t* out, std::size_t* out_len) {
    if (ex.segmented) {
        return other_frame_while_segmented(ex, "single frame inside a segmented answer");
    }
    const std::size_t len = frame_len(frame);
    const std::size_t sf_len = len > 0 ? frame.data[0] & kLowNibble : 0;
    if (sf_len == 0 || sf_len + 1 > len) {
        return skip(ex, "single frame length does not fit the frame");
    }
    if (frame.data[1] == kNegativeResponse) {
        return rcv_negative(ex, frame, sf_len, out, out_len);
    }
    if (!echoes_request(ex, frame.data + 1, sf_len)) {
        return skip(ex, "single frame answers another request");
    }
    std::memcpy(out, frame.data, len);
    *out_len = len;
    return kObdAnswer;
}

int rcv_first(Obd2Exchange& ex, const can_frame& frame, std::size_t* out_len) {
    const std::size_t len = frame_len(frame);
    if (len < CAN_MAX_DLEN) {
        return skip(ex, "first frame shorter than 8 bytes");
    }
    const std::size_t message_len =
        static_cast<std::size_t>(frame.data[0] & kLowNibble) << 8 | frame.data[1];
    if (message_len < kFirstFrameMinMessage) {
        return skip(ex, "first frame of a message that fits a single frame");
    }
    if (!echoes_request(ex, frame.data + 2, len - 2)) {
        return skip(ex, "first frame answers another request");
    }
    // A further first frame of the same sender starts the assembly again.
    ex.segmented = true;
    ex.sender = frame.can_id;
    ex.total = message_len + 1;
    say(ex, " >>>>>>> Total Len: %zu <<<<<<<<\n", ex.total);
    // Byte 1 of the frame is the low byte of the message length: the answer's byte 0.
    ex.assembled = len - 1;
    std::memcpy(ex.assembly.data(), frame.data + 1, ex.assembled);
    *out_len = ex.assembled;
    ex.expected_seq = 1;

    can_frame& fc = ex.flow_control;
    fc = can_frame{};
    fc.can_id = physical_request_id(ex.mode, frame.can_id);
    fc.len = CAN_MAX_DLEN;
    fc.data[0] = kFlowContinue;  // continue to send
    fc.data[1] = 0x00;           // block size 0: everything at once
    fc.data[2] = 0x00;           // separation time 0
    std::fill(fc.data + 3, fc.data + CAN_MAX_DLEN, padding_byte());
    ex.flow_control_due = true;
    return kObdPending;
}

int rcv_consecutive(Obd2Exchange& ex, const can_frame& frame, uint8_t* out, std::size_t* out_len) {
    if (!ex.segmented) {
        return skip(ex, "consecutive frame without its first frame");
    }
    const unsigned seq = frame.data[0] & kLowNibble;
    if (seq != ex.expected_seq % 16) {
        say(ex, "OBD2 unexpected sequence: got 0x%02X, expected 0x%02X\n", seq,
            ex.expected_seq % 16);
        return kObdFailure;
    }
    const std::size_t len = frame_len(frame);
    const std::size_t copy = std::min(len > 0 ? len - 1 : 0, ex.total - ex.assembled);
    std::memcpy(ex.assembly.data() + ex.assembled, frame.data + 1, copy);
    ex.assembled += copy;
    *out_len = ex.assembled;
    ++ex.expected_seq;
    say(ex, "---------: response len : %zu copy len : %zu | expected seq : %u | Total len : %zu\n",
        ex.assembled, copy, ex.expected_seq, ex.total);
    if (ex.assembled < ex.total) {
        return kObdPending;
    }
    std::memcpy(out, ex.assembly.data(), ex.total);
    *out_len = ex.total;
    return kObdAnswer;
}

}  // namespace

int obd2_frame_wait_ms(int kind) {
    switch (kind) {
        case kReqKindDtc:
        case kReqKindClear:
        case kReqKindInfo:
            return kLongWaitMs;
        default:
            return kShortWaitMs;
    }
}

void obd2_exchange_begin(Obd2Exchange& ex, int mode, const uint8_t* request,
                         std::size_t request_len, int kind, canid_t only_from) {
    ex = Obd2Exchange{};
    ex.source.only_from = only_from;
    ex.mode = mode;
    ex.kind = kind;
    ex.service = request_len > 1 ? request[1] : 0;
    ex.has_pid = request_len > 2 && request[0] >= 2 &&
                 (ex.service == kSidCurrentData || ex.service == kSidVehicleInfo);
    ex.pid = ex.has_pid ? request[2] : 0;
    ex.sent_at = Clock::now();
    ex.last_pending_at = ex.sent_at;
    ex.deadline = ex.sent_at + milliseconds(obd2_frame_wait_ms(kind));
}

namespace {

int feed_frame(Obd2Exchange& ex, const can_frame& frame, uint8_t* out, std::size_t* out_len) {
    if (!is_accepted_answer(ex.mode, frame.can_id)) {
        return kObdPending;  // not an answer identifier: the receive filter's business
    }
    if (frame_len(frame) == 0) {
        return skip(ex, "frame without data");
    }
    const canid_t only = ex.segmented ? ex.sender : ex.source.only_from;
    if (only != 0 && frame.can_id != only) {
        return rcv_other_ecu(ex, frame);
    }
    int rc = kObdPending;
    switch (frame.data[0] & kPciMask) {
        case kPciSingle:
            rc = rcv_single(ex, frame, out, out_len);
            break;
        case kPciFirst:
            rc = rcv_first(ex, frame, out_len);
            break;
        case kPciConsecutive:
            rc = rcv_consecutive(ex, frame, out, out_len);
            break;
        case kPciFlowControl:
            rc = ex.segmented ? other_frame_while_segmented(ex, "flow control frame")
                              : skip(ex, "flow control frame");
            break;
        default:
            rc = ex.segmented ? other_frame_while_segmented(ex, "unknown frame type")
                              : skip(ex, "unknown frame type");
            break;
    }
    if (rc == kObdAnswer || rc == kObdNegative) {
        ex.source.answered_by = frame.can_id;
    }
    return rc;
}

}  // namespace

int obd2_exchange_frame(Obd2Exchange& ex, const can_frame& frame, uint8_t* out,
                        std::size_t* out_len) {
    ex.flow_control_due = false;
    const int rc = feed_frame(ex, frame, out, out_len);
    flush_frame_line(ex);
    return rc;
}
