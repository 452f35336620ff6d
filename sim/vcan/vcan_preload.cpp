// libvcan_preload.so: raw CAN sockets on the virtual bus for unmodified
// programs (LD_PRELOAD=libvcan_preload.so VCAN_SOCKET=<bus socket path>).
//
// socket(PF_CAN, SOCK_RAW, CAN_RAW) returns a real kernel descriptor: a Unix
// SOCK_SEQPACKET connection to vcan_bus. select, poll, epoll, fcntl and
// friends therefore work on it as they are. The calls that move frames turn
// the 16-byte struct can_frame of the program into the bus's records and
// back; bind and the CAN_RAW_* options are applied by the bus (which does the
// filtering) before they return. Every other descriptor passes through.

#include <errno.h>
#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/vcan/vcan_preload_bus.h"
#include "sim/vcan/vcan_preload_real.h"
#include "sim/vcan/vcan_preload_socket.h"
#include "sim/vcan/vcan_preload_table.h"
#include "sim/vcan/vcan_wire.h"

using namespace vcan::preload;
using vcan::Reply;
using vcan::Request;

namespace {

// Only these commands return a new descriptor. The result of others, such as the flags from
// F_GETFL, must not be entered in the table as one.
bool is_dup_command(int cmd) {
    return cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC;
}

}  // namespace

// ---- the wrapped calls ----------------------------------------------------

