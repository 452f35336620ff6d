#include "app/link/transport.h"

#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/base/globals.h"
#include "app/base/log_limit.h"

namespace {

using Clock = Obd2Exchange::Clock;
using std::chrono::milliseconds;

// Frames dropped before a request, at most; a bus that floods faster is left to the
// answer's own filtering.
constexpr int kMaxDrained = 4096;

int link_index(int mode) {
    return mode == kAddrMode11Bit ? 0 : 1;
}

// Failures of one link entry that repeat with the same request: the probe of a silent or
// missing ECU, or every request once the interface went down. The first is logged in
// full, later ones are summarised (their REQUEST lines too) until the link answers again.
// A different request that fails starts afresh. OBD thread only.
struct LinkFailureLogs {
    RepeatLog timeout{"OBD2_INFO : Timeout: No CAN frame received, for the same request,"};
    RepeatLog write{"OBD2_INFO : CAN write failed, for the same request,"};
    RepeatLog select{"OBD2_INFO : OBD2 ERROR: select() failed, for the same request,"};
    RepeatLog read{"OBD2_INFO : CAN read failed, for the same request,"};
    std::array<uint8_t, kObdRequestSize> request{};
    std::size_t request_len = 0;

    bool any_active() const {
        return repeat_active(timeout) || repeat_active(write) || repeat_active(select) ||
               repeat_active(read);
    }
    void end() {
        log_repeat_end(timeout);
        log_repeat_end(write);
        log_repeat_end(select);
        log_repeat_end(read);
    }
    bool same_request(const uint8_t* req, std::size_t len) const {
        return len == request_len && std::memcmp(req, request.data(), len) == 0;
    }
    // Called before a request is sent: true when it repeats the one that failed last.
    bool begin(const uint8_t* req, std::size_t len) {
        if (!any_active()) {
            return false;
        }
        if (same_request(req, len)) {
            return true;
        }
        end();
        return false;
    }
    void remember(const uint8_t* req, std::size_t len) {
        std::memcpy(request.data(), req, len);
        request_len = len;
    }
};
std::array<LinkFailureLogs, 2> g_link_logs;

uint8_t padding_byte() {
    return static_cast<uint8_t>(g_can_padding & 0xFF);
}

// A controller refuses frames with ENOBUFS while its transmit queue is full: the bus is
// busy, or no node acknowledges and the controller keeps repeating its frame. The frame is
// offered again after a pause until the deadline, never in a tight loop. One outage logs
// two lines: its first refusal, and a summary once the queue takes a frame again; requests
// it fails in between are counted, not logged one by one.
constexpr long kQueueFullPauseNs = 2000000;  // 2 ms, about 8 frames at 500 kbit/s
struct QueueFull {
    int refused = 0;  // refused writes of the outage under way
    int failed = 0;   // requests or flow controls it failed
};
QueueFull g_queue_full;  // the OBD thread is the only writer

bool write_frame(LinkFailureLogs& logs, int sock, const can_frame& frame, const char* what,
                 Clock::time_point deadline) {
    for (;;) {
        const ssize_t n = write(sock, &frame, sizeof(frame));
        if (n == static_cast<ssize_t>(sizeof(frame))) {
            if (g_queue_full.refused > 0) {
                std::printf(
                    "OBD2 WARN: CAN transmit queue takes frames again after %d refused writes, "
                    "%d frames not sent\n",
                    g_queue_full.refused, g_queue_full.failed);
                g_queue_full = QueueFull{};
            }
            return true;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == ENOBUFS) {
            const bool first = g_queue_full.refused++ == 0;
            if (first) {
                std::printf(
                    "OBD2 WARN: CAN transmit queue full, frame offered again until "
                    "its deadline\n");
            }
            if (Clock::now() + std::chrono::nanoseconds(kQueueFullPauseNs) < deadline) {
                pause_ns(kQueueFullPauseNs);
                continue;
            }
            if (g_queue_full.failed++ == 0) {
                errno = ENOBUFS;
                perror(what);
            }
            return false;
        }
        if (n < 0) {
            const char* reason = std::strerror(errno);
            log_repeat(logs.write, stderr, "%s: %s\n", what, reason);
        } else {
            log_repeat(logs.write, stderr, "%s: short write of %zd bytes\n", what, n);
        }
        return false;
    }
}

// Waits until sock is readable or the deadline passes. 1 readable, 0 timeout,
// -1 error (logged).
int wait_readable(LinkFailureLogs& logs, int sock, Clock::time_point deadline) {
    if (sock < 0 || sock >= FD_SETSIZE) {
        log_repeat(logs.select, stderr, "OBD2 ERROR: select() failed: socket %d not usable\n",
                   sock);
        return -1;
    }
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
            const char* reason = std::strerror(errno);
            log_repeat(logs.select, stderr, "OBD2 ERROR: select() failed: %s\n", reason);
            return -1;
        }
    }
}

