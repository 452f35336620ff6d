/*
 * Makes a connection to the bus behave like a raw CAN socket. Received records are unpacked into
 * the program's buffers, and outgoing frames are checked and packed into records by tx_record
 * before they are sent on the same descriptor. Options that affect delivery go to the bus first
 * over a control connection and are stored in the VcanSocket only once the bus accepts them, so
 * getsockopt answers from memory. The stored options are guarded by g_lock, while the bound
 * interface and the last frame's time are atomics.
 */
#include "sim/vcan/vcan_preload_socket.h"

#include <errno.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <time.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "sim/vcan/vcan_preload_bus.h"
#include "sim/vcan/vcan_preload_real.h"

namespace vcan::preload {

using vcan::Reply;
using vcan::Request;

namespace {

constexpr int64_t kNsPerSec = 1000000000;

// Each row ties an ioctl to the control message with the same layout: stamp_request searches by
// request number, record_stamp by message type.
constexpr StampLayout kStampLayouts[] = {
    {SIOCGSTAMP_OLD, SO_TIMESTAMP_OLD, false, true},
    {SIOCGSTAMPNS_OLD, SO_TIMESTAMPNS_OLD, false, false},
    {SIOCGSTAMP_NEW, SO_TIMESTAMP_NEW, true, true},
    {SIOCGSTAMPNS_NEW, SO_TIMESTAMPNS_NEW, true, false},
};

size_t stamp_size(const StampLayout& l) {
    return l.wide ? 2 * sizeof(int64_t) : 2 * sizeof(__kernel_long_t);
}

// Splits nanoseconds into seconds and a fraction: 1500000000 gives {1, 500000} with micro set and
// {1, 500000000} without. The memcpy puts no alignment demand on dst.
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
            // The length check keeps get_pair from reading past a control message that was cut
            // short by a small buffer.
            if (c->cmsg_type == l.cmsg_type && c->cmsg_len >= CMSG_LEN(stamp_size(l))) {
                s->stamp_ns.store(l.wide ? get_pair<int64_t>(CMSG_DATA(c), l.micro)
                                         : get_pair<__kernel_long_t>(CMSG_DATA(c), l.micro),
                                  std::memory_order_relaxed);
                return;
            }
        }
    }
    struct timespec now {};
    // If the clock cannot be read, the stamp of the previous frame, or kNoStamp, stays in place
    // and the read itself still succeeds.
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        fprintf(stderr, "vcan_preload: clock_gettime(CLOCK_REALTIME) for a frame's time: %s\n",
                strerror(errno));
        return;
    }
    s->stamp_ns.store(static_cast<int64_t>(now.tv_sec) * kNsPerSec + now.tv_nsec,
                      std::memory_order_relaxed);
}

// The length must be exactly that of an int, and it is checked before the pointer: a null optval
// with a wrong length gives EINVAL, not EFAULT.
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

}  // namespace

const StampLayout* stamp_request(unsigned long request) {
    for (const StampLayout& l : kStampLayouts) {
        if (l.request == request) {
            return &l;
        }
    }
    return nullptr;
}

int stamp_ioctl(const VcanSocket* s, const StampLayout& l, void* arg) {
    const int64_t ns = s->stamp_ns.load(std::memory_order_relaxed);
    // Tested before arg, so a null arg on a socket that has read nothing gives ENOENT.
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

// Reads one bus record into a local buffer, then spreads its frame over the program's iovecs and
// fills in the address, control length and flags. The program's control buffer is handed straight
// to the real recvmsg, so control messages land there directly.
ssize_t vcan_recvmsg(int fd, VcanSocket* s, struct msghdr* msg, int flags) {
    vcan::RxRecord rec;
    struct iovec iov = {&rec, sizeof rec};
    struct msghdr m {};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = msg->msg_control;
    m.msg_controllen = msg->msg_controllen;
    // MSG_TRUNC is kept from this read and answered at the end instead: the program must see the
    // size of a frame, 16 bytes, not that of the 24-byte record.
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
    // Fills the buffers in order until the frame is used up. Buffers of 10 and 10 bytes take 10
    // and 6; a single one of 8 takes 8, and the rest of the frame is lost, as with any datagram.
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
        // Copies no more than the caller's space but reports 8 bytes in any case, so a caller can
        // tell that its address was cut. Those 8 bytes hold the family and the interface index.
        const socklen_t len = msg->msg_namelen < kRawMinNamelen ? msg->msg_namelen : kRawMinNamelen;
        memcpy(msg->msg_name, &addr, len);
        msg->msg_namelen = kRawMinNamelen;
    }
    msg->msg_controllen = m.msg_controllen;
    // MSG_CTRUNC comes from the real read and the record supplies its own flags, while MSG_TRUNC
    // is worked out from the frame. An 8-byte buffer therefore gets MSG_TRUNC and a result of 8,
    // or 16 if the caller passed MSG_TRUNC.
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
    // The address length is written back only after a successful read, so a failed call leaves the
    // caller's value alone.
    if (n >= 0 && addr != nullptr && addrlen != nullptr) {
        *addrlen = m.msg_namelen;
    }
    return n;
}

