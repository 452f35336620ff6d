// engine_driver: runs one diagnostic service of the daemon against whatever answers on
// can0 (the simulated ECU on the virtual bus in the end-to-end tests and the measurement
// script) and prints its outcome on lines starting with "RESULT ".
//
//   engine_driver scan <mode>
//   engine_driver info <mode>
//   engine_driver dtc <mode> [kind ...]          kinds default to STRDTC PNDDTC PRMDTC
//   engine_driver live <mode> <cycles> <name ...>
//   engine_driver transfer <mode> <request hex> <repeats>
//   engine_driver listen <seconds>               every frame the two link sockets receive
//
// mode is the addressing mode (1 = 11-bit, 2 = 29-bit). The services log as in the daemon.

#include <cjson/cJSON.h>
#include <linux/can.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/base/globals.h"
#include "app/base/pid_catalogue.h"
#include "app/link/can_link.h"
#include "app/link/transport.h"
#include "app/services/dtc_service.h"
#include "app/services/live_service.h"
#include "app/services/supported_pid.h"
#include "app/services/vehicle_info.h"
#include "publish_capture.h"

namespace {

using Clock = std::chrono::steady_clock;

// Clock is the steady clock, so a change of the wall time during a run cannot distort the figure.
// The result keeps its fraction of a millisecond.
double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Despite its name, fmt is printed as the tag through %s and is not used as a format string, so a
// percent sign in either argument is harmless. The flush hands each line over at once even when
// stdout is a pipe, where a waiting script would otherwise see "READY" late.
void result(const char* fmt, const std::string& text) {
    std::printf("RESULT %s %s\n", fmt, text.c_str());
    std::fflush(stdout);
}

void print_publishes() {
    for (const auto& p : captured_publishes()) {
        result("PUBLISH", std::to_string(p.topic_index) + " " + p.text);
    }
}

// Names beyond max are dropped silently and a name too long for its row is cut to kNameSize - 1
// characters. max must not exceed kMaxLiveSensors, the number of rows in the table.
void set_names(std::array<std::array<char, kNameSize>, kMaxLiveSensors>& table, int& count,
               std::size_t max, const std::vector<std::string>& names) {
    count = 0;
    for (const auto& n : names) {
        if (static_cast<std::size_t>(count) >= max) {
            break;
        }
        std::snprintf(table[static_cast<std::size_t>(count)].data(), kNameSize, "%s", n.c_str());
        ++count;
    }
}

// Prints every frame that passes each link socket's receive filter, as
// "RESULT FRAME <entry> <id>#<data>", until a frame with the single data byte 0xFF has
// reached both sockets or `seconds` pass without one; "RESULT READY" once it listens.
int run_listen(int seconds) {
    result("READY", "");
    std::array<bool, 2> done{};
    for (;;) {
        // select overwrites the set with the sockets that are ready, so it is built again on each
        // pass.
        fd_set readable;
        FD_ZERO(&readable);
        int top = -1;
        for (std::size_t i = 0; i < done.size(); ++i) {
            FD_SET(can_cfg[i].sock, &readable);
            top = std::max(top, can_cfg[i].sock);
        }
        // Linux select may write the remaining time back, so the timeout is also set anew. It
        // therefore bounds the silence since the last frame, not the length of the whole run.
        struct timeval tv {
            seconds, 0
        };
        const int n = select(top + 1, &readable, nullptr, nullptr, &tv);
        if (n < 0) {
            std::perror("engine_driver: select failed");
            return 1;
        }
        if (n == 0) {
            result("TIMEOUT", "");
            return 1;
        }
        for (std::size_t i = 0; i < done.size(); ++i) {
            if (!FD_ISSET(can_cfg[i].sock, &readable)) {
                continue;
            }
            struct can_frame f {};
            const ssize_t got = read(can_cfg[i].sock, &f, sizeof(f));
            // A raw CAN socket delivers one whole frame per read, so another size counts as an
            // error just like -1.
            if (got != static_cast<ssize_t>(sizeof(f))) {
                std::perror("engine_driver: CAN read failed");
                return 1;
            }
            char text[64];
            // The flag bits share can_id with the identifier and are masked off before printing: a
            // standard 0x7E8 gives "7E8#", an extended 0x18DAF110 gives "18DAF110#". len then
            // marks where the data digits go.
            int len = (f.can_id & CAN_EFF_FLAG) != 0
                          ? std::snprintf(text, sizeof(text), "%08X#",
                                          static_cast<unsigned>(f.can_id & CAN_EFF_MASK))
                          : std::snprintf(text, sizeof(text), "%03X#",
                                          static_cast<unsigned>(f.can_id & CAN_SFF_MASK));
            // A remote frame may state a length but carries no data, so "R" stands in place of the
            // bytes.
            if ((f.can_id & CAN_RTR_FLAG) != 0) {
                std::snprintf(text + len, sizeof(text) - static_cast<std::size_t>(len), "R");
            } else {
                for (int b = 0; b < std::min<int>(f.len, CAN_MAX_DLEN); ++b) {
                    len += std::snprintf(text + len, sizeof(text) - static_cast<std::size_t>(len),
                                         "%02X", f.data[b]);
                }
            }
            result("FRAME", std::to_string(i) + " " + text);
            // The end mark counts per socket, since each has its own receive filter. A socket that
            // is done stays in the set, and its further frames are still printed until the other
            // one has its mark.
            if (f.len == 1 && f.data[0] == 0xFF && (f.can_id & CAN_RTR_FLAG) == 0) {
                done[i] = true;
            }
        }
        if (done[0] && done[1]) {
            return 0;
        }
    }
}

// Prints one '1' or '0' per catalogue entry in index order, with any non-zero availability shown
// as '1'. The time is taken before the printing, so it covers the scan alone.
int run_scan(int mode) {
    const auto start = Clock::now();
    const int rc = get_supported_pid_list(mode);
    const double ms = ms_since(start);
    std::string avail;
    for (std::size_t i = 0; i < kPidCount; ++i) {
        avail += g_pid_availability[i] != 0 ? '1' : '0';
    }
    result("SCAN", std::to_string(rc) + " " + avail);
    result("ELAPSED_MS", std::to_string(ms));
    print_publishes();
    return rc == 1 ? 0 : 1;
}

// Entries already collected are printed even if the service reports failure; only the exit status
// depends on rc being 1.
int run_info(int mode) {
    const int rc = get_vehicle_info(mode);
    for (int i = 0; i < g_vehicle_info_count; ++i) {
        char type[8];
        std::snprintf(type, sizeof(type), "%02X",
                      g_vehicle_info[static_cast<std::size_t>(i)].info_type);
        result("INFO",
               std::string(type) + " " + g_vehicle_info[static_cast<std::size_t>(i)].text.data());
    }
    // The text belongs to this function. result() gets its own std::string copy, so the text can
    // be freed right after.
    char* json = build_vehicle_info_json(mode, 500000);
    result("VEHICLE", json != nullptr ? json : "none");
    cJSON_free(json);
    return rc == 1 ? 0 : 1;
}

// handle_dtc_command takes no arguments, so its input is laid out in the globals first: the kinds
// to read, then a single ECU entry with the given mode in place of a detected one.
int run_dtc(int mode, const std::vector<std::string>& kinds) {
    g_dtc_count = 0;
    for (const auto& k : kinds) {
        if (static_cast<std::size_t>(g_dtc_count) >= kMaxDtcKinds) {
            break;
        }
        std::snprintf(g_dtc_names[static_cast<std::size_t>(g_dtc_count)].data(), kNameSize, "%s",
                      k.c_str());
        ++g_dtc_count;
    }
    g_ecu_list[0].mode = mode;
    g_ecu_count = 1;
    const char* reply = handle_dtc_command();
    result("DTC", reply != nullptr ? reply : "none");
    return reply != nullptr ? 0 : 1;
}

// Cycles follow each other without a pause. The first one without a reply ends the run with status
// 1, after its time has been printed.
int run_live(int mode, int cycles, const std::vector<std::string>& names) {
    set_names(g_live_sensor_names, g_live_sensor_count, kMaxLiveSensors, names);
    get_pid_list(mode);
    for (int c = 0; c < cycles; ++c) {
        const auto start = Clock::now();
        const char* reply = handle_live_mode(0, mode);
        const double ms = ms_since(start);
        result("CYCLE_MS", std::to_string(ms));
        if (reply == nullptr) {
            result("LIVE", "none");
            return 1;
        }
        // A caller reads one result per line, so line breaks inside the reply become '|'.
        std::string flat(reply);
        for (char& ch : flat) {
            if (ch == '\n') {
                ch = '|';
            }
        }
        result("LIVE", flat);
        // The reply has been copied into flat by now, so clearing the shared buffer cannot touch
        // what was printed.
        json_output.fill('\0');
    }
    return 0;
}

// Takes two characters at a time: "0902" gives 0x09, 0x02. An odd last digit is dropped and a pair
// that is not hex gives 0. Separators are not skipped: "09 02" gives 0x09, 0x00.
std::vector<uint8_t> parse_hex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    }
    return out;
}

