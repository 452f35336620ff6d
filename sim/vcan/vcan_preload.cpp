// libvcan_preload.so: raw CAN sockets on the virtual bus for unmodified
// programs (LD_PRELOAD=libvcan_preload.so VCAN_SOCKET=<bus socket path>).
//
// socket(PF_CAN, SOCK_RAW, CAN_RAW) returns a real kernel descriptor: a Unix
// SOCK_SEQPACKET connection to vcan_bus. select, poll, epoll, fcntl and
// friends therefore work on it as they are. The calls that move frames turn
// the 16-byte struct can_frame of the program into the bus's records and
// back; bind and the CAN_RAW_* options are applied by the bus (which does the
// filtering) before they return. Every other descriptor passes through.

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "sim/vcan/vcan_wire.h"

namespace {

using vcan::Reply;
using vcan::Request;

constexpr int kMaxFds = 65536;
constexpr int kReplyTimeoutMs = 2000;
// The kernel reports RAW_MIN_NAMELEN bytes of address for a raw socket.
constexpr socklen_t kRawMinNamelen = 8;
constexpr int64_t kNsPerSec = 1000000000;
// No frame read yet on a socket: SIOCGSTAMP fails with ENOENT.
constexpr int64_t kNoStamp = INT64_MIN;

// ---- the next definition of each wrapped call -----------------------------

// decltype of a libc declaration carries attributes such as warn_unused_result
// that have no meaning for a pointer to it.
#pragma GCC diagnostic ignored "-Wignored-attributes"

template <typename Fn>
Fn* next_symbol(std::atomic<Fn*>& slot, const char* name) {
    Fn* fn = slot.load(std::memory_order_acquire);
    if (fn == nullptr) {
        fn = reinterpret_cast<Fn*>(dlsym(RTLD_NEXT, name));
        if (fn == nullptr) {
            fprintf(stderr, "vcan_preload: dlsym(%s) failed: %s\n", name, dlerror());
            abort();
        }
        slot.store(fn, std::memory_order_release);
    }
    return fn;
}

#define REAL(fn)                                           \
    ([]() {                                                \
        static std::atomic<decltype(::fn)*> slot{nullptr}; \
        return next_symbol<decltype(::fn)>(slot, #fn);     \
    }())

// ---- the raw sockets of this process --------------------------------------

struct VcanSocket {
    int refs = 0;  // descriptors (dup) sharing it
    VcanSocket* next_free = nullptr;
    char bus_path[sizeof(sockaddr_un::sun_path)] = {};
    uint8_t token[vcan::kTokenSize] = {};
    vcan::Interfaces interfaces = {};
    std::atomic<int> ifindex{0};
    std::atomic<bool> bound{false};
    // Wall-clock time (ns) at which the last frame read reached the socket.
    std::atomic<int64_t> stamp_ns{kNoStamp};
    // Option values as set, for getsockopt; under g_lock.
    std::vector<struct can_filter> filters;
    int err_mask = 0;
    int loopback = 1;
    int recv_own = 0;
    int fd_frames = 0;
    int xl_frames = 0;
    int join = 0;
};

std::mutex g_lock;  // option values, refs, the free list and table updates
std::atomic<VcanSocket*> g_table[kMaxFds];
// Released sockets are kept for reuse rather than freed, so a call racing a
// close on another thread never touches freed memory. A plain list head: it
// has no destructor to run while the program exits.
VcanSocket* g_free = nullptr;

// The process whose memory holds the table. A child that shares it (vfork,
// as Python's subprocess starts programs) closes and dups descriptors before
// exec: those must not change the parent's sockets. A forked child has a copy
// of its own and keeps it up to date.
std::atomic<pid_t> g_owner{0};

void note_owner() {
    g_owner.store(getpid(), std::memory_order_release);
}

__attribute__((constructor)) void init_owner() {
    note_owner();
    const int err = pthread_atfork(nullptr, nullptr, note_owner);
    if (err != 0) {
        fprintf(stderr, "vcan_preload: pthread_atfork: %s\n", strerror(err));
    }
}

bool in_shared_child() {
    const pid_t owner = g_owner.load(std::memory_order_acquire);
    return owner != 0 && owner != getpid();  // 0: before the library's constructor
}

VcanSocket* lookup(int fd) {
    if (fd < 0 || fd >= kMaxFds) {
        return nullptr;
    }
    return g_table[fd].load(std::memory_order_acquire);
}

VcanSocket* new_socket() {
    std::lock_guard<std::mutex> lock(g_lock);
    VcanSocket* s;
    if (g_free == nullptr) {
        s = new VcanSocket;
    } else {
        s = g_free;
        g_free = s->next_free;
        s->next_free = nullptr;
    }
    s->refs = 0;
    s->ifindex = 0;
    s->bound = false;
    s->stamp_ns = kNoStamp;
    s->filters.assign(1, {0, 0});
    s->err_mask = 0;
    s->loopback = 1;
    s->recv_own = 0;
    s->fd_frames = 0;
    s->xl_frames = 0;
    s->join = 0;
    return s;
}

// Binds a descriptor number to a socket (socket(), dup()).
void attach(int fd, VcanSocket* s) {
    if (in_shared_child()) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_lock);
    ++s->refs;
    g_table[fd].store(s, std::memory_order_release);
}

// Forgets a descriptor number (close()); the socket goes when its last one does.
void detach(int fd) {
    if (fd < 0 || fd >= kMaxFds || g_table[fd].load(std::memory_order_acquire) == nullptr ||
        in_shared_child()) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_lock);
    VcanSocket* s = g_table[fd].exchange(nullptr, std::memory_order_acq_rel);
    if (s != nullptr && --s->refs == 0) {
        s->next_free = g_free;
        g_free = s;
    }
}

