/*
 * Carries requests to the bus over a Unix SOCK_SEQPACKET connection and waits for one reply to
 * each. make_request fills a per-thread Request; control opens a connection, runs exchange on it
 * and closes it again. Failures come back as errno values, with a line on stderr. The interface
 * list and option calls at the end are built on that path. REAL skips this library's own wrappers,
 * so the bus descriptors are handled by the next definition of each call.
 */
#include "sim/vcan/vcan_preload_bus.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/vcan/vcan_preload_real.h"

namespace vcan::preload {
namespace {

constexpr int kReplyTimeoutMs = 2000;

}  // namespace

using vcan::Reply;
using vcan::Request;

void close_bus_fd(int fd) {
    if (REAL(close)(fd) != 0) {
        fprintf(stderr, "vcan_preload: close of bus connection: %s\n", strerror(errno));
    }
}

int connect_bus(const char* path, int type_flags) {
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // The path must leave room for its terminator: with the 108-byte sun_path of Linux, 107
    // characters fit and 108 give ENAMETOOLONG. The zeroed addr supplies the final NUL that
    // strncpy may not write.
    if (strlen(path) >= sizeof addr.sun_path) {
        fprintf(stderr, "vcan_preload: bus socket path too long: %s\n", path);
        errno = ENAMETOOLONG;
        return -1;
    }
    strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    const int fd = REAL(socket)(AF_UNIX, SOCK_SEQPACKET | type_flags, 0);
    if (fd < 0) {
        const int err = errno;
        fprintf(stderr, "vcan_preload: socket(AF_UNIX): %s\n", strerror(err));
        errno = err;
        return -1;
    }
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        // Saved first, because fprintf and the close may change errno, and control picks its
        // result from it.
        const int err = errno;
        fprintf(stderr, "vcan_preload: connect to bus %s: %s\n", path, strerror(err));
        close_bus_fd(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int exchange(int fd, const Request& req, size_t len, Reply& reply) {
    if (REAL(send)(fd, &req, len, MSG_NOSIGNAL) != static_cast<ssize_t>(len)) {
        const int err = errno;
        fprintf(stderr, "vcan_preload: send to bus: %s\n", strerror(err));
        return err == EPIPE ? ENETDOWN : err;
    }
    struct pollfd pfd = {fd, POLLIN, 0};
    int rc;
    // A signal restarts the wait with the full timeout, so the total can exceed kReplyTimeoutMs.
    do {
        rc = poll(&pfd, 1, kReplyTimeoutMs);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        const int err = errno;
        fprintf(stderr, "vcan_preload: poll for bus reply: %s\n", strerror(err));
        return err;
    }
    if (rc == 0) {
        fprintf(stderr, "vcan_preload: no reply from bus within %d ms\n", kReplyTimeoutMs);
        return ETIMEDOUT;
    }
    const ssize_t n = REAL(recv)(fd, &reply, sizeof reply, 0);
    if (n < 0) {
        const int err = errno;
        fprintf(stderr, "vcan_preload: recv from bus: %s\n", strerror(err));
        return err;
    }
    // A short message fails here, and so does the 0 bytes read when the bus closes without
    // replying.
    if (n != static_cast<ssize_t>(sizeof reply) || reply.magic != vcan::kMagic) {
        fprintf(stderr, "vcan_preload: malformed reply from bus (%zd bytes)\n", n);
        return EPROTO;
    }
    return reply.error;
}

int control(const char* path, const Request& req, size_t len, Reply& reply) {
    const int fd = connect_bus(path, SOCK_CLOEXEC);
    if (fd < 0) {
        // A missing socket file, or one nobody listens on, looks to the program like a downed
        // interface.
        return errno == ENOENT || errno == ECONNREFUSED ? ENETDOWN : errno;
    }
    const int err = exchange(fd, req, len, reply);
    if (REAL(close)(fd) != 0) {
        fprintf(stderr, "vcan_preload: close of bus connection: %s\n", strerror(errno));
    }
    return err;
}

Request* make_request(vcan::Op op, const VcanSocket* s) {
    // One Request per thread: the next make_request on the same thread overwrites it. Only the
    // 40-byte header is cleared, so filters keeps old entries, and len must cover just those in
    // use.
    static thread_local Request req;
    memset(&req, 0, vcan::kRequestHeaderSize);
    req.magic = vcan::kMagic;
    req.op = op;
    if (s != nullptr) {
        memcpy(req.token, s->token, sizeof req.token);
    }
    return &req;
}

bool bus_interfaces(vcan::Interfaces& out) {
    const char* path = getenv("VCAN_SOCKET");
    if (path == nullptr || *path == '\0') {
        return false;
    }
    Reply reply{};
    if (control(path, *make_request(vcan::kOpList, nullptr), vcan::kRequestHeaderSize, reply) !=
        0) {
        return false;
    }
    out = reply.interfaces;
    return true;
}

int set_option_on_bus(VcanSocket* s, int optname, uint32_t value) {
    Request* req = make_request(vcan::kOpSetOption, s);
    req->optname = optname;
    req->value = value;
    Reply reply{};
    return control(s->bus_path, *req, vcan::kRequestHeaderSize, reply);
}

}  // namespace vcan::preload
