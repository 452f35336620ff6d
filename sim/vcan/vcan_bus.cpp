// vcan_bus: the virtual CAN bus. Raw CAN sockets of programs running with the
// preload library are connections to this daemon; it carries every frame
// written on one of them to every other socket bound to that interface whose
// filters accept it, in the order it took the frames in, and can log them in
// candump format.
//
//   vcan_bus --socket <path> [--interfaces can0[,can1...]] [--log <file>]

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <linux/can/raw.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "sim/vcan/vcan_filter.h"
#include "sim/vcan/vcan_log.h"
#include "sim/vcan/vcan_wire.h"

namespace {

using vcan::Reply;
using vcan::Request;
using vcan::RxRecord;
using vcan::TxRecord;

// A receiver more than this many frames behind holds back the writers (the bus
// stops taking frames in) ...
constexpr size_t kHighWater = 65536;
// ... until it has caught up to this, but only for as long as it keeps
// reading: one that takes nothing for kStuckMs is left behind and loses the
// frames that do not fit, as a kernel socket with a full receive buffer does.
constexpr size_t kLowWater = kHighWater / 2;
constexpr int64_t kStuckMs = 1000;
constexpr int kBatch = 64;
constexpr int kIdlePollMs = 1000;

volatile sig_atomic_t g_stop = 0;

void on_stop_signal(int) {
    g_stop = 1;
}

// Closes a descriptor the bus owns; a failure is only reported.
void close_fd(int fd, const char* what) {
    if (close(fd) != 0) {
        fprintf(stderr, "vcan_bus: close of %s: %s\n", what, strerror(errno));
    }
}

void remove_file(const std::string& path) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        fprintf(stderr, "vcan_bus: unlink %s: %s\n", path.c_str(), strerror(errno));
    }
}

int64_t now_ms() {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        fprintf(stderr, "vcan_bus: clock_gettime: %s\n", strerror(errno));
        return 0;
    }
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct Client {
    int fd = -1;
    int id = 0;
    bool data = false;  // a raw CAN socket (after its hello)
    bool closing = false;
    std::array<uint8_t, vcan::kTokenSize> token{};
    bool bound = false;
    int ifindex = 0;
    std::vector<struct can_filter> filters{{0, 0}};
    can_err_mask_t err_mask = 0;
    bool join = false;
    bool loopback = true;
    bool recv_own = false;
    vcan::SocketFilter filter = vcan::default_socket_filter();
    std::deque<RxRecord> outq;
    // The last read took a full batch: more may wait, none older than last_ns.
    bool maybe_more = false;
    int64_t last_ns = 0;
    bool stuck = false;
    int64_t last_progress = 0;
    uint64_t dropped = 0;
};

// A frame taken in and not yet carried.
struct Pending {
    int64_t written_ns;
    int sender;
    bool loopback;
    TxRecord tx;
};

struct Bus {
    std::string path;
    int listen_fd = -1;
    vcan::Interfaces interfaces{};
    int name_width = 0;
    FILE* log = nullptr;
    std::string log_path;
    std::vector<std::unique_ptr<Client>> clients;
    int next_id = 1;
    std::vector<Pending> pending;
};

void rebuild_filter(Client& c) {
    c.filter = vcan::make_socket_filter(c.filters.data(), c.filters.size(), c.err_mask, c.join);
}

const char* interface_name(const Bus& bus, int ifindex) {
    const int i = ifindex - vcan::kIfindexBase;
    if (i < 0 || i >= static_cast<int>(bus.interfaces.count)) {
        return nullptr;
    }
    return bus.interfaces.names[i];
}

void close_client(Client& c) {
    if (c.fd >= 0 && close(c.fd) != 0) {
        fprintf(stderr, "vcan_bus: close of client %d: %s\n", c.id, strerror(errno));
    }
    c.fd = -1;
    c.closing = true;
}

// ---- frames ---------------------------------------------------------------

void log_frame(Bus& bus, const struct can_frame& frame, int ifindex) {
    if (bus.log == nullptr) {
        return;
    }
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) {
        fprintf(stderr, "vcan_bus: gettimeofday: %s\n", strerror(errno));
        tv = {};
    }
    const std::string line =
        vcan::candump_log_line(tv, interface_name(bus, ifindex), bus.name_width, frame);
    if (fprintf(bus.log, "%s\n", line.c_str()) < 0) {
        fprintf(stderr, "vcan_bus: write to log %s: %s; logging stops\n", bus.log_path.c_str(),
                strerror(errno));
        if (fclose(bus.log) != 0) {
            fprintf(stderr, "vcan_bus: close of log: %s\n", strerror(errno));
        }
        bus.log = nullptr;
    }
}