int find_name(const vcan::Interfaces& ifs, const char* name) {
    for (uint32_t i = 0; i < ifs.count && i < vcan::kMaxInterfaces; ++i) {
        if (strncmp(ifs.names[i], name, IFNAMSIZ) == 0) {
            return vcan::kIfindexBase + static_cast<int>(i);
        }
    }
    return 0;
}

const char* find_index(const vcan::Interfaces& ifs, int ifindex) {
    const int i = ifindex - vcan::kIfindexBase;
    if (i < 0 || i >= static_cast<int>(ifs.count) || i >= vcan::kMaxInterfaces) {
        return nullptr;
    }
    return ifs.names[i];
}

// ---- talking to the bus ---------------------------------------------------

void close_bus_fd(int fd) {
    if (REAL(close)(fd) != 0) {
        fprintf(stderr, "vcan_preload: close of bus connection: %s\n", strerror(errno));
    }
}

int connect_bus(const char* path, int type_flags) {
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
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
        const int err = errno;
        fprintf(stderr, "vcan_preload: connect to bus %s: %s\n", path, strerror(err));
        close_bus_fd(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Sends one request on fd and waits for the bus's reply; 0 or an errno value.
int exchange(int fd, const Request& req, size_t len, Reply& reply) {
    if (REAL(send)(fd, &req, len, MSG_NOSIGNAL) != static_cast<ssize_t>(len)) {
        const int err = errno;
        fprintf(stderr, "vcan_preload: send to bus: %s\n", strerror(err));
        return err == EPIPE ? ENETDOWN : err;
    }
    struct pollfd pfd = {fd, POLLIN, 0};
    int rc;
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
    if (n != static_cast<ssize_t>(sizeof reply) || reply.magic != vcan::kMagic) {
        fprintf(stderr, "vcan_preload: malformed reply from bus (%zd bytes)\n", n);
        return EPROTO;
    }
    return reply.error;
}

// One request on a connection of its own.
int control(const char* path, const Request& req, size_t len, Reply& reply) {
    const int fd = connect_bus(path, SOCK_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT || errno == ECONNREFUSED ? ENETDOWN : errno;
    }
    const int err = exchange(fd, req, len, reply);
    if (REAL(close)(fd) != 0) {
        fprintf(stderr, "vcan_preload: close of bus connection: %s\n", strerror(errno));
    }
    return err;
}

Request* make_request(vcan::Op op, const VcanSocket* s) {
    static thread_local Request req;
    memset(&req, 0, vcan::kRequestHeaderSize);
    req.magic = vcan::kMagic;
    req.op = op;
    if (s != nullptr) {
        memcpy(req.token, s->token, sizeof req.token);
    }
    return &req;
}

// The bus's interfaces for a program that asks without a CAN socket.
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

int fail(int err) {
    errno = err;
    return -1;
}

// ---- timestamps -----------------------------------------------------------

// The kernel's time records, as SIOCGSTAMP* fill them and SO_TIMESTAMP*
// control messages carry them: seconds and a fraction, both __kernel_long_t
// (_OLD) or both 64-bit (_NEW), the fraction in microseconds (timeval) or
// nanoseconds (timespec).
struct StampLayout {
    unsigned long request;
    int cmsg_type;
    bool wide;
    bool micro;
};

constexpr StampLayout kStampLayouts[] = {
    {SIOCGSTAMP_OLD, SO_TIMESTAMP_OLD, false, true},
    {SIOCGSTAMPNS_OLD, SO_TIMESTAMPNS_OLD, false, false},
    {SIOCGSTAMP_NEW, SO_TIMESTAMP_NEW, true, true},
    {SIOCGSTAMPNS_NEW, SO_TIMESTAMPNS_NEW, true, false},
};

const StampLayout* stamp_request(unsigned long request) {
    for (const StampLayout& l : kStampLayouts) {
        if (l.request == request) {
            return &l;
        }
    }
    return nullptr;
}

size_t stamp_size(const StampLayout& l) {
    return l.wide ? 2 * sizeof(int64_t) : 2 * sizeof(__kernel_long_t);
}

template <typename T>
void put_pair(void* dst, int64_t ns, bool micro) {
    const T v[2] = {static_cast<T>(ns / kNsPerSec),
                    static_cast<T>(ns % kNsPerSec / (micro ? 1000 : 1))};
    memcpy(dst, v, sizeof v);
}

template <typename T>
int64_t get_pair(const void* src, bool micro) {
    T v[2];
    memcpy(v, src, sizeof v);
    return static_cast<int64_t>(v[0]) * kNsPerSec + static_cast<int64_t>(v[1]) * (micro ? 1000 : 1);
}

// Notes when a frame just read reached the socket, for SIOCGSTAMP: the time the
// connection queued the bus's record when the program asked for it with
// SO_TIMESTAMP or SO_TIMESTAMPNS (so the ioctl and the control message agree,
// as on the kernel), the wall clock now otherwise.
void record_stamp(VcanSocket* s, const struct msghdr& m) {
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr;
         c = CMSG_NXTHDR(const_cast<struct msghdr*>(&m), c)) {
        if (c->cmsg_level != SOL_SOCKET) {
            continue;
        }
        for (const StampLayout& l : kStampLayouts) {
            if (c->cmsg_type == l.cmsg_type && c->cmsg_len >= CMSG_LEN(stamp_size(l))) {
                s->stamp_ns.store(l.wide ? get_pair<int64_t>(CMSG_DATA(c), l.micro)
                                         : get_pair<__kernel_long_t>(CMSG_DATA(c), l.micro),
                                  std::memory_order_relaxed);
                return;
            }
        }
    }
    struct timespec now {};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        fprintf(stderr, "vcan_preload: clock_gettime(CLOCK_REALTIME) for a frame's time: %s\n",
                strerror(errno));
        return;
    }
    s->stamp_ns.store(static_cast<int64_t>(now.tv_sec) * kNsPerSec + now.tv_nsec,
                      std::memory_order_relaxed);
}

