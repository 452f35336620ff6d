// sim_ecu: a simulated engine ECU on a SocketCAN interface, answering OBD-II requests from a
// scenario file.
//
//   sim_ecu --scenario <file.json> [--iface can0] [--control <unix socket path>]
//   sim_ecu --replay <log> [--iface can0] [--control <unix socket path>]
//
// With --replay the ECUs of a recorded session (a candump -L log, an ELM327 log with headers on,
// or a CAN logger's CSV export) answer every request the log holds as they did there, and the
// supported-PID requests from what they answered when the log does not hold them.
//
// SIGUSR1 makes it silent, SIGUSR2 brings it back; the control socket does the same with the
// lines "silent" and "answer". SIGINT and SIGTERM end it.
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "sim/base/line_log.h"
#include "sim/base/program_start.h"
#include "sim/ecu/ecu_runner.h"
#include "sim/ecu/ecu_sim.h"
#include "sim/ecu/replay.h"
#include "sim/ecu/scenario_file.h"

namespace {

struct Options {
    std::string scenario;
    std::string replay;
    std::string iface = "can0";
    std::string control;
};

bool parse_args(int argc, char** argv, Options& o) {
    const bool known = sim::parse_option_pairs(
        argc, argv, [&o](const std::string& name, const std::string& value) {
            if (name == "--scenario") {
                o.scenario = value;
            } else if (name == "--replay") {
                o.replay = value;
            } else if (name == "--iface") {
                o.iface = value;
            } else if (name == "--control") {
                o.control = value;
            } else {
                return false;
            }
            return true;
        });
    return known && o.scenario.empty() != o.replay.empty();
}

// The program's log on stdout, gathered in memory; set in main once the options are read.
sim::LineLog* g_log = nullptr;

// Lines logged before stay ahead of a report on stderr, which may share their file.
void flush_log() {
    if (g_log != nullptr) {
        g_log->flush();
    }
}

void perror_text(const std::string& what) {
    flush_log();
    std::fprintf(stderr, "sim_ecu: %s: %s\n", what.c_str(), std::strerror(errno));
}

void close_or_report(int fd, const std::string& what) {
    if (close(fd) != 0) {
        perror_text("close of " + what + " failed");
    }
}

int open_can(const std::string& iface, const std::vector<can_filter>& filters) {
    const int fd = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (fd < 0) {
        perror_text("CAN socket creation failed");
        return -1;
    }
    ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    if (iface.size() >= sizeof ifr.ifr_name) {
        flush_log();
        std::fprintf(stderr, "sim_ecu: interface name too long: %s\n", iface.c_str());
        close_or_report(fd, "CAN socket");
        return -1;
    }
    std::memcpy(ifr.ifr_name, iface.c_str(), iface.size() + 1);
    if (ioctl(fd, SIOCGIFINDEX, &ifr) < 0) {
        perror_text("CAN interface index of " + iface + " failed");
        close_or_report(fd, "CAN socket");
        return -1;
    }
    sockaddr_can addr;
    std::memset(&addr, 0, sizeof addr);
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifr.ifr_ifindex;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
        perror_text("CAN socket bind to " + iface + " failed");
        close_or_report(fd, "CAN socket");
        return -1;
    }
    if (setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FILTER, filters.data(),
                   static_cast<socklen_t>(filters.size() * sizeof(can_filter))) < 0) {
        perror_text("CAN filter setup failed");
        close_or_report(fd, "CAN socket");
        return -1;
    }
    return fd;
}

// Whether the interface exists and is up; asked quietly, since a downed interface is
// looked at several times a second until it is back.
bool interface_up(const std::string& iface) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::memcpy(ifr.ifr_name, iface.c_str(), std::min(iface.size(), sizeof ifr.ifr_name - 1));
    const bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP) != 0;
    close_or_report(fd, "interface query socket");
    return up;
}

// What the ECUs answer from: a scenario file, or a recording and the scenario drawn from it.
struct Source {
    std::optional<ecu::Scenario> scenario;
    std::optional<ecu::Recording> recording;
};

bool load_source(const Options& opt, Source& src) {
    std::string error;
    if (!opt.replay.empty()) {
        src.recording = ecu::load_recording(opt.replay, error);
        if (src.recording) {
            src.scenario = src.recording->scenario();
        }
    } else {
        src.scenario = ecu::load_scenario(opt.scenario, error);
    }
    if (!src.scenario) {
        std::fprintf(stderr, "sim_ecu: %s\n", error.c_str());
        return false;
    }
    return true;
}