// Only these are exported; everything else in the library stays hidden.
#pragma GCC visibility push(default)
extern "C" {

int socket(int domain, int type, int protocol) noexcept {
    // The two flags may be or-ed into the type, so they are split off before the comparison:
    // SOCK_RAW | SOCK_CLOEXEC still counts as SOCK_RAW. A request that is not for raw CAN, or one
    // made with VCAN_SOCKET unset or empty, goes to the real call.
    const int flags = type & (SOCK_NONBLOCK | SOCK_CLOEXEC);
    const char* path = getenv("VCAN_SOCKET");
    if (domain != PF_CAN || (type & ~flags) != SOCK_RAW || protocol != CAN_RAW || path == nullptr ||
        *path == '\0') {
        return REAL(socket)(domain, type, protocol);
    }
    // Only close-on-exec is passed here. Non-blocking mode waits until the hello has been
    // answered, so that the exchange does not start on a descriptor set to O_NONBLOCK.
    const int fd = connect_bus(path, flags & SOCK_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    // The table is indexed by descriptor number, so one at or above kMaxFds could never be looked
    // up again. It is closed and the program sees EMFILE, as if it had run out of descriptors.
    if (fd >= kMaxFds) {
        fprintf(stderr, "vcan_preload: descriptor %d above the %d this library tracks\n", fd,
                kMaxFds);
        close_bus_fd(fd);
        return fail(EMFILE);
    }
    Reply reply{};
    // No VcanSocket exists yet, hence the null argument. The reply brings the token and the
    // interface list that are stored below.
    const int err =
        exchange(fd, *make_request(vcan::kOpHello, nullptr), vcan::kRequestHeaderSize, reply);
    if (err != 0) {
        close_bus_fd(fd);
        return fail(err);
    }
    if ((flags & SOCK_NONBLOCK) && REAL(fcntl)(fd, F_SETFL, O_NONBLOCK) != 0) {
        // errno is saved at once because the report and the close that follow may overwrite it.
        const int ferr = errno;
        fprintf(stderr, "vcan_preload: fcntl(O_NONBLOCK): %s\n", strerror(ferr));
        close_bus_fd(fd);
        return fail(ferr);
    }
    VcanSocket* s = new_socket();
    strncpy(s->bus_path, path, sizeof s->bus_path - 1);
    memcpy(s->token, reply.token, sizeof s->token);
    s->interfaces = reply.interfaces;
    // Attaching comes last, so a lookup from another thread finds the socket only once its fields
    // are filled in.
    attach(fd, s);
    return fd;
}

int close(int fd) {
    // Detach first: as soon as the real close frees the number, another thread may receive it for
    // a new socket, and a later detach would remove that one's entry.
    detach(fd);
    return REAL(close)(fd);
}

int close_range(unsigned int first, unsigned int last, int flags) noexcept {
    // With CLOSE_RANGE_CLOEXEC the descriptors stay open and must stay tracked. Otherwise the loop
    // ends at the table's size, so the common call with last = ~0U does not walk the whole
    // unsigned range.
    if (!(flags & CLOSE_RANGE_CLOEXEC)) {
        for (unsigned int fd = first; fd <= last && fd < static_cast<unsigned int>(kMaxFds); ++fd) {
            if (g_table[fd].load(std::memory_order_acquire) != nullptr) {
                detach(static_cast<int>(fd));
            }
        }
    }
    return REAL(close_range)(first, last, flags);
}

// Both numbers end up pointing to the same VcanSocket, so a bind or option set through one is seen
// through the other, as with a duplicated kernel socket.
int dup(int fd) noexcept {
    const int nfd = REAL(dup)(fd);
    VcanSocket* s = lookup(fd);
    if (nfd >= 0 && s != nullptr) {
        attach(nfd, s);
    }
    return nfd;
}

int dup2(int fd, int nfd) noexcept {
    VcanSocket* s = lookup(fd);
    const int rc = REAL(dup2)(fd, nfd);
    // dup2 with equal descriptors does nothing and returns the number; detaching then would drop
    // the entry of a socket still in use. In the other cases the kernel has closed whatever nfd
    // was, so its old entry goes even when fd is not a CAN socket.
    if (rc >= 0 && rc != fd) {
        detach(rc);
        if (s != nullptr) {
            attach(rc, s);
        }
    }
    return rc;
}

// No test for equal numbers is needed as in dup2, because dup3 fails with EINVAL for them.
int dup3(int fd, int nfd, int flags) noexcept {
    VcanSocket* s = lookup(fd);
    const int rc = REAL(dup3)(fd, nfd, flags);
    if (rc >= 0) {
        detach(rc);
        if (s != nullptr) {
            attach(rc, s);
        }
    }
    return rc;
}

int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    // The type of the third argument depends on cmd, so it is taken as one pointer-sized value and
    // handed on without being looked at.
    void* arg = va_arg(ap, void*);
    va_end(ap);
    const int rc = REAL(fcntl)(fd, cmd, arg);
    VcanSocket* s = lookup(fd);
    if (rc >= 0 && s != nullptr && is_dup_command(cmd)) {
        attach(rc, s);
    }
    return rc;
}

// glibc headers send programs built with 64-bit file offsets here instead of to fcntl. Both entry
// points need the same tracking, or a descriptor made by F_DUPFD through this one would be unknown
// to the table.
int fcntl64(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    const int rc = REAL(fcntl64)(fd, cmd, arg);
    VcanSocket* s = lookup(fd);
    if (rc >= 0 && s != nullptr && is_dup_command(cmd)) {
        attach(rc, s);
    }
    return rc;
}

int bind(int fd, const struct sockaddr* addr, socklen_t len) noexcept {
    VcanSocket* s = lookup(fd);
    if (s == nullptr) {
        return REAL(bind)(fd, addr, len);
    }
    if (addr == nullptr) {
        return fail(EFAULT);
    }
    // The length is checked before any field of the address is read, so a short buffer is refused,
    // not read past its end.
    if (len < kRawMinNamelen) {
        return fail(EINVAL);
    }
    const auto* can = reinterpret_cast<const struct sockaddr_can*>(addr);
    if (can->can_family != AF_CAN) {
        return fail(EINVAL);
    }
    Request* req = make_request(vcan::kOpBind, s);
    req->ifindex = can->can_ifindex;
    Reply reply{};
    // The bus decides first. If it refuses, its error is returned and the local state keeps its
    // former values, so getsockname does not report a binding that failed.
    const int err = control(s->bus_path, *req, vcan::kRequestHeaderSize, reply);
    if (err != 0) {
        return fail(err);
    }
    // The index is stored before the flag, both with release order, so a thread that loads bound
    // with acquire and sees true also sees the new index.
    s->ifindex.store(can->can_ifindex, std::memory_order_release);
    s->bound.store(true, std::memory_order_release);
    return 0;
}

int connect(int fd, const struct sockaddr* addr, socklen_t len) {
    // The descriptor is already connected to the bus, so the real connect would act on that Unix
    // socket. getpeername refuses for the same reason: it would return the Unix peer, not a CAN
    // address.
    if (lookup(fd) != nullptr) {
        return fail(EOPNOTSUPP);  // raw CAN sockets have no connect
    }
    return REAL(connect)(fd, addr, len);
}

int getsockname(int fd, struct sockaddr* addr, socklen_t* len) noexcept {
    VcanSocket* s = lookup(fd);
    if (s == nullptr) {
        return REAL(getsockname)(fd, addr, len);
    }
    if (addr == nullptr || len == nullptr) {
        return fail(EFAULT);
    }
    struct sockaddr_can can {};
    can.can_family = AF_CAN;
    can.can_ifindex = s->ifindex.load(std::memory_order_acquire);
    // A smaller buffer gets a truncated copy, but the full size is still reported, so the caller
    // can tell. With *len at 4, 4 bytes are written and *len becomes kRawMinNamelen.
    memcpy(addr, &can, *len < kRawMinNamelen ? *len : kRawMinNamelen);
    *len = kRawMinNamelen;
    return 0;
}

int getpeername(int fd, struct sockaddr* addr, socklen_t* len) noexcept {
    if (lookup(fd) != nullptr) {
        return fail(EOPNOTSUPP);
    }
    return REAL(getpeername)(fd, addr, len);
}

int setsockopt(int fd, int level, int optname, const void* optval, socklen_t optlen) noexcept {
    VcanSocket* s = lookup(fd);
    if (s == nullptr || level == SOL_SOCKET) {
        // Socket-level options (SO_TIMESTAMP, SO_TIMESTAMPNS, SO_RCVBUF...)
        // work on the connection itself.
        return REAL(setsockopt)(fd, level, optname, optval, optlen);
    }
    if (level != SOL_CAN_RAW) {
        return fail(EINVAL);
    }
    return vcan_setsockopt(s, optname, optval, optlen);
}

int getsockopt(int fd, int level, int optname, void* optval, socklen_t* optlen) noexcept {
    VcanSocket* s = lookup(fd);
    if (s == nullptr) {
        return REAL(getsockopt)(fd, level, optname, optval, optlen);
    }
    if (level == SOL_SOCKET) {
        // The kernel would answer these three for the underlying Unix SOCK_SEQPACKET connection. A
        // program checking what it opened must see a raw CAN socket; other socket-level options
        // are read from the connection.
        switch (optname) {
            case SO_TYPE:
                return put_int(optval, optlen, SOCK_RAW);
            case SO_DOMAIN:
                return put_int(optval, optlen, AF_CAN);
            case SO_PROTOCOL:
                return put_int(optval, optlen, CAN_RAW);
            default:
                return REAL(getsockopt)(fd, level, optname, optval, optlen);
        }
    }
    if (level != SOL_CAN_RAW) {
        return fail(EINVAL);
    }
    return vcan_getsockopt(s, optname, optval, optlen);
}

int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    VcanSocket* s = lookup(fd);
    // Timestamp requests are tried first and only for CAN sockets. On other descriptors they fall
    // through to the interface test and from there to the real ioctl.
    const StampLayout* stamp = stamp_request(request);
    if (s != nullptr && stamp != nullptr) {
        return stamp_ioctl(s, *stamp, arg);
    }
    if (!is_interface_request(request)) {
        return REAL(ioctl)(fd, request, arg);
    }
    auto* ifr = static_cast<struct ifreq*>(arg);
    if (s != nullptr) {
        // A CAN socket knows the bus's interfaces only, as the kernel's would
        // find nothing but CAN devices usable.
        if (ifr == nullptr) {
            return fail(EFAULT);
        }
        return interface_ioctl(s->interfaces, request, ifr) ? 0 : fail(ENODEV);
    }
    // Programs often look up an interface through an unrelated socket, such as an AF_INET one. The
    // system's answer wins here, and the bus is asked only when the kernel reports ENODEV.
    const int rc = REAL(ioctl)(fd, request, arg);
    if (rc == 0 || errno != ENODEV || ifr == nullptr) {
        return rc;
    }
    vcan::Interfaces ifs;
    if (bus_interfaces(ifs) && interface_ioctl(ifs, request, ifr)) {
        return 0;
    }
    // Asking the bus may have changed errno, so the kernel's original error is set again.
    return fail(ENODEV);
}