// SIOCGSTAMP, SIOCGSTAMPNS and their _OLD/_NEW forms on a CAN socket.
int stamp_ioctl(const VcanSocket* s, const StampLayout& l, void* arg) {
    const int64_t ns = s->stamp_ns.load(std::memory_order_relaxed);
    if (ns == kNoStamp) {
        return fail(ENOENT);  // no frame read yet
    }
    if (arg == nullptr) {
        return fail(EFAULT);
    }
    if (l.wide) {
        put_pair<int64_t>(arg, ns, l.micro);
    } else {
        put_pair<__kernel_long_t>(arg, ns, l.micro);
    }
    return 0;
}

// ---- frames ---------------------------------------------------------------

ssize_t vcan_recvmsg(int fd, VcanSocket* s, struct msghdr* msg, int flags) {
    vcan::RxRecord rec;
    struct iovec iov = {&rec, sizeof rec};
    struct msghdr m {};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = msg->msg_control;
    m.msg_controllen = msg->msg_controllen;
    const ssize_t n = REAL(recvmsg)(fd, &m, flags & ~MSG_TRUNC);
    if (n < 0) {
        return -1;
    }
    if (n == 0) {
        // The bus is gone: what a raw socket reports when its interface goes down.
        return fail(ENETDOWN);
    }
    if (n != static_cast<ssize_t>(sizeof rec) || (m.msg_flags & MSG_TRUNC)) {
        fprintf(stderr, "vcan_preload: malformed record from bus (%zd bytes)\n", n);
        return fail(EIO);
    }
    record_stamp(s, m);
    size_t copied = 0;
    const auto* src = reinterpret_cast<const uint8_t*>(&rec.frame);
    for (size_t i = 0; i < msg->msg_iovlen && copied < CAN_MTU; ++i) {
        const size_t take =
            msg->msg_iov[i].iov_len < CAN_MTU - copied ? msg->msg_iov[i].iov_len : CAN_MTU - copied;
        if (take > 0) {
            memcpy(msg->msg_iov[i].iov_base, src + copied, take);
            copied += take;
        }
    }
    if (msg->msg_name != nullptr) {
        struct sockaddr_can addr {};
        addr.can_family = AF_CAN;
        addr.can_ifindex = rec.ifindex;
        const socklen_t len = msg->msg_namelen < kRawMinNamelen ? msg->msg_namelen : kRawMinNamelen;
        memcpy(msg->msg_name, &addr, len);
        msg->msg_namelen = kRawMinNamelen;
    }
    msg->msg_controllen = m.msg_controllen;
    msg->msg_flags = (m.msg_flags & MSG_CTRUNC) | static_cast<int>(rec.msg_flags) |
                     (copied < CAN_MTU ? MSG_TRUNC : 0);
    return (flags & MSG_TRUNC) ? static_cast<ssize_t>(CAN_MTU) : static_cast<ssize_t>(copied);
}