void enqueue(Client& c, const RxRecord& rec, int64_t now) {
    if (c.stuck && c.outq.size() >= kHighWater) {
        ++c.dropped;
        return;
    }
    if (c.outq.empty()) {
        c.last_progress = now;
    }
    c.outq.push_back(rec);
}

void carry_frame(Bus& bus, const Pending& p, int64_t now) {
    const TxRecord& tx = p.tx;
    log_frame(bus, tx.frame, tx.ifindex);
    if (!p.loopback) {
        return;  // as on a vcan: without the local echo nobody receives it
    }
    RxRecord rec{};
    rec.frame = tx.frame;
    rec.ifindex = tx.ifindex;
    for (auto& cp : bus.clients) {
        Client& c = *cp;
        if (!c.data || c.closing || !c.bound) {
            continue;
        }
        if (c.ifindex != 0 && c.ifindex != tx.ifindex) {
            continue;
        }
        const bool own = c.id == p.sender;
        if (own && !c.recv_own) {
            continue;
        }
        const int copies = vcan::deliveries(c.filter, tx.frame.can_id);
        // Every frame on the bus comes from a local socket.
        rec.msg_flags = MSG_DONTROUTE | (own ? MSG_CONFIRM : 0);
        for (int i = 0; i < copies; ++i) {
            enqueue(c, rec, now);
        }
    }
}

int64_t realtime_ns() {
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
        fprintf(stderr, "vcan_bus: clock_gettime: %s\n", strerror(errno));
        return 0;
    }
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Takes in what one connection has written, up to a batch. Each record
// carries the kernel's time of its write (SO_TIMESTAMPNS on the connection),
// by which the frames of all connections are merged.
void read_frames(Bus& bus, Client& c) {
    constexpr size_t kCtrl = CMSG_SPACE(sizeof(struct timespec));
    std::array<TxRecord, kBatch> recs;
    std::array<struct iovec, kBatch> iov;
    std::array<struct mmsghdr, kBatch> msgs{};
    alignas(struct cmsghdr) std::array<std::array<char, kCtrl>, kBatch> ctrl;
    for (int i = 0; i < kBatch; ++i) {
        iov[i] = {&recs[i], sizeof(TxRecord)};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = ctrl[i].data();
        msgs[i].msg_hdr.msg_controllen = kCtrl;
    }
    c.maybe_more = false;
    const int n = recvmmsg(c.fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) {
            return;
        }
        // A socket closed with frames still unread reports a reset: a close.
        if (errno != ECONNRESET) {
            fprintf(stderr, "vcan_bus: recvmmsg from client %d: %s\n", c.id, strerror(errno));
        }
        close_client(c);
        return;
    }
    for (int i = 0; i < n; ++i) {
        if (msgs[i].msg_len == 0) {
            close_client(c);  // the socket was closed
            return;
        }
        const TxRecord& tx = recs[i];
        if (msgs[i].msg_len != sizeof(TxRecord) || (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) ||
            tx.frame.len > CAN_MAX_DLEN || interface_name(bus, tx.ifindex) == nullptr) {
            fprintf(stderr, "vcan_bus: client %d sent a malformed record (%u bytes), dropped\n",
                    c.id, msgs[i].msg_len);
            continue;
        }
        int64_t written = 0;
        for (struct cmsghdr* cm = CMSG_FIRSTHDR(&msgs[i].msg_hdr); cm != nullptr;
             cm = CMSG_NXTHDR(&msgs[i].msg_hdr, cm)) {
            if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_TIMESTAMPNS &&
                cm->cmsg_len >= CMSG_LEN(sizeof(struct timespec))) {
                struct timespec ts;
                memcpy(&ts, CMSG_DATA(cm), sizeof ts);
                written = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
            }
        }
        if (written == 0) {
            written = realtime_ns();  // not stamped: order of arrival
        }
        bus.pending.push_back({written, c.id, c.loopback, tx});
        c.last_ns = written;
    }
    c.maybe_more = n == kBatch;
}