namespace {

// The bus record of one frame the program sends; 0, or the error the send fails with.
int tx_record(const VcanSocket* s, const struct msghdr* msg, vcan::TxRecord& rec) {
    int ifindex;
    if (msg->msg_name != nullptr) {
        if (msg->msg_namelen < kRawMinNamelen) {
            return EINVAL;
        }
        const auto* addr = static_cast<const struct sockaddr_can*>(msg->msg_name);
        if (addr->can_family != AF_CAN) {
            return EINVAL;
        }
        ifindex = addr->can_ifindex;
    } else {
        ifindex = s->ifindex.load(std::memory_order_acquire);
    }
    // Also catches a socket that has no interface yet: its ifindex is 0, which is below
    // kIfindexBase, so a send without an address fails with ENXIO.
    if (find_index(s->interfaces, ifindex) == nullptr) {
        return ENXIO;
    }
    // The lengths are summed before any copying, because the copy loop below has no bound of its
    // own: only a total of exactly 16 bytes keeps it inside rec.frame.
    size_t total = 0;
    for (size_t i = 0; i < msg->msg_iovlen; ++i) {
        total += msg->msg_iov[i].iov_len;
    }
    // The interfaces are classic CAN (MTU 16): CAN FD frames do not fit.
    if (total != CAN_MTU) {
        return EINVAL;
    }
    rec = {};
    auto* dst = reinterpret_cast<uint8_t*>(&rec.frame);
    size_t copied = 0;
    for (size_t i = 0; i < msg->msg_iovlen; ++i) {
        memcpy(dst + copied, msg->msg_iov[i].iov_base, msg->msg_iov[i].iov_len);
        copied += msg->msg_iov[i].iov_len;
    }
    // The length byte is known only after the copy. A classic frame carries at most 8 data bytes.
    if (rec.frame.len > CAN_MAX_DLEN) {
        return EINVAL;
    }
    rec.ifindex = ifindex;
    return 0;
}

// A bus that went away is a downed interface to the program.
int send_error(int err) {
    return err == EPIPE || err == ECONNRESET ? ENETDOWN : err;
}

}  // namespace

ssize_t vcan_sendmsg(int fd, VcanSocket* s, const struct msghdr* msg, int flags) {
    vcan::TxRecord rec;
    const int err = tx_record(s, msg, rec);
    if (err != 0) {
        return fail(err);
    }
    // Of the caller's flags only MSG_DONTWAIT is passed on. MSG_NOSIGNAL turns a vanished bus into
    // EPIPE, which send_error maps to ENETDOWN, instead of a SIGPIPE that could end the program.
    const ssize_t n = REAL(send)(fd, &rec, sizeof rec, (flags & MSG_DONTWAIT) | MSG_NOSIGNAL);
    if (n < 0) {
        return fail(send_error(errno));
    }
    if (n != static_cast<ssize_t>(sizeof rec)) {
        return fail(EIO);
    }
    // The program is told the size of its frame, not of the 24-byte record.
    return CAN_MTU;
}