ssize_t vcan_recv(int fd, VcanSocket* s, void* buf, size_t len, int flags, struct sockaddr* addr,
                  socklen_t* addrlen) {
    struct iovec iov = {buf, len};
    struct msghdr m {};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    if (addr != nullptr && addrlen != nullptr) {
        m.msg_name = addr;
        m.msg_namelen = *addrlen;
    }
    const ssize_t n = vcan_recvmsg(fd, s, &m, flags);
    if (n >= 0 && addr != nullptr && addrlen != nullptr) {
        *addrlen = m.msg_namelen;
    }
    return n;
}

ssize_t vcan_sendmsg(int fd, VcanSocket* s, const struct msghdr* msg, int flags) {
    int ifindex;
    if (msg->msg_name != nullptr) {
        if (msg->msg_namelen < kRawMinNamelen) {
            return fail(EINVAL);
        }
        const auto* addr = static_cast<const struct sockaddr_can*>(msg->msg_name);
        if (addr->can_family != AF_CAN) {
            return fail(EINVAL);
        }
        ifindex = addr->can_ifindex;
    } else {
        ifindex = s->ifindex.load(std::memory_order_acquire);
    }
    if (find_index(s->interfaces, ifindex) == nullptr) {
        return fail(ENXIO);
    }
    size_t total = 0;
    for (size_t i = 0; i < msg->msg_iovlen; ++i) {
        total += msg->msg_iov[i].iov_len;
    }
    // The interfaces are classic CAN (MTU 16): CAN FD frames do not fit.
    if (total != CAN_MTU) {
        return fail(EINVAL);
    }
    vcan::TxRecord rec{};
    auto* dst = reinterpret_cast<uint8_t*>(&rec.frame);
    size_t copied = 0;
    for (size_t i = 0; i < msg->msg_iovlen; ++i) {
        memcpy(dst + copied, msg->msg_iov[i].iov_base, msg->msg_iov[i].iov_len);
        copied += msg->msg_iov[i].iov_len;
    }
    if (rec.frame.len > CAN_MAX_DLEN) {
        return fail(EINVAL);
    }
    rec.ifindex = ifindex;
    const ssize_t n = REAL(send)(fd, &rec, sizeof rec, (flags & MSG_DONTWAIT) | MSG_NOSIGNAL);
    if (n < 0) {
        return fail(errno == EPIPE || errno == ECONNRESET ? ENETDOWN : errno);
    }
    if (n != static_cast<ssize_t>(sizeof rec)) {
        return fail(EIO);
    }
    return CAN_MTU;
}