// Carries the frames taken in, merged in the order they were written. Every
// connection was read after `cutoff`, so all frames written before it are in;
// later ones, and any after the last of a connection that had more than a
// batch waiting, wait for the next round.
void carry_pending(Bus& bus, int64_t cutoff, int64_t now) {
    if (bus.pending.empty()) {
        return;
    }
    // A frame stamped well after the cutoff means the clock was set back:
    // it is taken as written now rather than held until the clock catches up.
    constexpr int64_t kClockStepNs = 1000000000;
    for (Pending& p : bus.pending) {
        if (p.written_ns > cutoff + kClockStepNs) {
            p.written_ns = cutoff;
        }
    }
    int64_t limit = cutoff;
    for (const auto& c : bus.clients) {
        if (c->data && !c->closing && c->maybe_more && c->last_ns < limit) {
            limit = c->last_ns;
        }
    }
    std::stable_sort(
        bus.pending.begin(), bus.pending.end(),
        [](const Pending& a, const Pending& b) { return a.written_ns < b.written_ns; });
    size_t done = 0;
    while (done < bus.pending.size() && bus.pending[done].written_ns <= limit) {
        carry_frame(bus, bus.pending[done], now);
        ++done;
    }
    bus.pending.erase(bus.pending.begin(), bus.pending.begin() + static_cast<ptrdiff_t>(done));
}

void send_queued(Client& c, int64_t now) {
    while (!c.outq.empty() && !c.closing) {
        std::array<struct iovec, kBatch> iov;
        std::array<struct mmsghdr, kBatch> msgs{};
        const int count = c.outq.size() < kBatch ? static_cast<int>(c.outq.size()) : kBatch;
        for (int i = 0; i < count; ++i) {
            iov[i] = {&c.outq[i], sizeof(RxRecord)};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = sendmmsg(c.fd, msgs.data(), count, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                return;
            }
            if (errno != EPIPE && errno != ECONNRESET) {
                fprintf(stderr, "vcan_bus: sendmmsg to client %d: %s\n", c.id, strerror(errno));
            }
            close_client(c);
            return;
        }
        c.outq.erase(c.outq.begin(), c.outq.begin() + n);
        c.last_progress = now;
        if (c.stuck && c.outq.size() <= kLowWater) {
            c.stuck = false;
            fprintf(stderr, "vcan_bus: client %d reads again; %llu frames were dropped for it\n",
                    c.id, static_cast<unsigned long long>(c.dropped));
            c.dropped = 0;
        }
        if (n < count) {
            return;
        }
    }
}

// ---- control --------------------------------------------------------------

Client* find_socket(Bus& bus, const uint8_t* token) {
    for (auto& cp : bus.clients) {
        if (cp->data && !cp->closing && memcmp(cp->token.data(), token, vcan::kTokenSize) == 0) {
            return cp.get();
        }
    }
    return nullptr;
}

int apply_request(Bus& bus, Client& conn, const Request& req, size_t len, Reply& reply) {
    switch (req.op) {
        case vcan::kOpHello: {
            if (getrandom(conn.token.data(), conn.token.size(), 0) !=
                static_cast<ssize_t>(conn.token.size())) {
                fprintf(stderr, "vcan_bus: getrandom: %s\n", strerror(errno));
                return EAGAIN;
            }
            conn.data = true;
            memcpy(reply.token, conn.token.data(), vcan::kTokenSize);
            return 0;
        }
        case vcan::kOpList:
            return 0;
        case vcan::kOpBind: {
            Client* s = find_socket(bus, req.token);
            if (s == nullptr) {
                return EBADF;
            }
            if (req.ifindex != 0 && interface_name(bus, req.ifindex) == nullptr) {
                return ENODEV;
            }
            s->ifindex = req.ifindex;
            s->bound = true;
            return 0;
        }
        case vcan::kOpSetFilter: {
            Client* s = find_socket(bus, req.token);
            if (s == nullptr) {
                return EBADF;
            }
            if (req.count > vcan::kMaxFilters ||
                len != vcan::kRequestHeaderSize + req.count * sizeof(struct can_filter)) {
                return EINVAL;
            }
            s->filters.assign(req.filters, req.filters + req.count);
            rebuild_filter(*s);
            return 0;
        }
        case vcan::kOpSetOption: {
            Client* s = find_socket(bus, req.token);
            if (s == nullptr) {
                return EBADF;
            }
            switch (req.optname) {
                case CAN_RAW_ERR_FILTER:
                    s->err_mask = req.value & CAN_ERR_MASK;
                    break;
                case CAN_RAW_LOOPBACK:
                    s->loopback = req.value != 0;
                    break;
                case CAN_RAW_RECV_OWN_MSGS:
                    s->recv_own = req.value != 0;
                    break;
                case CAN_RAW_JOIN_FILTERS:
                    s->join = req.value != 0;
                    break;
                default:
                    return ENOPROTOOPT;
            }
            rebuild_filter(*s);
            return 0;
        }
        default:
            return EINVAL;
    }
}