int run_transfer(int mode, const std::string& request_hex, int repeats) {
    // The request always has the full kObdRequestSize: bytes not given keep the padding value, and
    // a longer hex text is cut by the std::min below.
    std::vector<uint8_t> request(kObdRequestSize, static_cast<uint8_t>(g_can_padding));
    const auto given = parse_hex(request_hex);
    std::copy(given.begin(), given.begin() + std::min(given.size(), request.size()),
              request.begin());
    std::vector<uint8_t> out(kObdAnswerSize, 0);
    int failures = 0;
    for (int r = 0; r < repeats; ++r) {
        std::size_t len = 0;
        const auto start = Clock::now();
        const int rc =
            send_obd2_request(mode, request.data(), request.size(), out.data(), &len, kReqKindInfo);
        const double ms = ms_since(start);
        // A failed repeat does not stop the loop, so each repeat prints its line and the exit
        // status tells whether any failed.
        if (rc != 0) {
            ++failures;
        }
        // Checksum of the message so the caller can tell a lost or changed byte.
        unsigned long sum = 0;
        // The sum depends on byte order: 0x41, 0x0C gives 65 * 31 + 12 = 2027, the reverse 12 * 31
        // + 65 = 437. Leading zero bytes leave it at 0, but the length printed beside it tells
        // those apart.
        for (std::size_t i = 0; i < len; ++i) {
            sum = (sum * 31 + out[i]) % 1000000007UL;
        }
        result("TRANSFER", std::to_string(rc) + " " + std::to_string(len) + " " +
                               std::to_string(ms) + " " + std::to_string(sum));
    }
    return failures == 0 ? 0 : 1;
}

}  // namespace