// SIGPIPE ignored, and the other signals blocked and handed to a descriptor, so the loop
// handles them like any input. Returns the descriptor, or -1.
int open_signal_fd() {
    // A bus that goes away must show up as a failed write, not end the process.
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
        perror_text("ignoring SIGPIPE failed");
        return -1;
    }
    sigset_t mask;
    bool mask_ok = sigemptyset(&mask) == 0;
    for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) {
        mask_ok = mask_ok && sigaddset(&mask, s) == 0;
    }
    if (!mask_ok || sigprocmask(SIG_BLOCK, &mask, nullptr) != 0) {
        perror_text("sigprocmask failed");
        return -1;
    }
    const int fd = signalfd(-1, &mask, SFD_CLOEXEC);
    if (fd < 0) {
        perror_text("signalfd failed");
    }
    return fd;
}

// The CAN socket (and how to open it again) and the control socket; false with none left
// open but the signal descriptor.
bool open_sockets(const Options& opt, ecu::EcuSim& sim, const ecu::EcuSim::Log& log,
                  ecu::RunnerFds& fds) {
    fds.can = open_can(opt.iface, sim.filters());
    fds.reopen_can = [&opt, &sim]() {
        return interface_up(opt.iface) ? open_can(opt.iface, sim.filters()) : -1;
    };
    if (fds.can < 0) {
        return false;
    }
    if (!opt.control.empty()) {
        fds.control = ecu::open_control_socket(opt.control, log);
        if (fds.control < 0) {
            close_or_report(fds.can, "CAN socket");
            return false;
        }
    }
    return true;
}

void close_all(const Options& opt, const ecu::RunnerFds& fds) {
    if (fds.control >= 0) {
        close_or_report(fds.control, "control socket");
        if (unlink(opt.control.c_str()) != 0) {
            perror_text("cannot remove control socket " + opt.control);
        }
    }
    if (fds.can >= 0) {
        close_or_report(fds.can, "CAN socket");
    }
    close_or_report(fds.signal, "signalfd");
}

void log_start(const Options& opt, const Source& src, const ecu::EcuSim::Log& log) {
    const ecu::Scenario& scenario = *src.scenario;
    log("answering on " + opt.iface + " as " + std::to_string(scenario.ecus.size()) +
        (scenario.addressing == ecu::Addressing::k11Bit ? " 11-bit" : " 29-bit") + " ECU(s), " +
        (src.recording ? "replaying " + opt.replay : "scenario " + opt.scenario) +
        (opt.control.empty() ? "" : ", control socket " + opt.control));
    if (src.recording) {
        for (const std::string& note : src.recording->notes()) {
            log(note);
        }
    }
}

// "[     1.234] ": seconds right-aligned in six places, then milliseconds.
void append_time(std::string& out, int64_t t_us) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, t_us / 1000000);
    const size_t n = ec == std::errc() ? static_cast<size_t>(end - digits) : 0;
    const int ms = static_cast<int>((t_us / 1000) % 1000);
    out += '[';
    out.append(n < 6 ? 6 - n : 0, ' ');
    out.append(digits, n);
    out += '.';
    out += static_cast<char>('0' + ms / 100);
    out += static_cast<char>('0' + ms / 10 % 10);
    out += static_cast<char>('0' + ms % 10);
    out += "] ";
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (!sim::start_program("sim_ecu",
                            "--scenario <file.json> | --replay <log> [--iface <name>] "
                            "[--control <socket>]",
                            parse_args(argc, argv, opt))) {
        return 2;
    }
    Source src;
    if (!load_source(opt, src)) {
        return 2;
    }
    sim::LineLog out(STDOUT_FILENO, "sim_ecu");
    g_log = &out;
    const int64_t start = ecu::monotonic_us();
    ecu::EcuSim::Log log = [start, &out](const std::string& line) {
        append_time(out.line(), ecu::monotonic_us() - start);
        out.line() += line;
        out.end_line();
    };
    ecu::EcuSim sim = src.recording ? ecu::EcuSim(*src.recording, start, log)
                                    : ecu::EcuSim(*src.scenario, start, log);
    ecu::RunnerFds fds;
    fds.flush_log = flush_log;
    fds.signal = open_signal_fd();
    if (fds.signal < 0) {
        return 1;
    }
    if (!open_sockets(opt, sim, log, fds)) {
        close_or_report(fds.signal, "signalfd");
        return 1;
    }
    log_start(opt, src, log);
    const int rc = ecu::run_ecu(sim, fds, log);
    close_all(opt, fds);
    out.flush();
    g_log = nullptr;
    return rc;
}
