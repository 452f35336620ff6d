// A controller whose transmit queue is full refuses frames with ENOBUFS. The daemon's
// writes go through a wrapper (linked with --wrap=write) that refuses a given number of
// writes on the daemon's end of the stand-in ECU's socket pair, as such a controller does.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "app/link/transport.h"
#include "test_engine_peer.h"
#include "transport_request.h"

extern "C" ssize_t __real_write(int fd, const void* buf, size_t count);

namespace {

std::atomic<int> g_refuse_fd{-1};
std::atomic<int> g_refusals_left{0};  // -1: every write
std::atomic<int> g_refused{0};

}  // namespace

extern "C" ssize_t __wrap_write(int fd, const void* buf, size_t count) {
    if (fd == g_refuse_fd.load() && g_refusals_left.load() != 0) {
        if (g_refusals_left.load() > 0) {
            --g_refusals_left;
        }
        ++g_refused;
        errno = ENOBUFS;
        return -1;
    }
    return __real_write(fd, buf, count);
}

namespace {

const char* kProbe = "02 01 00 AA AA AA AA AA";
const char* kQueueFull = "OBD2 WARN: CAN transmit queue full";
const char* kDrained = "OBD2 WARN: CAN transmit queue takes frames again";
const char* kWriteFailed = "CAN write failed: No buffer space available";

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
        ++n;
    }
    return n;
}

// One probe through the stand-in ECU, which answers every request.
RequestRun probe(int refusals) {
    g_can_padding = 0xAA;
    CanPeer peer(0);
    peer.respond([](const can_frame&) {
        return std::vector<can_frame>{make_frame(0x7E8, "06 41 00 BE 3F A8 13 AA")};
    });
    g_refused = 0;
    g_refusals_left = refusals;
    g_refuse_fd = can_cfg[0].sock;
    const RequestRun o = run_request(1, kProbe, kReqKindProbe);
    g_refuse_fd = -1;
    peer.finish();
    EXPECT_EQ(peer.sent_by_daemon().size(), o.rc == 0 ? 1u : 0u)
        << "one request frame on the bus when it went out, none otherwise";
    return o;
}

TEST(TransportQueueFull, RefusedWritesAreOfferedAgainWithinTheDeadline) {
    // A queue that frees a slot after a few refusals: the request goes out, is answered,
    // and the outage is logged once when it starts and once when it ends.
    const RequestRun o = probe(5);
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(g_refused.load(), 5);
    EXPECT_EQ(count_of(o.out, kQueueFull), 1) << o.out;
    EXPECT_EQ(count_of(o.out, "takes frames again after 5 refused writes, 0 frames not sent"), 1)
        << o.out;
    EXPECT_EQ(o.err.find("CAN write failed"), std::string::npos) << o.err;
    EXPECT_GE(o.ms, 5 * 2) << "offered again after a pause, not at once";
}

TEST(TransportQueueFull, QueueThatStaysFullFailsTheRequestAtItsDeadlineAndLogsOnce) {
    // Every write refused: each request fails after the wait of its kind (100 ms for a
    // probe), having offered its frame again a bounded number of times; only the first
    // of the outage logs. When the queue takes frames again, the summary counts them.
    const int wait = obd2_frame_wait_ms(kReqKindProbe);
    for (int round = 0; round < 3; ++round) {
        const RequestRun o = probe(-1);
        EXPECT_EQ(o.rc, -1) << round;
        EXPECT_GE(o.ms, wait - 5) << round;
        EXPECT_LT(o.ms, wait + 2000) << round << ": a loaded machine may be late";
        EXPECT_GE(g_refused.load(), 2) << round << ": offered again";
        EXPECT_LE(g_refused.load(), wait / 2 + 2) << round << ": a pause between offers";
        EXPECT_EQ(count_of(o.out, kQueueFull), round == 0 ? 1 : 0) << round << o.out;
        EXPECT_EQ(count_of(o.err, kWriteFailed), round == 0 ? 1 : 0) << round << o.err;
        EXPECT_EQ(count_of(o.out, kDrained), 0) << round;
    }
    const RequestRun o = probe(0);
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(count_of(o.out, "refused writes, 3 frames not sent"), 1) << o.out;
    EXPECT_EQ(count_of(o.out, kQueueFull), 0) << o.out;
    // The outage is over: the next one is logged again.
    const RequestRun next = probe(1);
    EXPECT_EQ(next.rc, 0);
    EXPECT_EQ(count_of(next.out, kQueueFull), 1) << next.out;
}

TEST(TransportQueueFull, OtherWriteErrorsFailAtOnce) {
    // Only a full queue is worth waiting for: a socket that is gone fails the request
    // without a retry.
    const WithoutSocket no_socket;
    const RequestRun run = run_request(1, kProbe, kReqKindDtc);
    EXPECT_EQ(run.rc, -1);
    EXPECT_NE(run.err.find("CAN write failed: Bad file descriptor"), std::string::npos) << run.err;
    EXPECT_LT(run.ms, 1000) << "a DTC request's 10 s are not spent on a closed socket";
}

}  // namespace