ssize_t vcan_send(int fd, VcanSocket* s, const void* buf, size_t len, int flags,
                  const struct sockaddr* addr, socklen_t addrlen) {
    struct iovec iov = {const_cast<void*>(buf), len};
    struct msghdr m {};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_name = const_cast<struct sockaddr*>(addr);
    m.msg_namelen = addr != nullptr ? addrlen : 0;
    return vcan_sendmsg(fd, s, &m, flags);
}

// ---- options --------------------------------------------------------------

int put_int(void* optval, socklen_t* optlen, int value) {
    if (optlen == nullptr || optval == nullptr) {
        return fail(EFAULT);
    }
    if (static_cast<int>(*optlen) < 0) {
        return fail(EINVAL);
    }
    const socklen_t len = *optlen < sizeof(int) ? *optlen : sizeof(int);
    memcpy(optval, &value, len);
    *optlen = len;
    return 0;
}

int get_int(const void* optval, socklen_t optlen, int& value) {
    if (optlen != sizeof(int)) {
        return EINVAL;
    }
    if (optval == nullptr) {
        return EFAULT;
    }
    memcpy(&value, optval, sizeof value);
    return 0;
}

int vcan_setsockopt(VcanSocket* s, int optname, const void* optval, socklen_t optlen) {
    int value = 0;
    int err = 0;
    switch (optname) {
        case CAN_RAW_FILTER: {
            if (optlen % sizeof(struct can_filter) != 0 ||
                optlen > vcan::kMaxFilters * sizeof(struct can_filter)) {
                return fail(EINVAL);
            }
            if (optlen > 0 && optval == nullptr) {
                return fail(EFAULT);
            }
            const uint32_t count = optlen / sizeof(struct can_filter);
            Request* req = make_request(vcan::kOpSetFilter, s);
            req->count = count;
            if (count > 0) {
                memcpy(req->filters, optval, optlen);
            }
            Reply reply{};
            err = control(s->bus_path, *req, vcan::kRequestHeaderSize + optlen, reply);
            if (err == 0) {
                std::lock_guard<std::mutex> lock(g_lock);
                s->filters.assign(req->filters, req->filters + count);
            }
            break;
        }
        case CAN_RAW_ERR_FILTER:
        case CAN_RAW_LOOPBACK:
        case CAN_RAW_RECV_OWN_MSGS:
        case CAN_RAW_JOIN_FILTERS:
            err = get_int(optval, optlen, value);
            if (err != 0) {
                break;
            }
            if (optname == CAN_RAW_ERR_FILTER) {
                value &= static_cast<int>(CAN_ERR_MASK);
            }
            err = set_option_on_bus(s, optname, static_cast<uint32_t>(value));
            if (err == 0) {
                std::lock_guard<std::mutex> lock(g_lock);
                (optname == CAN_RAW_ERR_FILTER      ? s->err_mask
                 : optname == CAN_RAW_LOOPBACK      ? s->loopback
                 : optname == CAN_RAW_RECV_OWN_MSGS ? s->recv_own
                                                    : s->join) = value;
            }
            break;
        case CAN_RAW_FD_FRAMES: {
            err = get_int(optval, optlen, value);
            if (err != 0) {
                break;
            }
            std::lock_guard<std::mutex> lock(g_lock);
            s->fd_frames = value;
            // CAN XL includes CAN FD: it cannot be switched off under it.
            if (s->xl_frames && !s->fd_frames) {
                s->fd_frames = s->xl_frames;
                err = EINVAL;
            }
            break;
        }
        case CAN_RAW_XL_FRAMES: {
            err = get_int(optval, optlen, value);
            if (err != 0) {
                break;
            }
            std::lock_guard<std::mutex> lock(g_lock);
            s->xl_frames = value;
            if (s->xl_frames) {
                s->fd_frames = s->xl_frames;
            }
            break;
        }
        default:
            err = ENOPROTOOPT;
            break;
    }
    return err == 0 ? 0 : fail(err);
}

