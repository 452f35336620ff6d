#include "sim/vcan/vcan_bus_control.h"

#include <errno.h>
#include <linux/can/raw.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace vcan::bus {
namespace {

void rebuild_filter(Client& c) {
    c.filter = vcan::make_socket_filter(c.filters.data(), c.filters.size(), c.err_mask, c.join);
}

Client* find_socket(Bus& bus, const uint8_t* token) {
    for (auto& cp : bus.clients) {
        if (cp->data && !cp->closing && memcmp(cp->token.data(), token, vcan::kTokenSize) == 0) {
            return cp.get();
        }
    }
    return nullptr;
}

// A hello makes the connection a raw CAN socket, named by a random token from then on.
int hello(Client& conn, Reply& reply) {
    if (getrandom(conn.token.data(), conn.token.size(), 0) !=
        static_cast<ssize_t>(conn.token.size())) {
        fprintf(stderr, "vcan_bus: getrandom: %s\n", strerror(errno));
        return EAGAIN;
    }
    conn.data = true;
    memcpy(reply.token, conn.token.data(), vcan::kTokenSize);
    return 0;
}

int bind_socket(Bus& bus, Client& s, const Request& req) {
    if (req.ifindex != 0 && interface_name(bus, req.ifindex) == nullptr) {
        return ENODEV;
    }
    s.ifindex = req.ifindex;
    s.bound = true;
    return 0;
}

int set_filters(Client& s, const Request& req, size_t len) {
    if (req.count > vcan::kMaxFilters ||
        len != vcan::kRequestHeaderSize + req.count * sizeof(struct can_filter)) {
        return EINVAL;
    }
    s.filters.assign(req.filters, req.filters + req.count);
    rebuild_filter(s);
    return 0;
}

int set_option(Client& s, const Request& req) {
    switch (req.optname) {
        case CAN_RAW_ERR_FILTER:
            s.err_mask = req.value & CAN_ERR_MASK;
            break;
        case CAN_RAW_LOOPBACK:
            s.loopback = req.value != 0;
            break;
        case CAN_RAW_RECV_OWN_MSGS:
            s.recv_own = req.value != 0;
            break;
        case CAN_RAW_JOIN_FILTERS:
            s.join = req.value != 0;
            break;
        default:
            return ENOPROTOOPT;
    }
    rebuild_filter(s);
    return 0;
}

// Carries out one request; returns the errno of its reply (0: done).
int apply_request(Bus& bus, Client& conn, const Request& req, size_t len, Reply& reply) {
    if (req.op == vcan::kOpHello) {
        return hello(conn, reply);
    }
    if (req.op == vcan::kOpList) {
        return 0;
    }
    if (req.op != vcan::kOpBind && req.op != vcan::kOpSetFilter && req.op != vcan::kOpSetOption) {
        return EINVAL;
    }
    // The rest name the raw CAN socket they are for by its token.
    Client* s = find_socket(bus, req.token);
    if (s == nullptr) {
        return EBADF;
    }
    if (req.op == vcan::kOpBind) {
        return bind_socket(bus, *s, req);
    }
    if (req.op == vcan::kOpSetFilter) {
        return set_filters(*s, req, len);
    }
    return set_option(*s, req);
}

}  // namespace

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

}  // namespace vcan::bus
