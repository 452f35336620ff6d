#include "transport.h"

#include <linux/can.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "globals.h"

namespace {

// ISO 15765-2 protocol control information: high nibble of data byte 0.
constexpr uint8_t kPciMask = 0xF0;
constexpr uint8_t kPciSingle = 0x00;
constexpr uint8_t kPciFirst = 0x10;
constexpr uint8_t kPciConsecutive = 0x20;
constexpr uint8_t kSeqMask = 0x0F;
constexpr uint8_t kFlowContinue = 0x30;
constexpr uint8_t kNegativeResponse = 0x7F;

constexpr canid_t kFlowControlId11 = 0x7E0;
constexpr canid_t kFlowControlId29 = 0x18DA10F1;
constexpr canid_t kAnswerLow11 = 0x7E8;
constexpr canid_t kAnswerHigh11 = 0x7EF;
constexpr canid_t kAnswerId29 = 0x18DAF110;

constexpr int kLongWaitMs = 10000;
constexpr int kShortWaitMs = 100;
// During a segmented answer, a frame of another kind this long after the request
// ends the exchange instead of being skipped.
constexpr auto kStrayLimit = std::chrono::milliseconds(500);

using Clock = std::chrono::steady_clock;

// Assembly area of a segmented answer: length byte + longest message.
std::array<uint8_t, kObdAnswerSize> g_assembly{};

int link_index(int mode) {
    return mode == kAddrMode11Bit ? 0 : 1;
}

uint8_t padding_byte() {
    return static_cast<uint8_t>(g_can_padding & 0xFF);
}

// Data bytes actually carried by a frame; a classic frame holds at most 8.
std::size_t frame_len(const can_frame& frame) {
    return std::min<std::size_t>(frame.len, CAN_MAX_DLEN);
}

bool is_accepted_answer(int mode, canid_t id) {
    if (mode == kAddrMode11Bit) {
        const canid_t sff = id & CAN_SFF_MASK;
        return sff >= kAnswerLow11 && sff <= kAnswerHigh11;
    }
    return (id & CAN_EFF_MASK) == kAnswerId29;
}

bool write_frame(int sock, const can_frame& frame, const char* what) {
    const ssize_t n = write(sock, &frame, sizeof(frame));
    if (n == static_cast<ssize_t>(sizeof(frame))) {
        return true;
    }
    if (n < 0) {
        perror(what);
    } else {
        std::fprintf(stderr, "%s: short write of %zd bytes\n", what, n);
    }
    return false;
}

bool send_flow_control(int mode, int sock) {
    can_frame fc{};
    fc.can_id = mode == kAddrMode29Bit ? (kFlowControlId29 | CAN_EFF_FLAG) : kFlowControlId11;
    fc.len = CAN_MAX_DLEN;
    fc.data[0] = kFlowContinue;  // continue to send
    fc.data[1] = 0x00;           // block size 0: everything at once
    fc.data[2] = 0x00;           // separation time 0
    std::fill(fc.data + 3, fc.data + CAN_MAX_DLEN, padding_byte());
    return write_frame(sock, fc, "CAN write failed (flow control)");
}

// Waits until sock is readable. 1 readable, 0 timeout, -1 error (logged).
int wait_readable(int sock, int wait_ms) {
    if (sock < 0 || sock >= FD_SETSIZE) {
        std::fprintf(stderr, "OBD2 ERROR: select() failed: socket %d not usable\n", sock);
        return -1;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        const long long left_us = std::max<long long>(left.count(), 0);
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(left_us / 1000000);
        tv.tv_usec = static_cast<suseconds_t>(left_us % 1000000);
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(sock, &readable);
        const int rc = select(sock + 1, &readable, nullptr, nullptr, &tv);
        if (rc > 0) {
            return 1;
        }
        if (rc == 0) {
            return 0;
        }
        if (errno != EINTR) {
            perror("OBD2 ERROR: select() failed");
            return -1;
        }
    }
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

int prepare_request(uint8_t* request, uint8_t byte0, uint8_t byte1, uint8_t byte2) {
    if (request == nullptr) {
        return 0;
    }
    request[0] = byte0;
    request[1] = byte1;
    request[2] = byte2;
    std::fill(request + 3, request + kObdRequestSize, padding_byte());
    return 1;
}

int send_obd2_request(int mode, const uint8_t* request, std::size_t request_len, uint8_t* out,
                      std::size_t* out_len, int kind) {
    if (request == nullptr || out == nullptr || out_len == nullptr) {
        std::printf("OBD2_ERROR : send_obd2_request called without buffers\n");
        return kObdFailure;
    }
    if (request_len < 2 || request_len > kObdRequestSize) {
        std::printf("Invalid OBD2 request length: %zu bytes\n", request_len);
        return kObdFailure;
    }
    std::printf("REQUEST ");
    for (std::size_t i = 0; i < request_len; ++i) {
        std::printf("[ %2x ] ", request[i]);
    }
    std::printf("\n");

    const CanLinkEntry& link = can_cfg[link_index(mode)];
    can_frame req{};
    req.can_id = mode == kAddrMode29Bit ? (link.req_id | CAN_EFF_FLAG) : link.req_id;
    req.len = static_cast<uint8_t>(request_len);
    std::memcpy(req.data, request, request_len);
    if (!write_frame(link.sock, req, "CAN write failed")) {
        return kObdFailure;
    }

    *out_len = 0;
    const auto sent_at = Clock::now();
    bool segmented = false;
    std::size_t total = 0;
    std::size_t assembled = 0;
    unsigned expected_seq = 1;
    const int wait_ms = obd2_frame_wait_ms(kind);

    for (;;) {
        const int ready = wait_readable(link.sock, wait_ms);
        if (ready < 0) {
            return kObdFailure;
        }
        if (ready == 0) {
            std::printf("Timeout: No CAN frame received\n");
            return kObdFailure;
        }
        can_frame frame{};
        const ssize_t n = read(link.sock, &frame, sizeof(frame));
        if (n < 0) {
            perror("CAN read failed");
            return kObdFailure;
        }
        std::printf("response : ");
        for (std::size_t i = 0; i < CAN_MAX_DLEN; ++i) {
            std::printf("[ %02x ] ", frame.data[i]);
        }
        std::printf("\n\n");
        if (n != static_cast<ssize_t>(sizeof(frame)) || (frame.can_id & CAN_ERR_FLAG) != 0 ||
            !is_accepted_answer(mode, frame.can_id)) {
            continue;
        }
        const std::size_t len = frame_len(frame);
        const uint8_t pci = len > 0 ? static_cast<uint8_t>(frame.data[0] & kPciMask) : kPciSingle;

        if (pci == kPciSingle && len >= 2 && frame.data[1] == kNegativeResponse) {
            std::memcpy(out, frame.data, len);
            *out_len = len;
            std::printf("OBD2 Negative Response: SID=0x%02X, NRC=0x%02X\n",
                        len > 2 ? frame.data[2] : 0, len > 3 ? frame.data[3] : 0);
            return kObdNegative;
        }

        if (pci == kPciFirst) {
            if (len < 2) {
                // No room for the length: not a usable first frame.
                std::printf("OBD2 WARN: first frame of %zu bytes skipped\n", len);
                continue;
            }
            segmented = true;
            total = (static_cast<std::size_t>(frame.data[0] & 0x0F) << 8 | frame.data[1]) + 1;
            std::printf(" >>>>>>> Total Len: %zu <<<<<<<<\n", total);
            if (total > kObdAnswerSize) {
                return kObdFailure;
            }
            assembled = std::min(len - 1, total);
            std::memcpy(g_assembly.data(), frame.data + 1, assembled);
            *out_len = assembled;
            expected_seq = 1;
            if (!send_flow_control(mode, link.sock)) {
                return kObdFailure;
            }
            continue;
        }

        if (segmented && pci == kPciConsecutive) {
            const unsigned seq = frame.data[0] & kSeqMask;
            if (seq != expected_seq % 16) {
                std::printf("OBD2 unexpected sequence: got 0x%02X, expected 0x%02X\n", seq,
                            expected_seq % 16);
                return kObdFailure;
            }
            const std::size_t copy = std::min(len > 0 ? len - 1 : 0, total - assembled);
            std::memcpy(g_assembly.data() + assembled, frame.data + 1, copy);
            assembled += copy;
            *out_len = assembled;
            ++expected_seq;
            std::printf(
                "---------: response len : %zu copy len : %zu | expected seq : %u | Total len : "
                "%zu\n",
                assembled, copy, expected_seq, total);
            if (assembled < total) {
                continue;
            }
            std::memcpy(out, g_assembly.data(), total);
            *out_len = total;
            return kObdAnswer;
        }

        if (segmented) {
            if (Clock::now() - sent_at >= kStrayLimit) {
                return kObdFailure;
            }
            continue;
        }

        std::memcpy(out, frame.data, len);
        *out_len = len;
        return kObdAnswer;
    }
}

void pause_ns(long ns) {
    timespec left{0, ns};
    while (nanosleep(&left, &left) != 0) {
        if (errno != EINTR) {
            perror("OBD2_ERROR : nanosleep failed");
            return;
        }
    }
}
