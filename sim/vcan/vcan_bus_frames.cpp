#include "sim/vcan/vcan_bus_frames.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "sim/vcan/vcan_log.h"

namespace vcan::bus {
namespace {

void log_frame(Bus& bus, const struct can_frame& frame, int ifindex) {
    if (bus.log == nullptr) {
        return;
    }
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) {
        fprintf(stderr, "vcan_bus: gettimeofday: %s\n", strerror(errno));
        tv = {};
    }
    std::string& line = bus.log_line;
    line.clear();
    vcan::append_candump_log_line(line, tv, interface_name(bus, ifindex), bus.name_width, frame);
    line += '\n';
    if (fwrite(line.data(), 1, line.size(), bus.log) != line.size()) {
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

}  // namespace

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

}  // namespace vcan::bus