// Packs up to 64 frames at a time and sends each batch with one real sendmmsg. With 100 good
// frames it makes calls of 64 and 36. If the eleventh frame is bad, the first 10 are sent and 10
// is returned; a caller that retries from there gets the error, since nothing precedes the bad
// frame any more.
int vcan_sendmmsg(int fd, VcanSocket* s, struct mmsghdr* msgs, unsigned int vlen, int flags) {
    constexpr unsigned int kBatch = 64;
    std::array<vcan::TxRecord, kBatch> recs;
    std::array<struct iovec, kBatch> iov;
    std::array<struct mmsghdr, kBatch> out{};
    unsigned int sent = 0;
    while (sent < vlen) {
        // The frames up to the first one the bus would refuse go in one call.
        unsigned int count = 0;
        int err = 0;
        while (count < kBatch && sent + count < vlen &&
               (err = tx_record(s, &msgs[sent + count].msg_hdr, recs[count])) == 0) {
            iov[count] = {&recs[count], sizeof(vcan::TxRecord)};
            out[count] = {};
            out[count].msg_hdr.msg_iov = &iov[count];
            out[count].msg_hdr.msg_iovlen = 1;
            ++count;
        }
        // Reached when the first frame of a batch is refused. Earlier batches already went out, so
        // their count takes precedence over the error.
        if (count == 0) {
            return sent > 0 ? static_cast<int>(sent) : fail(err);
        }
        const int n = REAL(sendmmsg)(fd, out.data(), count, (flags & MSG_DONTWAIT) | MSG_NOSIGNAL);
        if (n < 0) {
            return sent > 0 ? static_cast<int>(sent) : fail(send_error(errno));
        }
        for (int i = 0; i < n; ++i) {
            if (out[i].msg_len != sizeof(vcan::TxRecord)) {
                return sent > 0 ? static_cast<int>(sent) : fail(EIO);
            }
            msgs[sent].msg_len = CAN_MTU;
            ++sent;
        }
        // A partial send or a refused frame ends the call: going on would skip a frame, and the
        // count returned must cover an unbroken run from the start of msgs.
        if (static_cast<unsigned int>(n) < count || err != 0) {
            break;
        }
    }
    return static_cast<int>(sent);
}

ssize_t vcan_send(int fd, VcanSocket* s, const void* buf, size_t len, int flags,
                  const struct sockaddr* addr, socklen_t addrlen) {
    struct iovec iov = {const_cast<void*>(buf), len};
    struct msghdr m {};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_name = const_cast<struct sockaddr*>(addr);
    // Without an address the length is forced to 0, and tx_record uses the interface the socket is
    // bound to.
    m.msg_namelen = addr != nullptr ? addrlen : 0;
    return vcan_sendmsg(fd, s, &m, flags);
}

// Takes no lock itself, since vcan_getsockopt calls it with g_lock held. An *optlen of 2 copies
// the first two bytes of the int and stays 2; one of 8 copies four and becomes 4.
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