void read_request(Bus& bus, Client& c) {
    auto req = std::make_unique<Request>();
    const ssize_t n = recv(c.fd, req.get(), sizeof(Request), MSG_DONTWAIT);
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) {
            return;
        }
        if (errno != ECONNRESET) {
            fprintf(stderr, "vcan_bus: recv from connection %d: %s\n", c.id, strerror(errno));
        }
        close_client(c);
        return;
    }
    if (n == 0) {
        close_client(c);
        return;
    }
    Reply reply{};
    reply.magic = vcan::kMagic;
    reply.interfaces = bus.interfaces;
    if (static_cast<size_t>(n) < vcan::kRequestHeaderSize || req->magic != vcan::kMagic) {
        fprintf(stderr, "vcan_bus: connection %d sent a malformed request, closed\n", c.id);
        reply.error = EPROTO;
    } else {
        reply.error = apply_request(bus, c, *req, static_cast<size_t>(n), reply);
    }
    if (send(c.fd, &reply, sizeof reply, MSG_DONTWAIT | MSG_NOSIGNAL) != sizeof reply) {
        fprintf(stderr, "vcan_bus: reply to connection %d: %s\n", c.id, strerror(errno));
        close_client(c);
        return;
    }
    // A control connection carries one request; the reply stays readable.
    if (!c.data) {
        close_client(c);
    }
}

void accept_clients(Bus& bus, int64_t now) {
    for (;;) {
        const int fd = accept4(bus.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
                fprintf(stderr, "vcan_bus: accept on %s: %s\n", bus.path.c_str(), strerror(errno));
            }
            return;
        }
        const int on = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
            fprintf(stderr, "vcan_bus: setsockopt(SO_TIMESTAMPNS): %s\n", strerror(errno));
        }
        auto c = std::make_unique<Client>();
        c->fd = fd;
        c->id = bus.next_id++;
        c->last_progress = now;
        bus.clients.push_back(std::move(c));
    }
}

// ---- main loop ------------------------------------------------------------

// Whether some receiver that still reads is too far behind to take more.
bool congested(const Bus& bus) {
    for (const auto& c : bus.clients) {
        if (c->data && !c->closing && !c->stuck && c->outq.size() >= kHighWater) {
            return true;
        }
    }
    return false;
}

// Marks receivers that hold the bus without reading; returns the poll timeout.
int check_stuck(Bus& bus, int64_t now) {
    int64_t wait = kIdlePollMs;
    for (auto& c : bus.clients) {
        if (!c->data || c->closing || c->stuck || c->outq.size() < kHighWater) {
            continue;
        }
        const int64_t left = c->last_progress + kStuckMs - now;
        if (left <= 0) {
            c->stuck = true;
            fprintf(stderr,
                    "vcan_bus: client %d has not read for %lld ms; frames for it are dropped "
                    "while its queue is full\n",
                    c->id, static_cast<long long>(kStuckMs));
        } else if (left < wait) {
            wait = left;
        }
    }
    return static_cast<int>(wait);
}

