// candump log lines ("-L" format) for the bus log.
#pragma once

#include <linux/can.h>
#include <net/if.h>
#include <sys/time.h>

#include <string>

namespace vcan {

// "123#R", "18DAF110#0201", "7DF#1122334455667788_C"; the frame part only.
std::string candump_frame_text(const struct can_frame& frame);
void append_candump_frame_text(std::string& out, const struct can_frame& frame);

// "(1700000000.123456) can0 7DF#0201000000000000", without the newline; the
// interface name is right-aligned to name_width as candump does.
std::string candump_log_line(const struct timeval& tv, const char* ifname, int name_width,
                             const struct can_frame& frame);
// The same appended to `out`, which a caller logging many frames reuses.
void append_candump_log_line(std::string& out, const struct timeval& tv, const char* ifname,
                             int name_width, const struct can_frame& frame);

}  // namespace vcan
