// ISO-TP reassembly of one request's answer and the decoding of vehicle information.
// Byte 0 of the input chooses the request (and bit 7 the addressing mode), byte 1 is
// the padding byte; then frames of 10 bytes each: identifier choice, length (the raw
// can_frame length, 0 to 15) and eight data bytes. Each frame goes to the exchange; an
// answer, a negative answer or a failure starts the same request again with the frames
// that follow. Checks: a flow control is due exactly after an accepted first frame and
// goes to the sender's physical identifier; a segmented answer is the bytes of its
// first and consecutive frames, byte 0 its length; every answer fits kObdAnswerSize and
// answers the request; a service 09 answer decodes into a terminated text.

#include <linux/can.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "app/base/globals.h"
#include "app/link/transport.h"
#include "app/services/dtc_service.h"
#include "app/services/vehicle_info.h"
#include "fuzz_check.h"

namespace {

struct Request {
    uint8_t length;
    uint8_t service;
    uint8_t pid;
    int kind;
};

constexpr std::array<Request, 8> kRequests{{
    {2, 0x09, 0x02, kReqKindInfo},  // VIN
    {2, 0x09, 0x04, kReqKindInfo},  // calibration ID
    {2, 0x09, 0x06, kReqKindInfo},  // CVN
    {2, 0x09, 0x0A, kReqKindInfo},  // ECU name
    {2, 0x01, 0x00, kReqKindProbe},
    {2, 0x01, 0x0C, kReqKindLive},
    {1, 0x03, 0x00, kReqKindDtc},
    {1, 0x04, 0x00, kReqKindClear},
}};

// Answer identifiers of both modes and their near misses; the usual ones twice.
constexpr std::array<canid_t, 16> kIds{
    0x7E8,
    0x7E9,
    0x7EF,
    0x7E8,
    0x7F0,
    0x7DF,
    0x7E7,
    0x7E8 | CAN_EFF_FLAG,
    0x18DAF110 | CAN_EFF_FLAG,
    0x18DAF110 | CAN_EFF_FLAG,
    0x18DAF111 | CAN_EFF_FLAG,
    0x18DAF110,
    0x7E8 | CAN_RTR_FLAG,
    0x7E8 | CAN_ERR_FLAG,
    0x18DAF110 | CAN_EFF_FLAG | CAN_RTR_FLAG,
    0x1FDAF110 | CAN_EFF_FLAG,
};

constexpr std::size_t kFrameBytes = 10;
constexpr char kStale = 'Z';

bool is_fill(uint8_t b) {
    return b < 0x20 || b == 0xFF;
}

bool is_hex_upper(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

canid_t physical_id(int mode, canid_t sender) {
    if (mode == kAddrMode11Bit) {
        return (sender & CAN_SFF_MASK) - 0x08;
    }
    return 0x18DA00F1 | ((sender & 0xFF) << 8) | CAN_EFF_FLAG;
}

void check_vehicle_info(uint8_t info_type, const uint8_t* answer, std::size_t len) {
    VehicleInfoEntry entry{};
    entry.info_type = 0;
    entry.text.fill(kStale);
    if (decode_vehicle_info_answer(info_type, answer, len, entry) != 1) {
        return;
    }
    fuzz_check(entry.info_type == info_type, "entry names its InfoType");
    const char* text = entry.text.data();
    const char* nul = static_cast<const char*>(std::memchr(text, '\0', entry.text.size()));
    fuzz_check(nul != nullptr, "vehicle info text terminated within its 128 bytes");
    const std::size_t n = static_cast<std::size_t>(nul - text);
    fuzz_check(len > 3, "a text only from an answer with a payload");
    const uint8_t* payload = answer + 3;
    const std::size_t payload_len = len - 3;
    if (info_type == 0x06) {
        // CVN: every payload byte as two hexadecimal digits, at most 63 bytes.
        fuzz_check(n == 2 * std::min<std::size_t>(payload_len, 63), "CVN digits per byte");
        fuzz_check(std::all_of(text, text + n, is_hex_upper), "CVN in upper-case hexadecimal");
        for (std::size_t i = 0; i < n / 2; ++i) {
            static constexpr char kHex[] = "0123456789ABCDEF";
            fuzz_check(
                text[2 * i] == kHex[payload[i] >> 4] && text[2 * i + 1] == kHex[payload[i] & 15],
                "CVN digits are the payload's bytes");
        }
        return;
    }
    // Text: from the first byte that is no fill, at most 127 bytes, trailing fill removed;
    // a NUL among the bytes ends the text there.
    std::size_t start = 0;
    while (start < payload_len && is_fill(payload[start])) {
        ++start;
    }
    fuzz_check(start < payload_len, "a text only from a payload with a byte that is no fill");
    std::size_t end = start + std::min<std::size_t>(payload_len - start, 127);
    while (end > start && is_fill(payload[end - 1])) {
        --end;
    }
    const auto* first_nul = std::find(payload + start, payload + end, 0);
    const std::size_t want = static_cast<std::size_t>(first_nul - (payload + start));
    fuzz_check(n == want && n > 0 && std::memcmp(text, payload + start, n) == 0,
               "text is the payload without fill, at most 127 bytes");
}

class Feeder {
public:
    Feeder(int mode, const Request& r) : mode_(mode), request_(r) {
        fuzz_check(prepare_request(req_.data(), r.length, r.service, r.pid) == 1, "request built");
        begin();
    }

    void feed(const can_frame& frame) {
        const std::size_t assembled_before = ex_.segmented ? ex_.assembled : 0;
        const bool was_segmented = ex_.segmented;
        std::size_t out_len = 0;
        out_.fill(0xEE);
        const int rc = obd2_exchange_frame(ex_, frame, out_.data(), &out_len);
        const std::size_t flen = std::min<std::size_t>(frame.len, CAN_MAX_DLEN);

        if (ex_.flow_control_due) {
            fuzz_check(rc == kObdPending, "a flow control only while the answer goes on");
            fuzz_check((frame.data[0] & 0xF0) == 0x10 && flen == CAN_MAX_DLEN,
                       "a flow control follows a whole first frame");
            const can_frame& fc = ex_.flow_control;
            fuzz_check(fc.can_id == physical_id(mode_, frame.can_id),
                       "flow control to the sender's physical identifier");
            const uint8_t pad = static_cast<uint8_t>(g_can_padding & 0xFF);
            const uint8_t want[CAN_MAX_DLEN] = {0x30, 0, 0, pad, pad, pad, pad, pad};
            fuzz_check(fc.len == CAN_MAX_DLEN && std::memcmp(fc.data, want, CAN_MAX_DLEN) == 0,
                       "flow control 30 00 00 and padding");
            // Assembly starts again with the first frame: length low byte and 6 bytes.
            model_.assign(frame.data + 1, frame.data + CAN_MAX_DLEN);
        } else if (was_segmented && ex_.segmented && ex_.assembled > assembled_before) {
            // A consecutive frame was taken: its bytes are appended, no more than missing.
            fuzz_check((frame.data[0] & 0xF0) == 0x20, "only a consecutive frame adds bytes");
            const std::size_t added = ex_.assembled - assembled_before;
            fuzz_check(added + 1 <= flen, "no more bytes than the frame carries");
            model_.insert(model_.end(), frame.data + 1, frame.data + 1 + added);
        }
        if (ex_.segmented) {
            fuzz_check(ex_.assembled <= ex_.total && ex_.total <= kObdAnswerSize,
                       "assembly within the message and the answer area");
        }

        switch (rc) {
            case kObdPending:
                return;
            case kObdAnswer:
                check_answer(out_len);
                break;
            case kObdNegative:
                fuzz_check(out_len == flen && out_.at(1) == 0x7F && out_.at(2) == request_.service,
                           "negative answer names the request's service");
                break;
            case kObdFailure:
                break;
            default:
                fuzz_check(false, "obd2_exchange_frame result");
        }
        begin();
    }

private:
    void begin() {
        obd2_exchange_begin(ex_, mode_, req_.data(), req_.size(), request_.kind);
        model_.clear();
    }

    void check_answer(std::size_t out_len) {
        fuzz_check(out_len >= 2 && out_len <= kObdAnswerSize, "answer fits the answer area");
        if (ex_.segmented) {
            fuzz_check(out_len == ex_.total, "segmented answer: message length + 1");
            fuzz_check(out_[0] == ((out_len - 1) & 0xFF), "byte 0 is the message length");
            fuzz_check(model_.size() >= out_len &&
                           std::equal(out_.begin(), out_.begin() + out_len, model_.begin()),
                       "segmented answer is the first and consecutive frames' bytes");
        } else {
            fuzz_check(out_len <= CAN_MAX_DLEN, "single frame answer within one frame");
            fuzz_check((out_[0] & 0x0F) + 1u <= out_len, "single frame length fits");
        }
        fuzz_check(out_[1] == request_.service + 0x40, "answer to the request's service");
        if (request_.service == 0x09 || request_.service == 0x01) {
            fuzz_check(out_[2] == request_.pid, "answer echoes the PID or InfoType");
        }
        if (request_.service == 0x09) {
            check_vehicle_info(request_.pid, out_.data(), out_len);
        }
        if (request_.service == 0x03) {
            cJSON* codes = cJSON_Parse(decode_dtc_array(out_.data(), out_len));
            fuzz_check(cJSON_IsArray(codes), "DTC answer decodes into an array");
            cJSON_Delete(codes);
        }
    }

    const int mode_;
    const Request request_;
    std::array<uint8_t, kObdRequestSize> req_{};
    Obd2Exchange ex_{};
    std::array<uint8_t, kObdAnswerSize> out_{};
    std::vector<uint8_t> model_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const int mode = (data[0] & 0x80) != 0 ? kAddrMode29Bit : kAddrMode11Bit;
    g_can_padding = data[1];
    // On the heap, where ASan sees every byte past the exchange's areas.
    auto feeder = std::make_unique<Feeder>(mode, kRequests[data[0] % kRequests.size()]);
    for (std::size_t at = 2; at + kFrameBytes <= size; at += kFrameBytes) {
        can_frame frame{};
        frame.can_id = kIds[data[at] % kIds.size()];
        frame.len = data[at + 1] & 0x0F;
        std::memcpy(frame.data, data + at + 2, CAN_MAX_DLEN);
        feeder->feed(frame);
    }
    return 0;
}