int run(Bus& bus, const sigset_t& wait_mask) {
    std::vector<struct pollfd> fds;
    while (!g_stop) {
        if (bus.log != nullptr && fflush(bus.log) != 0) {
            fprintf(stderr, "vcan_bus: flush of log %s: %s\n", bus.log_path.c_str(),
                    strerror(errno));
        }
        int64_t now = now_ms();
        int timeout = check_stuck(bus, now);
        const bool hold = congested(bus);
        // Frames already taken in, or more waiting than one batch: go round again.
        bool read_on = !bus.pending.empty();
        for (const auto& c : bus.clients) {
            read_on = read_on || (c->data && !c->closing && c->maybe_more);
        }
        if (read_on && !hold) {
            timeout = 0;
        }
        fds.clear();
        fds.push_back({bus.listen_fd, POLLIN, 0});
        for (const auto& c : bus.clients) {
            short events = 0;
            if (!c->data || !hold) {
                events |= POLLIN;
            }
            if (!c->outq.empty()) {
                events |= POLLOUT;
            }
            // A receiver held back with nothing to send is left out, so a
            // hang-up on it cannot wake the loop until the hold ends.
            fds.push_back({events == 0 ? -1 : c->fd, events, 0});
        }
        const struct timespec ts = {timeout / 1000, (timeout % 1000) * 1000000L};
        const int ready = ppoll(fds.data(), fds.size(), &ts, &wait_mask);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            fprintf(stderr, "vcan_bus: ppoll: %s\n", strerror(errno));
            return 1;
        }
        now = now_ms();
        const int64_t cutoff = realtime_ns();
        const size_t known = bus.clients.size();
        bool frames_waiting = read_on;
        for (size_t i = 0; i < known; ++i) {
            Client& c = *bus.clients[i];
            const short rev = fds[i + 1].revents;
            if (c.closing) {
                continue;
            }
            if (c.data) {
                frames_waiting = frames_waiting || (rev & POLLIN);
                if (!(rev & POLLIN) && (rev & (POLLHUP | POLLERR | POLLNVAL))) {
                    close_client(c);
                }
            } else if (rev & POLLIN) {
                read_request(bus, c);
            } else if (rev & (POLLHUP | POLLERR | POLLNVAL)) {
                close_client(c);
            }
        }
        // A write may land on any connection after ppoll returned: once there
        // are frames to take, every connection is read, so nothing written
        // before the cutoff is missed.
        if (frames_waiting && !hold) {
            for (size_t i = 0; i < known; ++i) {
                Client& c = *bus.clients[i];
                if (c.data && !c.closing) {
                    read_frames(bus, c);
                }
            }
            carry_pending(bus, cutoff, now);
        }
        if (fds[0].revents & POLLIN) {
            accept_clients(bus, now);
        }
        for (auto& c : bus.clients) {
            send_queued(*c, now);
        }
        std::erase_if(bus.clients, [](const std::unique_ptr<Client>& c) { return c->closing; });
    }
    return 0;
}

// ---- set-up ---------------------------------------------------------------