// What one read of a frame record gave: 1 a whole record, 0 a short record, -1 end of
// stream (logged), kReadFailed when the call failed (errno says why).
constexpr int kReadFailed = -3;
int frame_read_result(LinkFailureLogs& logs, int sock, ssize_t n) {
    if (n == static_cast<ssize_t>(sizeof(can_frame))) {
        return 1;
    }
    if (n > 0) {
        return 0;
    }
    if (n == 0) {
        log_repeat(logs.read, stderr, "CAN read failed: end of stream on socket %d\n", sock);
        return -1;
    }
    return kReadFailed;
}

// Reads one frame record. 1 whole record, 0 a short record, -1 read error or end of
// stream (logged).
int read_frame(LinkFailureLogs& logs, int sock, can_frame& frame) {
    for (;;) {
        const int got = frame_read_result(logs, sock, read(sock, &frame, sizeof(frame)));
        if (got != kReadFailed) {
            return got;
        }
        if (errno != EINTR) {
            const char* reason = std::strerror(errno);
            log_repeat(logs.read, stderr, "CAN read failed: %s\n", reason);
            return -1;
        }
    }
}

// Takes a frame already queued on sock without waiting: 1 a whole record, 0 a short
// record, -1 end of stream or a read error (logged), kNoneQueued when none is queued. A
// failure that leaves the socket as it was (a descriptor that is no socket, or none) is
// also kNoneQueued, for the wait to report as it does.
constexpr int kNoneQueued = -2;
int read_queued_frame(LinkFailureLogs& logs, int sock, can_frame& frame) {
    if (sock < 0 || sock >= FD_SETSIZE) {
        return kNoneQueued;
    }
    const int got = frame_read_result(logs, sock, recv(sock, &frame, sizeof(frame), MSG_DONTWAIT));
    if (got != kReadFailed) {
        return got;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == EBADF ||
        errno == ENOTSOCK) {
        return kNoneQueued;
    }
    // A socket error is reported once: this read took it.
    const char* reason = std::strerror(errno);
    log_repeat(logs.read, stderr, "CAN read failed: %s\n", reason);
    return -1;
}

// Drops the frames already queued on sock: they belong to earlier requests.
void drain_queued(LinkFailureLogs& logs, int sock) {
    int dropped = 0;
    while (dropped < kMaxDrained && wait_readable(logs, sock, Clock::now()) == 1) {
        can_frame frame{};
        if (read_frame(logs, sock, frame) < 0) {
            break;
        }
        ++dropped;
    }
    if (dropped > 0) {
        std::printf("OBD2 WARN: %d queued frames dropped before the request\n", dropped);
    }
}

void log_skipped(const Obd2Exchange& ex) {
    if (ex.skipped > 1) {
        std::printf("OBD2 WARN: %d frames skipped that could not answer the request\n", ex.skipped);
    }
}

// The line of a frame read (kFrameLineSize bytes), formatted by hand: it is logged for
// every frame of an answer.
void format_frame_line(const can_frame& frame, std::array<char, kFrameLineSize>& line) {
    static constexpr char kHex[] = "0123456789abcdef";
    static constexpr char kHead[] = "response : ";
    constexpr std::size_t kHeadLen = sizeof(kHead) - 1;
    constexpr std::size_t kByteLen = sizeof("[ 00 ] ") - 1;
    static_assert(kHeadLen + CAN_MAX_DLEN * kByteLen + 2 == kFrameLineSize);
    std::memcpy(line.data(), kHead, kHeadLen);
    char* p = line.data() + kHeadLen;
    for (std::size_t i = 0; i < CAN_MAX_DLEN; ++i, p += kByteLen) {
        const uint8_t b = frame.data[i];
        std::memcpy(p, "[ 00 ] ", kByteLen);
        p[2] = kHex[b >> 4];
        p[3] = kHex[b & 0x0F];
    }
    p[0] = '\n';
    p[1] = '\n';
}

