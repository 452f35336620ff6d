#include "app/link/can_link.h"

#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/base/globals.h"
#include "app/base/log_limit.h"

namespace {

constexpr const char* kCanIfName = "can0";
constexpr std::size_t kCmdBufSize = 128;
// iproute2's ip by its full path, run without sudo: the daemon holds CAP_NET_ADMIN itself
// (the unit grants it as an ambient capability, which the shell and ip inherit), so it
// needs neither root nor a setuid helper, which no-new-privileges would stop anyway.
constexpr const char* kIpLinkDown = "/sbin/ip link set %s down";
constexpr const char* kIpLinkBitrate = "/sbin/ip link set %s up type can bitrate %" PRId64;
constexpr const char* kIpLinkUp = "/sbin/ip link set %s up";

// Runs one shell command; a failing command is logged but does not stop the set-up,
// since the interface may already be configured (the sockets then tell).
void run_link_command(const char* cmd) {
    int status = std::system(cmd);
    if (status == -1) {
        std::fprintf(stderr, "OBD2 WARN: could not run \"%s\": %s\n", cmd, std::strerror(errno));
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::printf("OBD2 WARN: \"%s\" failed (status %d)\n", cmd,
                    WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
}

void report(const char* what) {
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
}

// The set-up steps fail the same way at every retry while can0 is missing or down: each
// step's failure is logged once, then summarised, and its end logged once the sockets open.
RepeatLog g_socket_create_log{"OBD2_INFO : CAN socket creation failed"};
RepeatLog g_ifindex_log{"OBD2_INFO : CAN interface index failed"};
RepeatLog g_bind_log{"OBD2_INFO : CAN socket bind failed"};
RepeatLog g_filter_log{"OBD2_INFO : CAN filter setup failed"};
RepeatLog g_err_filter_log{"OBD2_INFO : CAN error filter setup failed"};

void report_step(RepeatLog& log, const char* what) {
    const char* reason = std::strerror(errno);
    log_repeat(log, stderr, "%s: %s\n", what, reason);
}

void end_step_reports() {
    for (RepeatLog* log :
         {&g_socket_create_log, &g_ifindex_log, &g_bind_log, &g_filter_log, &g_err_filter_log}) {
        log_repeat_end(*log);
    }
}

void close_fd(int& fd) {
    if (fd >= 0) {
        if (close(fd) != 0) {
            report("CAN socket close failed");
        }
        fd = -1;
    }
}

// Binds and filters one socket of the link entry; closes it on a failed step.
bool setup_socket(CanLinkEntry& entry) {
    if (entry.sock < 0) {
        report_step(g_socket_create_log, "CAN socket creation failed");
        return false;
    }
    struct ifreq ifr {};
    std::strncpy(ifr.ifr_name, kCanIfName, IFNAMSIZ - 1);
    if (ioctl(entry.sock, SIOCGIFINDEX, &ifr) < 0) {
        report_step(g_ifindex_log, "CAN interface index failed");
        close_fd(entry.sock);
        return false;
    }
    struct sockaddr_can addr {};
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifr.ifr_ifindex;
    if (bind(entry.sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) < 0) {
        report_step(g_bind_log, "CAN socket bind failed");
        close_fd(entry.sock);
        return false;
    }
    struct can_filter filter {};
    filter.can_id = entry.accept_id;
    filter.can_mask = entry.mask;
    // A standard identifier's filter compares the frame-format flags too: without them a
    // 29-bit frame whose low 11 bits fall in 0x7E8..0x7EF (0x18DAF7E8) or a remote frame
    // would pass as an 11-bit answer.
    if ((entry.accept_id & ~CAN_SFF_MASK) == 0) {
        filter.can_mask |= CAN_EFF_FLAG | CAN_RTR_FLAG;
    }
    if (setsockopt(entry.sock, SOL_CAN_RAW, CAN_RAW_FILTER, &filter, sizeof(filter)) < 0) {
        report_step(g_filter_log, "CAN filter setup failed");
        close_fd(entry.sock);
        return false;
    }
    can_err_mask_t err_mask = CAN_ERR_TX_TIMEOUT;
    if (setsockopt(entry.sock, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &err_mask, sizeof(err_mask)) < 0) {
        report_step(g_err_filter_log, "CAN error filter setup failed");
        return false;
    }
    return true;
}

}  // namespace

int can_setup(const char* ifname, int64_t bitrate) {
    char cmd[kCmdBufSize];
    int n = std::snprintf(cmd, sizeof(cmd), kIpLinkDown, ifname);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof(cmd)) {
        run_link_command(cmd);
    }
    n = std::snprintf(cmd, sizeof(cmd), kIpLinkBitrate, ifname, bitrate);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof(cmd)) {
        run_link_command(cmd);
    }
    n = std::snprintf(cmd, sizeof(cmd), kIpLinkUp, ifname);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof(cmd)) {
        run_link_command(cmd);
    }
    return 1;
}

void close_can_sockets() {
    for (auto& entry : can_cfg) {
        close_fd(entry.sock);
    }
}

int init_can_socket() {
    close_can_sockets();
    for (auto& entry : can_cfg) {
        entry.sock = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    }
    bool ok = true;
    for (auto& entry : can_cfg) {
        if (!setup_socket(entry)) {
            ok = false;
        }
    }
    if (!ok) {
        close_can_sockets();
        return 0;
    }
    end_step_reports();
    return 1;
}