bool parse_interfaces(const std::string& list, vcan::Interfaces& out) {
    out = {};
    size_t start = 0;
    while (start <= list.size()) {
        const size_t end = list.find(',', start);
        const std::string name =
            list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (name.empty() || name.size() >= IFNAMSIZ) {
            fprintf(stderr, "vcan_bus: bad interface name \"%s\"\n", name.c_str());
            return false;
        }
        if (out.count == vcan::kMaxInterfaces) {
            fprintf(stderr, "vcan_bus: at most %d interfaces\n", vcan::kMaxInterfaces);
            return false;
        }
        for (uint32_t i = 0; i < out.count; ++i) {
            if (name == out.names[i]) {
                fprintf(stderr, "vcan_bus: interface %s given twice\n", name.c_str());
                return false;
            }
        }
        memcpy(out.names[out.count], name.c_str(), name.size() + 1);
        ++out.count;
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return true;
}

bool fill_address(const std::string& path, struct sockaddr_un& addr) {
    addr = {};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        fprintf(stderr, "vcan_bus: socket path \"%s\" is empty or too long\n", path.c_str());
        return false;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Removes a socket file left by a bus that is gone; refuses a live one.
bool clear_stale(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        fprintf(stderr, "vcan_bus: lstat %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    if (!S_ISSOCK(st.st_mode)) {
        fprintf(stderr, "vcan_bus: %s exists and is not a socket\n", path.c_str());
        return false;
    }
    struct sockaddr_un addr;
    if (!fill_address(path, addr)) {
        return false;
    }
    const int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        fprintf(stderr, "vcan_bus: socket: %s\n", strerror(errno));
        return false;
    }
    const int rc = connect(probe, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
    close_fd(probe, "probe socket");
    if (rc == 0) {
        fprintf(stderr, "vcan_bus: another bus is listening on %s\n", path.c_str());
        return false;
    }
    if (unlink(path.c_str()) != 0) {
        fprintf(stderr, "vcan_bus: unlink %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// Binds under a temporary name and renames it into place once listening, so
// the path appears only when connections are accepted.
int open_listener(const std::string& path) {
    if (!clear_stale(path)) {
        return -1;
    }
    const std::string tmp = path + ".tmp" + std::to_string(getpid());
    struct sockaddr_un addr;
    if (!fill_address(tmp, addr)) {
        return -1;
    }
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fprintf(stderr, "vcan_bus: socket: %s\n", strerror(errno));
        return -1;
    }
    remove_file(tmp);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        fprintf(stderr, "vcan_bus: bind %s: %s\n", tmp.c_str(), strerror(errno));
        close_fd(fd, "listening socket");
        return -1;
    }
    if (listen(fd, 128) != 0) {
        fprintf(stderr, "vcan_bus: listen on %s: %s\n", tmp.c_str(), strerror(errno));
        close_fd(fd, "listening socket");
        remove_file(tmp);
        return -1;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        fprintf(stderr, "vcan_bus: rename %s to %s: %s\n", tmp.c_str(), path.c_str(),
                strerror(errno));
        close_fd(fd, "listening socket");
        remove_file(tmp);
        return -1;
    }
    return fd;
}

bool setup_signals(sigset_t& wait_mask) {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    if (sigaction(SIGTERM, &sa, nullptr) != 0 || sigaction(SIGINT, &sa, nullptr) != 0 ||
        sigaction(SIGPIPE, &ign, nullptr) != 0) {
        fprintf(stderr, "vcan_bus: sigaction: %s\n", strerror(errno));
        return false;
    }
    // The stop signals are let in only while the loop waits in ppoll.
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    if (sigprocmask(SIG_BLOCK, &block, &wait_mask) != 0) {
        fprintf(stderr, "vcan_bus: sigprocmask: %s\n", strerror(errno));
        return false;
    }
    sigdelset(&wait_mask, SIGTERM);
    sigdelset(&wait_mask, SIGINT);
    return true;
}

void usage() {
    fprintf(stderr,
            "usage: vcan_bus --socket <path> [--interfaces can0[,can1...]] [--log <file>]\n");
}

}  // namespace

int main(int argc, char** argv) {
    static const struct option kOptions[] = {
        {"socket", required_argument, nullptr, 's'},
        {"interfaces", required_argument, nullptr, 'i'},
        {"log", required_argument, nullptr, 'l'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    Bus bus;
    std::string interfaces = "can0";
    for (;;) {
        const int opt = getopt_long(argc, argv, "s:i:l:h", kOptions, nullptr);
        if (opt == -1) {
            break;
        }
        switch (opt) {
            case 's':
                bus.path = optarg;
                break;
            case 'i':
                interfaces = optarg;
                break;
            case 'l':
                bus.log_path = optarg;
                break;
            default:
                usage();
                return opt == 'h' ? 0 : 2;
        }
    }
    if (bus.path.empty() || optind != argc) {
        usage();
        return 2;
    }
    if (!parse_interfaces(interfaces, bus.interfaces)) {
        return 2;
    }
    for (uint32_t i = 0; i < bus.interfaces.count; ++i) {
        const int w = static_cast<int>(strlen(bus.interfaces.names[i]));
        bus.name_width = w > bus.name_width ? w : bus.name_width;
    }
    sigset_t wait_mask;
    if (!setup_signals(wait_mask)) {
        return 1;
    }
    if (!bus.log_path.empty()) {
        bus.log = fopen(bus.log_path.c_str(), "ae");
        if (bus.log == nullptr) {
            fprintf(stderr, "vcan_bus: open log %s: %s\n", bus.log_path.c_str(), strerror(errno));
            return 1;
        }
    }
    bus.listen_fd = open_listener(bus.path);
    if (bus.listen_fd < 0) {
        return 1;
    }
    fprintf(stderr, "vcan_bus: listening on %s, interfaces %s\n", bus.path.c_str(),
            interfaces.c_str());
    const int rc = run(bus, wait_mask);
    for (auto& c : bus.clients) {
        if (!c->closing) {
            close_client(*c);
        }
    }
    if (unlink(bus.path.c_str()) != 0) {
        fprintf(stderr, "vcan_bus: unlink %s: %s\n", bus.path.c_str(), strerror(errno));
    }
    close_fd(bus.listen_fd, "listening socket");
    if (bus.log != nullptr && fclose(bus.log) != 0) {
        fprintf(stderr, "vcan_bus: close of log %s: %s\n", bus.log_path.c_str(), strerror(errno));
    }
    fprintf(stderr, "vcan_bus: stopped\n");
    return rc;
}