// Exit status 0 means the service succeeded, 1 that it or the socket setup failed, and 2 that the
// command line was not understood.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: engine_driver scan|info|dtc|live|transfer <mode> ...\n");
        return 2;
    }
    const std::string cmd = argv[1];
    // For listen this argument holds the seconds, not an addressing mode.
    const int mode = std::atoi(argv[2]);
    std::vector<std::string> rest(argv + 3, argv + argc);
    if (init_can_socket() != 1) {
        result("ERROR", "init_can_socket failed");
        return 1;
    }
    int rc = 2;
    if (cmd == "scan") {
        rc = run_scan(mode);
    } else if (cmd == "info") {
        rc = run_info(mode);
    } else if (cmd == "dtc") {
        rc = run_dtc(mode,
                     rest.empty() ? std::vector<std::string>{"STRDTC", "PNDDTC", "PRMDTC"} : rest);
    } else if (cmd == "live" && rest.size() >= 2) {
        rc = run_live(mode, std::atoi(rest[0].c_str()), {rest.begin() + 1, rest.end()});
    } else if (cmd == "listen") {
        // Zero, a negative number or a text that is not a number falls back to 20 seconds.
        rc = run_listen(mode > 0 ? mode : 20);
    } else if (cmd == "transfer" && rest.size() == 2) {
        rc = run_transfer(mode, rest[0], std::atoi(rest[1].c_str()));
    } else {
        // Also reached when live has no sensor name or transfer does not have exactly two
        // arguments; rc is then still 2.
        std::fprintf(stderr, "engine_driver: unknown command %s\n", cmd.c_str());
    }
    // The sockets stay open to the end of the process, as in the daemon.
    return rc;
}