// The answer did not come before its deadline.
int timed_out(LinkFailureLogs& logs, const Obd2Exchange& ex) {
    log_skipped(ex);
    log_repeat(logs.timeout, stdout, "Timeout: No CAN frame received\n");
    return kObdFailure;
}

// Feeds the frames read from sock into ex, sending the flow controls it asks for, until
// the answer is whole, the exchange fails or its deadline passes. A frame already queued
// is taken without a wait: the frames of a segmented answer come back to back.
int await_answer(LinkFailureLogs& logs, int sock, Obd2Exchange& ex, uint8_t* out,
                 std::size_t* out_len) {
    for (;;) {
        // Frames still queued once the deadline passed come too late, however many.
        if (Clock::now() >= ex.deadline) {
            return timed_out(logs, ex);
        }
        can_frame frame{};
        int got = read_queued_frame(logs, sock, frame);
        if (got == kNoneQueued) {
            const int ready = wait_readable(logs, sock, ex.deadline);
            if (ready < 0) {
                return kObdFailure;
            }
            if (ready == 0) {
                return timed_out(logs, ex);
            }
            got = read_frame(logs, sock, frame);
        }
        if (got < 0) {
            return kObdFailure;
        }
        format_frame_line(frame, ex.frame_line);
        if (got == 0) {
            std::fwrite(ex.frame_line.data(), 1, ex.frame_line.size(), stdout);
            continue;  // not a whole frame record
        }
        // The exchange logs the frame's line with its own first line about the frame.
        ex.frame_line_len = ex.frame_line.size();
        const int rc = obd2_exchange_frame(ex, frame, out, out_len);
        if (ex.flow_control_due && !write_frame(logs, sock, ex.flow_control,
                                                "CAN write failed (flow control)", ex.deadline)) {
            return kObdFailure;
        }
        if (rc != kObdPending) {
            log_skipped(ex);
            return rc;
        }
    }
}

// Sends the request on the link entry of mode and waits for its answer.
int exchange_on_link(LinkFailureLogs& logs, int mode, Obd2Source& source, const uint8_t* request,
                     std::size_t request_len, uint8_t* out, std::size_t* out_len, int kind) {
    const CanLinkEntry& link = can_cfg[link_index(mode)];
    can_frame req{};
    req.can_id = mode == kAddrMode29Bit ? (link.req_id | CAN_EFF_FLAG) : link.req_id;
    req.len = static_cast<uint8_t>(request_len);
    std::memcpy(req.data, request, request_len);
    if (link.sock >= 0) {
        drain_queued(logs, link.sock);
    }
    // A full transmit queue delays the request by at most the wait of its kind; the
    // answer's wait starts once the frame is out.
    if (!write_frame(logs, link.sock, req, "CAN write failed",
                     Clock::now() + milliseconds(obd2_frame_wait_ms(kind)))) {
        return kObdFailure;
    }
    *out_len = 0;
    Obd2Exchange ex;
    obd2_exchange_begin(ex, mode, request, request_len, kind, source.only_from);
    const int rc = await_answer(logs, link.sock, ex, out, out_len);
    source = ex.source;
    g_obd2_answer_id = source.answered_by;
    return rc;
}

}  // namespace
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
    Obd2Source any;
    return send_obd2_request_from(mode, any, request, request_len, out, out_len, kind);
}

int send_obd2_request_from(int mode, Obd2Source& source, const uint8_t* request,
                           std::size_t request_len, uint8_t* out, std::size_t* out_len, int kind) {
    const canid_t only_from = source.only_from;
    source = Obd2Source{};
    source.only_from = only_from;
    g_obd2_answer_id = 0;
    if (request == nullptr || out == nullptr || out_len == nullptr) {
        std::printf("OBD2_ERROR : send_obd2_request called without buffers\n");
        return kObdFailure;
    }
    if (request_len < 2 || request_len > kObdRequestSize) {
        std::printf("Invalid OBD2 request length: %zu bytes\n", request_len);
        return kObdFailure;
    }
    LinkFailureLogs& logs = g_link_logs[link_index(mode)];
    if (!logs.begin(request, request_len)) {
        std::printf("REQUEST ");
        for (std::size_t i = 0; i < request_len; ++i) {
            std::printf("[ %2x ] ", request[i]);
        }
        std::printf("\n");
    }
    const int rc = exchange_on_link(logs, mode, source, request, request_len, out, out_len, kind);
    if (rc == kObdAnswer || rc == kObdNegative) {
        logs.end();
    } else if (logs.any_active()) {
        logs.remember(request, request_len);
    }
    return rc;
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
