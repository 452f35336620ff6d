// vcan_bus: the virtual CAN bus. Raw CAN sockets of programs running with the
// preload library are connections to this daemon; it carries every frame
// written on one of them to every other socket bound to that interface whose
// filters accept it, in the order it took the frames in, and can log them in
// candump format.
//
//   vcan_bus --socket <path> [--interfaces can0[,can1...]] [--log <file>]

#include <errno.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/vcan/vcan_bus_control.h"
#include "sim/vcan/vcan_bus_frames.h"
#include "sim/vcan/vcan_bus_listen.h"
#include "sim/vcan/vcan_bus_state.h"

namespace vcan::bus {
namespace {

constexpr int kIdlePollMs = 1000;

volatile sig_atomic_t g_stop = 0;

void on_stop_signal(int) {
    g_stop = 1;
}

int64_t now_ms() {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        fprintf(stderr, "vcan_bus: clock_gettime: %s\n", strerror(errno));
        return 0;
    }
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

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

// Frames already taken in, or more waiting than one batch: go round again at once.
bool frames_left(const Bus& bus) {
    bool left = !bus.pending.empty();
    for (const auto& c : bus.clients) {
        left = left || (c->data && !c->closing && c->maybe_more);
    }
    return left;
}

// The listening socket, then one entry per client in the order of bus.clients.
void fill_pollfds(const Bus& bus, bool hold, std::vector<struct pollfd>& fds) {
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
}

// Requests and hang-ups of the clients polled; returns whether frames wait to be taken in.
bool serve_connections(Bus& bus, const std::vector<struct pollfd>& fds, size_t known,
                       bool read_on) {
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
    return frames_waiting;
}

// What one wait brought: requests, frames to carry, new connections, room to send.
void serve_ready(Bus& bus, const std::vector<struct pollfd>& fds, bool read_on, bool hold) {
    const int64_t now = now_ms();
    const int64_t cutoff = realtime_ns();
    const size_t known = bus.clients.size();
    const bool frames_waiting = serve_connections(bus, fds, known, read_on);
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

int run(Bus& bus, const sigset_t& wait_mask) {
    std::vector<struct pollfd> fds;
    while (!g_stop) {
        if (bus.log != nullptr && fflush(bus.log) != 0) {
            fprintf(stderr, "vcan_bus: flush of log %s: %s\n", bus.log_path.c_str(),
                    strerror(errno));
        }
        int timeout = check_stuck(bus, now_ms());
        const bool hold = congested(bus);
        const bool read_on = frames_left(bus);
        if (read_on && !hold) {
            timeout = 0;
        }
        fill_pollfds(bus, hold, fds);
        const struct timespec ts = {timeout / 1000, (timeout % 1000) * 1000000L};
        const int ready = ppoll(fds.data(), fds.size(), &ts, &wait_mask);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            fprintf(stderr, "vcan_bus: ppoll: %s\n", strerror(errno));
            return 1;
        }
        serve_ready(bus, fds, read_on, hold);
    }
    return 0;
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

// Reads the options into bus and interfaces; returns -1 to go on, else the exit code.
int parse_args(int argc, char** argv, Bus& bus, std::string& interfaces) {
    static const struct option kOptions[] = {
        {"socket", required_argument, nullptr, 's'},
        {"interfaces", required_argument, nullptr, 'i'},
        {"log", required_argument, nullptr, 'l'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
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
    return -1;
}

// The log (when asked for) and the listening socket.
bool open_bus(Bus& bus) {
    if (!bus.log_path.empty()) {
        bus.log = fopen(bus.log_path.c_str(), "ae");
        if (bus.log == nullptr) {
            fprintf(stderr, "vcan_bus: open log %s: %s\n", bus.log_path.c_str(), strerror(errno));
            return false;
        }
    }
    bus.listen_fd = open_listener(bus.path);
    return bus.listen_fd >= 0;
}

void close_bus(Bus& bus) {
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
}

}  // namespace
}  // namespace vcan::bus

int main(int argc, char** argv) {
    using namespace vcan::bus;
    Bus bus;
    std::string interfaces = "can0";
    const int exit_code = parse_args(argc, argv, bus, interfaces);
    if (exit_code >= 0) {
        return exit_code;
    }
    sigset_t wait_mask;
    if (!setup_signals(wait_mask)) {
        return 1;
    }
    if (!open_bus(bus)) {
        return 1;
    }
    fprintf(stderr, "vcan_bus: listening on %s, interfaces %s\n", bus.path.c_str(),
            interfaces.c_str());
    const int rc = run(bus, wait_mask);
    close_bus(bus);
    fprintf(stderr, "vcan_bus: stopped\n");
    return rc;
}