int vcan_getsockopt(VcanSocket* s, int optname, void* optval, socklen_t* optlen) {
    if (optlen == nullptr) {
        return fail(EFAULT);
    }
    if (static_cast<int>(*optlen) < 0) {
        return fail(EINVAL);
    }
    std::unique_lock<std::mutex> lock(g_lock);
    switch (optname) {
        case CAN_RAW_FILTER: {
            const socklen_t need =
                static_cast<socklen_t>(s->filters.size() * sizeof(struct can_filter));
            if (need == 0) {
                *optlen = 0;
                return 0;
            }
            if (*optlen < need) {
                *optlen = need;  // the space needed, as the kernel reports it
                return fail(ERANGE);
            }
            if (optval == nullptr) {
                return fail(EFAULT);
            }
            memcpy(optval, s->filters.data(), need);
            *optlen = need;
            return 0;
        }
        case CAN_RAW_ERR_FILTER:
            return put_int(optval, optlen, s->err_mask);
        case CAN_RAW_LOOPBACK:
            return put_int(optval, optlen, s->loopback);
        case CAN_RAW_RECV_OWN_MSGS:
            return put_int(optval, optlen, s->recv_own);
        case CAN_RAW_FD_FRAMES:
            return put_int(optval, optlen, s->fd_frames);
        case CAN_RAW_XL_FRAMES:
            return put_int(optval, optlen, s->xl_frames);
        case CAN_RAW_JOIN_FILTERS:
            return put_int(optval, optlen, s->join);
        default:
            return fail(ENOPROTOOPT);
    }
}

// SIOCGIFINDEX, SIOCGIFNAME, SIOCGIFMTU, SIOCGIFFLAGS for a bus interface;
// false when the name or index is not one of them.
bool interface_ioctl(const vcan::Interfaces& ifs, unsigned long request, struct ifreq* ifr) {
    char name[IFNAMSIZ];
    memcpy(name, ifr->ifr_name, IFNAMSIZ);
    name[IFNAMSIZ - 1] = '\0';
    switch (request) {
        case SIOCGIFINDEX: {
            const int index = find_name(ifs, name);
            if (index == 0) {
                return false;
            }
            ifr->ifr_ifindex = index;
            return true;
        }
        case SIOCGIFNAME: {
            const char* found = find_index(ifs, ifr->ifr_ifindex);
            if (found == nullptr) {
                return false;
            }
            memset(ifr->ifr_name, 0, IFNAMSIZ);
            memcpy(ifr->ifr_name, found, strnlen(found, IFNAMSIZ - 1));
            return true;
        }
        case SIOCGIFMTU:
            if (find_name(ifs, name) == 0) {
                return false;
            }
            ifr->ifr_mtu = CAN_MTU;
            return true;
        case SIOCGIFFLAGS:
            if (find_name(ifs, name) == 0) {
                return false;
            }
            ifr->ifr_flags = IFF_UP | IFF_RUNNING | IFF_NOARP;
            return true;
        default:
            return false;
    }
}

bool is_interface_request(unsigned long request) {
    return request == SIOCGIFINDEX || request == SIOCGIFNAME || request == SIOCGIFMTU ||
           request == SIOCGIFFLAGS;
}

bool is_dup_command(int cmd) {
    return cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC;
}

}  // namespace

// ---- the wrapped calls ----------------------------------------------------

