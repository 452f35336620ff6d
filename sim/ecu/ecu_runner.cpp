#include "sim/ecu/ecu_runner.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace ecu {
namespace {

constexpr size_t kMaxClients = 8;
constexpr size_t kMaxLine = 128;
constexpr int kFullQueueRetries = 200;  // 5 ms apart: one second of a full transmit queue
constexpr int kFullQueueWaitMs = 5;
constexpr int64_t kReopenCheckUs = 200000;  // how often a downed interface is looked at

std::string errno_text(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

struct Client {
    int fd;
    std::string buffer;
};

std::string handle_command(EcuSim& sim, const std::string& line) {
    if (line == "silent") {
        sim.set_silent(true, "control socket");
        return "ok silent\n";
    }
    if (line == "answer") {
        sim.set_silent(false, "control socket");
        return "ok answering\n";
    }
    if (line == "status") {
        return std::string("ok ") + (sim.silent() ? "silent" : "answering") +
               " requests=" + std::to_string(sim.requests()) + "\n";
    }
    return "error unknown command\n";
}

// Reads what a control client sent and answers every complete line. Returns false when the
// client is gone or misbehaves and is to be closed.
bool serve_client(EcuSim& sim, Client& c, const EcuSim::Log& log,
                  const std::function<void()>& flush_log) {
    char buf[kMaxLine];
    const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) {
            return true;
        }
        log(errno_text("control socket recv failed"));
        return false;
    }
    if (n == 0) {
        return false;
    }
    c.buffer.append(buf, static_cast<size_t>(n));
    size_t eol;
    while ((eol = c.buffer.find('\n')) != std::string::npos) {
        std::string line = c.buffer.substr(0, eol);
        c.buffer.erase(0, eol + 1);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        log("control: " + line);
        const std::string reply = handle_command(sim, line);
        // What the command logged is out before its reply.
        if (flush_log) {
            flush_log();
        }
        if (send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(reply.size())) {
            log(errno_text("control socket send failed"));
            return false;
        }
    }
    if (c.buffer.size() >= kMaxLine) {
        log("control: line longer than 127 characters, client dropped");
        return false;
    }
    return true;
}

// Returns false when the loop is to stop.
bool serve_signal(EcuSim& sim, int fd, const EcuSim::Log& log) {
    signalfd_siginfo si;
    const ssize_t n = read(fd, &si, sizeof si);
    if (n != static_cast<ssize_t>(sizeof si)) {
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            return true;
        }
        log(errno_text("signalfd read failed"));
        return false;
    }
    switch (si.ssi_signo) {
        case SIGUSR1:
            sim.set_silent(true, "SIGUSR1");
            return true;
        case SIGUSR2:
            sim.set_silent(false, "SIGUSR2");
            return true;
        default:
            log("stopping on signal " + std::to_string(si.ssi_signo));
            return false;
    }
}

timespec to_timespec(int64_t us) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(us / 1000000);
    ts.tv_nsec = static_cast<long>((us % 1000000) * 1000);
    return ts;
}

}  // namespace

int64_t monotonic_us() {
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        return 0;  // cannot fail for CLOCK_MONOTONIC
    }
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void close_fd(int fd, const std::string& what, const EcuSim::Log& log) {
    if (close(fd) != 0) {
        log(errno_text(("close of " + what + " failed").c_str()));
    }
}

bool write_frame(int fd, const can_frame& f, const EcuSim::Log& log) {
    for (int attempt = 0;; ++attempt) {
        const ssize_t n = write(fd, &f, sizeof f);
        if (n == static_cast<ssize_t>(sizeof f)) {
            return true;
        }
        if (n >= 0) {
            log("CAN write wrote " + std::to_string(n) + " of " + std::to_string(sizeof f) +
                " bytes; frame lost: " + format_frame(f));
            return false;
        }
        if (errno == EINTR) {
            continue;
        }
        // A full transmit queue (ENOBUFS on a real interface) drains by itself.
        if ((errno == ENOBUFS || errno == EAGAIN) && attempt < kFullQueueRetries) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, kFullQueueWaitMs) < 0 && errno != EINTR) {
                log(errno_text("poll for CAN write failed"));
                return false;
            }
            continue;
        }
        log(errno_text("CAN write failed") + "; frame lost: " + format_frame(f));
        return false;
    }
}