unsigned int if_nametoindex(const char* name) noexcept {
    vcan::Interfaces ifs;
    if (name != nullptr && bus_interfaces(ifs)) {
        // The bus is asked before the system, so its interface wins if both have the name. An
        // index of 0 means not found, and the real call then decides.
        const int index = find_name(ifs, name);
        if (index != 0) {
            return static_cast<unsigned int>(index);
        }
    }
    return REAL(if_nametoindex)(name);
}

char* if_indextoname(unsigned int index, char* name) noexcept {
    vcan::Interfaces ifs;
    // Indexes below kIfindexBase cannot belong to the bus, so testing this first saves a query to
    // it.
    if (index >= static_cast<unsigned int>(vcan::kIfindexBase) && name != nullptr &&
        bus_interfaces(ifs)) {
        const char* found = find_index(ifs, static_cast<int>(index));
        if (found != nullptr) {
            // Clearing the whole buffer and copying at most IFNAMSIZ - 1 bytes guarantees a
            // terminating NUL.
            memset(name, 0, IFNAMSIZ);
            memcpy(name, found, strnlen(found, IFNAMSIZ - 1));
            return name;
        }
    }
    return REAL(if_indextoname)(index, name);
}

ssize_t read(int fd, void* buf, size_t len) {
    VcanSocket* s = lookup(fd);
    if (s == nullptr) {
        return REAL(read)(fd, buf, len);
    }
    return vcan_recv(fd, s, buf, len, 0, nullptr, nullptr);
}