// Only these are exported; everything else in the library stays hidden.
#pragma GCC visibility push(default)
extern "C" {

int socket(int domain, int type, int protocol) noexcept {
    const int flags = type & (SOCK_NONBLOCK | SOCK_CLOEXEC);
    const char* path = getenv("VCAN_SOCKET");
    if (domain != PF_CAN || (type & ~flags) != SOCK_RAW || protocol != CAN_RAW || path == nullptr ||
        *path == '\0') {
        return REAL(socket)(domain, type, protocol);
    }
    const int fd = connect_bus(path, flags & SOCK_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    if (fd >= kMaxFds) {
        fprintf(stderr, "vcan_preload: descriptor %d above the %d this library tracks\n", fd,
                kMaxFds);
        close_bus_fd(fd);
        return fail(EMFILE);
    }
    Reply reply{};
    const int err =
        exchange(fd, *make_request(vcan::kOpHello, nullptr), vcan::kRequestHeaderSize, reply);
    if (err != 0) {
        close_bus_fd(fd);
        return fail(err);
    }
    if ((flags & SOCK_NONBLOCK) && REAL(fcntl)(fd, F_SETFL, O_NONBLOCK) != 0) {
        const int ferr = errno;
        fprintf(stderr, "vcan_preload: fcntl(O_NONBLOCK): %s\n", strerror(ferr));
        close_bus_fd(fd);
        return fail(ferr);
    }
    VcanSocket* s = new_socket();
    strncpy(s->bus_path, path, sizeof s->bus_path - 1);
    memcpy(s->token, reply.token, sizeof s->token);
    s->interfaces = reply.interfaces;
    attach(fd, s);
    return fd;
}

int close(int fd) {
    detach(fd);
    return REAL(close)(fd);
}

int close_range(unsigned int first, unsigned int last, int flags) noexcept {
    if (!(flags & CLOSE_RANGE_CLOEXEC)) {
        for (unsigned int fd = first; fd <= last && fd < static_cast<unsigned int>(kMaxFds); ++fd) {
            if (g_table[fd].load(std::memory_order_acquire) != nullptr) {
                detach(static_cast<int>(fd));
            }
        }
    }
    return REAL(close_range)(first, last, flags);
}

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
    if (rc >= 0 && rc != fd) {
        detach(rc);
        if (s != nullptr) {
            attach(rc, s);
        }
    }
    return rc;
}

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
    void* arg = va_arg(ap, void*);
    va_end(ap);
    const int rc = REAL(fcntl)(fd, cmd, arg);
    VcanSocket* s = lookup(fd);
    if (rc >= 0 && s != nullptr && is_dup_command(cmd)) {
        attach(rc, s);
    }
    return rc;
}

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
    const int err = control(s->bus_path, *req, vcan::kRequestHeaderSize, reply);
    if (err != 0) {
        return fail(err);
    }
    s->ifindex.store(can->can_ifindex, std::memory_order_release);
    s->bound.store(true, std::memory_order_release);
    return 0;
}

int connect(int fd, const struct sockaddr* addr, socklen_t len) {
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
    const int rc = REAL(ioctl)(fd, request, arg);
    if (rc == 0 || errno != ENODEV || ifr == nullptr) {
        return rc;
    }
    vcan::Interfaces ifs;
    if (bus_interfaces(ifs) && interface_ioctl(ifs, request, ifr)) {
        return 0;
    }
    return fail(ENODEV);
}

unsigned int if_nametoindex(const char* name) noexcept {
    vcan::Interfaces ifs;
    if (name != nullptr && bus_interfaces(ifs)) {
        const int index = find_name(ifs, name);
        if (index != 0) {
            return static_cast<unsigned int>(index);
        }
    }
    return REAL(if_nametoindex)(name);
}

char* if_indextoname(unsigned int index, char* name) noexcept {
    vcan::Interfaces ifs;
    if (index >= static_cast<unsigned int>(vcan::kIfindexBase) && name != nullptr &&
        bus_interfaces(ifs)) {
        const char* found = find_index(ifs, static_cast<int>(index));
        if (found != nullptr) {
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
        const int f = got > 0 && (flags & MSG_WAITFORONE) ? (flags | MSG_DONTWAIT) : flags;
        const ssize_t n = vcan_recvmsg(fd, s, &msgs[got].msg_hdr, f & ~MSG_WAITFORONE);
        if (n < 0) {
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
    unsigned int sent = 0;
    for (; sent < vlen; ++sent) {
        const ssize_t n = vcan_sendmsg(fd, s, &msgs[sent].msg_hdr, flags);
        if (n < 0) {
            if (sent == 0) {
                return -1;
            }
            break;
        }
        msgs[sent].msg_len = static_cast<unsigned int>(n);
    }
    return static_cast<int>(sent);
}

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
    if (msg == nullptr) {
        return fail(EFAULT);
    }
    return vcan_sendmsg(fd, s, msg, flags);
}

}  // extern "C"
#pragma GCC visibility pop