int open_control_socket(const std::string& path, const EcuSim::Log& log) {
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        log("control socket path is empty or longer than " +
            std::to_string(sizeof addr.sun_path - 1) + " characters: " + path);
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Only a socket left over from an earlier run is replaced, never another file.
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            log("control socket path exists and is not a socket: " + path);
            return -1;
        }
        if (unlink(path.c_str()) != 0) {
            log(errno_text(("cannot remove old control socket " + path).c_str()));
            return -1;
        }
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log(errno_text("control socket creation failed"));
        return -1;
    }
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        log(errno_text(("control socket bind to " + path + " failed").c_str()));
        close_fd(fd, "control socket", log);
        return -1;
    }
    if (listen(fd, 4) != 0) {
        log(errno_text("control socket listen failed"));
        close_fd(fd, "control socket", log);
        return -1;
    }
    return fd;
}

namespace {

// What a loop step says about going on: on, stopped as asked, or stopped on a failure.
enum class Step { kOn, kStop, kFail };

void flush_log(const RunnerFds& fds) {
    if (fds.flush_log) {
        fds.flush_log();
    }
}

// The lines about the frames (logged as they were made) go out ahead of the frames.
void write_frames(const RunnerFds& fds, const std::vector<can_frame>& frames,
                  const EcuSim::Log& log) {
    if (frames.empty() || fds.can < 0) {
        return;
    }
    flush_log(fds);
    // In batches of one sendmmsg each; a frame the batch did not take goes by write_frame,
    // which waits out a full queue or reports the loss, and the batches go on after it.
    constexpr size_t kBatch = 64;
    std::array<iovec, kBatch> iov;
    std::array<mmsghdr, kBatch> msgs;
    size_t next = 0;
    while (next < frames.size()) {
        const size_t count = std::min(kBatch, frames.size() - next);
        for (size_t k = 0; k < count; ++k) {
            iov[k] = {const_cast<can_frame*>(&frames[next + k]), sizeof(can_frame)};
            msgs[k] = {};
            msgs[k].msg_hdr.msg_iov = &iov[k];
            msgs[k].msg_hdr.msg_iovlen = 1;
        }
        const int sent = sendmmsg(fds.can, msgs.data(), static_cast<unsigned>(count), 0);
        for (int k = 0; k < sent; ++k) {
            if (msgs[k].msg_len != sizeof(can_frame)) {
                log("CAN write wrote " + std::to_string(msgs[k].msg_len) + " of " +
                    std::to_string(sizeof(can_frame)) +
                    " bytes; frame lost: " + format_frame(frames[next + k]));
            }
        }
        next += sent > 0 ? static_cast<size_t>(sent) : 0;
        if (sent < static_cast<int>(count)) {
            write_frame(fds.can, frames[next], log);
            ++next;
        }
    }
}

// The wait until the simulator's next deadline (nullptr: none), while the interface is down
// at most until it is looked at again.
timespec* wait_timeout(const EcuSim& sim, const RunnerFds& fds, int64_t now, timespec& ts) {
    timespec* timeout = nullptr;
    if (auto d = sim.deadline()) {
        ts = to_timespec(*d > now ? *d - now : 0);
        timeout = &ts;
    }
    if (fds.can < 0 && fds.reopen_can) {
        const int64_t wait =
            timeout != nullptr
                ? std::min<int64_t>(ts.tv_sec * 1000000LL + ts.tv_nsec / 1000, kReopenCheckUs)
                : kReopenCheckUs;
        ts = to_timespec(wait);
        timeout = &ts;
    }
    return timeout;
}

// Reads one frame and sends the answers to it; a downed interface closes the socket to be
// opened again.
Step serve_can(EcuSim& sim, RunnerFds& fds, std::vector<can_frame>& out, const EcuSim::Log& log) {
    can_frame f;
    const ssize_t n = read(fds.can, &f, sizeof f);
    if (n < 0) {
        if (errno == ENETDOWN && fds.reopen_can) {
            log(errno_text("CAN interface down") +
                "; the socket is opened again once the interface is up");
            close_fd(fds.can, "CAN socket", log);
            fds.can = -1;
        } else if (errno != EINTR && errno != EAGAIN) {
            log(errno_text("CAN read failed"));
            return Step::kFail;
        }
    } else if (n == 0) {
        log("the bus closed the connection");
        return Step::kStop;
    } else if (n != static_cast<ssize_t>(sizeof f)) {
        log("CAN read returned " + std::to_string(n) + " bytes, not a frame; skipped");
    } else {
        out.clear();
        sim.on_frame(f, monotonic_us(), out);
        write_frames(fds, out, log);
    }
    return Step::kOn;
}

// Clients first (their descriptors follow the fixed ones, from `first`), then a new
// connection on the listening socket.
void serve_control(EcuSim& sim, const RunnerFds& fds, const std::vector<pollfd>& pfds, size_t first,
                   std::vector<Client>& clients, const EcuSim::Log& log) {
    const int control = fds.control;
    for (size_t i = clients.size(); i-- > 0;) {
        const short ev = pfds[first + i].revents;
        if (ev != 0 && !serve_client(sim, clients[i], log, fds.flush_log)) {
            close_fd(clients[i].fd, "control connection", log);
            clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    if ((pfds[1].revents & POLLIN) == 0) {
        return;
    }
    const int c = accept4(control, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
        log(errno_text("control socket accept failed"));
    } else if (clients.size() >= kMaxClients) {
        log("control: too many clients, connection refused");
        close_fd(c, "control connection", log);
    } else {
        clients.push_back(Client{c, {}});
    }
}

// The descriptors of one wait: CAN, control, signal, stop, then the control clients.
// Negative descriptors are skipped by ppoll.
constexpr size_t kFixedFds = 4;

void fill_pollfds(const RunnerFds& fds, const std::vector<Client>& clients,
                  std::vector<pollfd>& pfds) {
    pfds.clear();
    pfds.push_back({fds.can, POLLIN, 0});
    pfds.push_back({fds.control, POLLIN, 0});
    pfds.push_back({fds.signal, POLLIN, 0});
    pfds.push_back({fds.stop, POLLIN, 0});
    for (const Client& c : clients) {
        pfds.push_back({c.fd, POLLIN, 0});
    }
}

// What came in one wait, in order: a stop, a signal, a frame, the control socket.
Step serve_ready(EcuSim& sim, RunnerFds& fds, const std::vector<pollfd>& pfds,
                 std::vector<Client>& clients, std::vector<can_frame>& out,
                 const EcuSim::Log& log) {
    if ((pfds[3].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        log("stop requested");
        return Step::kStop;
    }
    if ((pfds[2].revents & POLLIN) != 0 && !serve_signal(sim, fds.signal, log)) {
        return Step::kStop;
    }
    if ((pfds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const Step step = serve_can(sim, fds, out, log);
        if (step != Step::kOn) {
            return step;
        }
    }
    serve_control(sim, fds, pfds, kFixedFds, clients, log);
    return Step::kOn;
}

}  // namespace

int run_ecu(EcuSim& sim, RunnerFds& fds, const EcuSim::Log& log) {
    std::vector<Client> clients;
    std::vector<can_frame> out;
    std::vector<pollfd> pfds;
    Step step = Step::kOn;
    while (step == Step::kOn) {
        const int64_t now = monotonic_us();
        if (fds.can < 0 && fds.reopen_can) {
            fds.can = fds.reopen_can();
        }
        out.clear();
        sim.on_time(now, out);
        write_frames(fds, out, log);

        fill_pollfds(fds, clients, pfds);
        flush_log(fds);
        timespec ts;
        const int ready = ppoll(pfds.data(), pfds.size(), wait_timeout(sim, fds, now, ts), nullptr);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            log(errno_text("ppoll failed"));
            step = Step::kFail;
        } else if (ready > 0) {
            step = serve_ready(sim, fds, pfds, clients, out, log);
        }
    }
    for (const Client& c : clients) {
        close_fd(c.fd, "control connection", log);
    }
    return step == Step::kFail ? 1 : 0;
}

}  // namespace ecu