// Programs built with _FORTIFY_SOURCE may call this in place of read, with the known size of the
// destination in buflen. Without the wrapper their reads would bypass the frame conversion. As in
// glibc, a length beyond the buffer aborts, and it does so before a frame is taken. The recv and
// recvfrom variants work alike.
ssize_t __read_chk(int fd, void* buf, size_t len, size_t buflen) {
    VcanSocket* s = lookup(fd);
    if (s == nullptr) {
        return REAL(__read_chk)(fd, buf, len, buflen);
    }
    if (len > buflen) {
        fprintf(stderr, "vcan_preload: read of %zu bytes into a %zu-byte buffer\n", len, buflen);
        abort();
    }
    return vcan_recv(fd, s, buf, len, 0, nullptr, nullptr);
}

ssize_t readv(int fd, const struct iovec* iov, int iovcnt) {
    VcanSocket* s = lookup(fd);
    if (s == nullptr) {
        return REAL(readv)(fd, iov, iovcnt);
    }
    // A negative count would turn into a huge size_t in msg_iovlen below. The const_cast is needed
    // because msghdr serves both directions and its msg_iov is not const.
    if (iovcnt < 0) {
        return fail(EINVAL);
    }
    struct msghdr m {};
    m.msg_iov = const_cast<struct iovec*>(iov);
    m.msg_iovlen = static_cast<size_t>(iovcnt);
    return vcan_recvmsg(fd, s, &m, 0);
}

ssize_t recv(int fd, void* buf, size_t len, int flags) {
    VcanSocket* s = lookup(fd);
    if (s == nullptr) {
        return REAL(recv)(fd, buf, len, flags);
    }
    return vcan_recv(fd, s, buf, len, flags, nullptr, nullptr);
}

ssize_t __recv_chk(int fd, void* buf, size_t len, size_t buflen, int flags) {
    VcanSocket* s = lookup(fd);
    if (s == nullptr) {
        return REAL(__recv_chk)(fd, buf, len, buflen, flags);
    }
    if (len > buflen) {
        fprintf(stderr, "vcan_preload: recv of %zu bytes into a %zu-byte buffer\n", len, buflen);
        abort();
    }
    return vcan_recv(fd, s, buf, len, flags, nullptr, nullptr);
}

ssize_t recvfrom(int fd, void* buf, size_t len, int flags, struct sockaddr* addr,
                 socklen_t* addrlen) {
    VcanSocket* s = lookup(fd);
    if (s == nullptr) {
        return REAL(recvfrom)(fd, buf, len, flags, addr, addrlen);
    }
    return vcan_recv(fd, s, buf, len, flags, addr, addrlen);
}

ssize_t __recvfrom_chk(int fd, void* buf, size_t len, size_t buflen, int flags,
                       struct sockaddr* addr, socklen_t* addrlen) {
    VcanSocket* s = lookup(fd);
    if (s == nullptr) {
        return REAL(__recvfrom_chk)(fd, buf, len, buflen, flags, addr, addrlen);
    }
    if (len > buflen) {
        fprintf(stderr, "vcan_preload: recvfrom of %zu bytes into a %zu-byte buffer\n", len,
                buflen);
        abort();
    }
    return vcan_recv(fd, s, buf, len, flags, addr, addrlen);
}

ssize_t recvmsg(int fd, struct msghdr* msg, int flags) {
    VcanSocket* s = lookup(fd);
    if (s == nullptr) {
        return REAL(recvmsg)(fd, msg, flags);
    }
    if (msg == nullptr) {
        return fail(EFAULT);
    }
    return vcan_recvmsg(fd, s, msg, flags);
}

