// A raw CAN socket reports an error of its interface (the interface went down) once, to
// the next read, and then reads on as before. The daemon's reads go through wrappers
// (linked with --wrap=read and --wrap=recv) that fail the first read of its end of the
// stand-in ECU's socket pair in that way, so this runs in a program of its own.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "app/link/transport.h"
#include "test_engine_peer.h"
#include "transport_request.h"

extern "C" ssize_t __real_read(int fd, void* buf, size_t count);
extern "C" ssize_t __real_recv(int fd, void* buf, size_t len, int flags);

namespace {

std::atomic<int> g_error_fd{-1};  // the socket whose next read fails, once
std::atomic<int> g_errors_reported{0};

bool take_error(int fd) {
    int armed = fd;
    if (fd >= 0 && g_error_fd.compare_exchange_strong(armed, -1)) {
        ++g_errors_reported;
        errno = ENETDOWN;
        return true;
    }
    return false;
}

}  // namespace

extern "C" ssize_t __wrap_read(int fd, void* buf, size_t count) {
    return take_error(fd) ? -1 : __real_read(fd, buf, count);
}

extern "C" ssize_t __wrap_recv(int fd, void* buf, size_t len, int flags) {
    return take_error(fd) ? -1 : __real_recv(fd, buf, len, flags);
}

namespace {

// The error comes with the answer already queued behind it: the request fails with the
// read failure at once, and the error is not lost on the way (the answer behind it is not
// taken instead, nor is the request's 10 s wait spent).
TEST(TransportReadError, SocketErrorReportedOnceEndsTheRequest) {
    CanPeer peer(0);
    peer.run({expect_frame(), send_frame(0x7E8, "03 43 01 03 00 00 00 00")});
    g_errors_reported = 0;
    g_error_fd = can_cfg[0].sock;
    const RequestRun run = run_request(1, "01 03 00 00 00 00 00 00", kReqKindDtc);
    g_error_fd = -1;
    peer.finish();
    EXPECT_EQ(run.rc, -1);
    EXPECT_EQ(g_errors_reported.load(), 1);
    EXPECT_NE(run.err.find("CAN read failed: Network is down\n"), std::string::npos) << run.err;
    EXPECT_LT(run.ms, obd2_frame_wait_ms(kReqKindDtc) / 2);
    EXPECT_EQ(peer.sent_by_daemon().size(), 1u) << "the request only";
}

}  // namespace
