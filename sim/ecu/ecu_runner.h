// The event loop of the simulated ECU on one descriptor that carries struct can_frame
// records: a raw CAN socket, or one end of an AF_UNIX SOCK_SEQPACKET socketpair in tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sim/ecu/ecu_sim.h"

namespace ecu {

// Microseconds of the monotonic clock; the time base of EcuSim in the running program.
int64_t monotonic_us();

struct RunnerFds {
    int can = -1;      // frames in and out
    int control = -1;  // listening control socket (open_control_socket), or -1
    int signal = -1;   // signalfd with SIGINT, SIGTERM, SIGUSR1, SIGUSR2, or -1
    int stop = -1;     // the loop ends when this becomes readable, or -1
    // Opens the CAN socket again once its interface is up; returns it, or -1 while the
    // interface is down or absent. Without it a downed interface ends the loop.
    std::function<int()> reopen_can;
    // Writes the log lines gathered so far; called before frames go out and before each
    // wait, so every line is out by the time its frames are or the loop idles. Optional.
    std::function<void()> flush_log;
};

// Runs until a stop request (stop fd, SIGINT, SIGTERM, end of the frame stream). Returns 0
// then, 1 when waiting or reading fails. When the interface goes down (ENETDOWN) and
// reopen_can is set, the socket is closed with one log line and opened again once the
// interface is back; fds.can holds the socket in use (or -1) when the loop ends.
int run_ecu(EcuSim& sim, RunnerFds& fds, const EcuSim::Log& log);

// A listening Unix stream socket at `path` (a stale socket there is replaced). Each line a
// client sends is one command: "silent", "answer", "status"; each gets one line back.
// Returns -1 on failure, logged.
int open_control_socket(const std::string& path, const EcuSim::Log& log);

// Closes a descriptor; a failure is logged with `what`.
void close_fd(int fd, const std::string& what, const EcuSim::Log& log);

// Writes one frame, waiting a little while the interface's queue is full. Returns false
// (logged) when the frame could not be written.
bool write_frame(int fd, const can_frame& f, const EcuSim::Log& log);

}  // namespace ecu