int recvmmsg(int fd, struct mmsghdr* msgs, unsigned int vlen, int flags, struct timespec* tmo) {
    VcanSocket* s = lookup(fd);
    if (s == nullptr) {
        return REAL(recvmmsg)(fd, msgs, vlen, flags, tmo);
    }
    if (msgs == nullptr) {
        return fail(EFAULT);
    }
    // As the kernel does: block per the flags for each record (after the first
    // only without MSG_WAITFORONE), and look at the timeout after each one.
    struct timespec start {};
    if (tmo != nullptr && clock_gettime(CLOCK_MONOTONIC, &start) != 0) {
        return -1;
    }
    unsigned int got = 0;
    while (got < vlen) {
        // With MSG_WAITFORONE the first record may block and later ones get MSG_DONTWAIT, so the
        // call returns what is already queued. The flag is stripped before vcan_recvmsg, since it
        // has a meaning only for the batch.
        const int f = got > 0 && (flags & MSG_WAITFORONE) ? (flags | MSG_DONTWAIT) : flags;
        const ssize_t n = vcan_recvmsg(fd, s, &msgs[got].msg_hdr, f & ~MSG_WAITFORONE);
        if (n < 0) {
            // An error after at least one record ends the batch and the count is returned, so
            // frames already taken are not lost to the caller.
            if (got == 0) {
                return -1;
            }
            break;
        }
        msgs[got].msg_len = static_cast<unsigned int>(n);
        ++got;
        if (tmo != nullptr) {
            struct timespec now {};
            if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
                break;
            }
            // The nanosecond part may be negative and still add up: from 1.9 s to 2.1 s gives
            // 1000000000 - 800000000 = 200000000. The check runs only after a record has arrived,
            // so the timeout does not cut short a wait that is blocking.
            const int64_t spent =
                (now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec);
            if (spent >= tmo->tv_sec * 1000000000LL + tmo->tv_nsec) {
                break;
            }
        }
    }
    return static_cast<int>(got);
}

int sendmmsg(int fd, struct mmsghdr* msgs, unsigned int vlen, int flags) {
    VcanSocket* s = lookup(fd);
    if (s == nullptr) {
        return REAL(sendmmsg)(fd, msgs, vlen, flags);
    }
    if (msgs == nullptr) {
        return fail(EFAULT);
    }
    return vcan_sendmmsg(fd, s, msgs, vlen, flags);
}

// write is a send with no flags and no destination address; both end in vcan_send, so a frame is
// treated alike whichever call the program uses.
ssize_t write(int fd, const void* buf, size_t len) {
    VcanSocket* s = lookup(fd);
    if (s == nullptr) {
        return REAL(write)(fd, buf, len);
    }
    return vcan_send(fd, s, buf, len, 0, nullptr, 0);
}

ssize_t writev(int fd, const struct iovec* iov, int iovcnt) {
    VcanSocket* s = lookup(fd);
    if (s == nullptr) {
        return REAL(writev)(fd, iov, iovcnt);
    }
    // Refused for the same reason as in readv: the count is about to be converted to an unsigned
    // length.
    if (iovcnt < 0) {
        return fail(EINVAL);
    }
    struct msghdr m {};
    m.msg_iov = const_cast<struct iovec*>(iov);
    m.msg_iovlen = static_cast<size_t>(iovcnt);
    return vcan_sendmsg(fd, s, &m, 0);
}

ssize_t send(int fd, const void* buf, size_t len, int flags) {
    VcanSocket* s = lookup(fd);
    if (s == nullptr) {
        return REAL(send)(fd, buf, len, flags);
    }
    return vcan_send(fd, s, buf, len, flags, nullptr, 0);
}

ssize_t sendto(int fd, const void* buf, size_t len, int flags, const struct sockaddr* addr,
               socklen_t addrlen) {
    VcanSocket* s = lookup(fd);
    if (s == nullptr) {
        return REAL(sendto)(fd, buf, len, flags, addr, addrlen);
    }
    return vcan_send(fd, s, buf, len, flags, addr, addrlen);
}

ssize_t sendmsg(int fd, const struct msghdr* msg, int flags) {
    VcanSocket* s = lookup(fd);
    if (s == nullptr) {
        return REAL(sendmsg)(fd, msg, flags);
    }
    // A null header is refused here with EFAULT, so vcan_sendmsg can count on a non-null message.
    if (msg == nullptr) {
        return fail(EFAULT);
    }
    return vcan_sendmsg(fd, s, msg, flags);
}

}  // extern "C"
#pragma GCC visibility pop