namespace {

int set_filters(VcanSocket* s, const void* optval, socklen_t optlen) {
    // A can_filter is 8 bytes, so 20 bytes are refused and 4096, for 512 filters, is the most
    // accepted. This bound also keeps the memcpy below inside req->filters. Length 0 is valid and
    // leaves the socket with an empty list.
    if (optlen % sizeof(struct can_filter) != 0 ||
        optlen > vcan::kMaxFilters * sizeof(struct can_filter)) {
        return EINVAL;
    }
    if (optlen > 0 && optval == nullptr) {
        return EFAULT;
    }
    const uint32_t count = optlen / sizeof(struct can_filter);
    Request* req = make_request(vcan::kOpSetFilter, s);
    req->count = count;
    if (count > 0) {
        memcpy(req->filters, optval, optlen);
    }
    Reply reply{};
    const int err = control(s->bus_path, *req, vcan::kRequestHeaderSize + optlen, reply);
    if (err == 0) {
        // Locked only after the bus has answered, so other threads do not wait on g_lock during
        // the round trip. req still holds the filters because control does not call make_request.
        std::lock_guard<std::mutex> lock(g_lock);
        s->filters.assign(req->filters, req->filters + count);
    }
    return err;
}

// The options the bus applies: the error mask, loopback, own frames, joined filters.
int set_bus_option(VcanSocket* s, int optname, const void* optval, socklen_t optlen) {
    int value = 0;
    int err = get_int(optval, optlen, value);
    if (err != 0) {
        return err;
    }
    if (optname == CAN_RAW_ERR_FILTER) {
        // Masked before both uses, so the bus and a later getsockopt see the same value, without
        // bits outside the error classes.
        value &= static_cast<int>(CAN_ERR_MASK);
    }
    err = set_option_on_bus(s, optname, static_cast<uint32_t>(value));
    if (err == 0) {
        // The chain picks the field to assign. Its last branch stands for CAN_RAW_JOIN_FILTERS, so
        // an option newly routed here needs a branch of its own or it would overwrite join.
        std::lock_guard<std::mutex> lock(g_lock);
        (optname == CAN_RAW_ERR_FILTER      ? s->err_mask
         : optname == CAN_RAW_LOOPBACK      ? s->loopback
         : optname == CAN_RAW_RECV_OWN_MSGS ? s->recv_own
                                            : s->join) = value;
    }
    return err;
}

// CAN FD and CAN XL frames: only kept for getsockopt, as the interfaces are classic CAN.
int set_frame_kinds(VcanSocket* s, int optname, const void* optval, socklen_t optlen) {
    int value = 0;
    const int err = get_int(optval, optlen, value);
    if (err != 0) {
        return err;
    }
    std::lock_guard<std::mutex> lock(g_lock);
    if (optname == CAN_RAW_XL_FRAMES) {
        s->xl_frames = value;
        // Turning XL on turns FD on as well; turning XL off leaves FD as it was.
        if (s->xl_frames) {
            s->fd_frames = s->xl_frames;
        }
        return 0;
    }
    s->fd_frames = value;
    // CAN XL includes CAN FD: it cannot be switched off under it.
    if (s->xl_frames && !s->fd_frames) {
        // The new value is already stored, so it is put back before the call fails.
        s->fd_frames = s->xl_frames;
        return EINVAL;
    }
    return 0;
}

}  // namespace

int vcan_setsockopt(VcanSocket* s, int optname, const void* optval, socklen_t optlen) {
    int err = ENOPROTOOPT;
    switch (optname) {
        case CAN_RAW_FILTER:
            err = set_filters(s, optval, optlen);
            break;
        case CAN_RAW_ERR_FILTER:
        case CAN_RAW_LOOPBACK:
        case CAN_RAW_RECV_OWN_MSGS:
        case CAN_RAW_JOIN_FILTERS:
            err = set_bus_option(s, optname, optval, optlen);
            break;
        case CAN_RAW_FD_FRAMES:
        case CAN_RAW_XL_FRAMES:
            err = set_frame_kinds(s, optname, optval, optlen);
            break;
        default:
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
    // Held until return, so that a setsockopt on another thread cannot change the filter list
    // between its size check and the copy.
    std::unique_lock<std::mutex> lock(g_lock);
    switch (optname) {
        case CAN_RAW_FILTER: {
            const socklen_t need =
                static_cast<socklen_t>(s->filters.size() * sizeof(struct can_filter));
            if (need == 0) {
                *optlen = 0;
                return 0;
            }
            // With two filters stored, 16 bytes are needed: a caller offering 8 gets ERANGE and
            // *optlen set to 16, and can retry with a larger buffer.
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

bool interface_ioctl(const vcan::Interfaces& ifs, unsigned long request, struct ifreq* ifr) {
    // A terminated copy, as the program's ifr_name may fill all its bytes without a NUL.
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
            // This request works the other way round: the index is the input and the name is the
            // output, so the copied name is not used.
            const char* found = find_index(ifs, ifr->ifr_ifindex);
            if (found == nullptr) {
                return false;
            }
            // Cleared first, so that the name, cut to 15 characters at most, ends in a NUL and no
            // old bytes remain after it.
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

// Must list the same requests as the switch in interface_ioctl, which returns false both for a
// request it does not handle and for an unknown interface.
bool is_interface_request(unsigned long request) {
    return request == SIOCGIFINDEX || request == SIOCGIFNAME || request == SIOCGIFMTU ||
           request == SIOCGIFFLAGS;
}

}  // namespace vcan::preload
