// The ECU's event loop on a socketpair (AF_UNIX, SOCK_SEQPACKET, struct can_frame records),
// with the test playing the tester on the other end, in real time.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frames.h"
#include "sim/ecu/ecu_runner.h"

namespace {

using ecu_test::frame_of;
using ecu_test::text_of;

// How long a frame, a reply or a log line that must come may take on a busy machine.
constexpr int kArriveMs = 20000;
// How long a check that nothing comes looks: it cannot fail when nothing is wrong, so it may
// be short.
constexpr int kQuietMs = 300;

class Bench {
public:
    explicit Bench(const std::string& json, bool with_control = false) {
        if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, bus_) != 0 || pipe(stop_) != 0) {
            ADD_FAILURE() << "socketpair/pipe failed";
            return;
        }
        if (with_control) {
            char tmpl[] = "/tmp/sim_ecu_test_XXXXXX";
            if (mkdtemp(tmpl) == nullptr) {
                ADD_FAILURE() << "mkdtemp failed";
                return;
            }
            dir_ = tmpl;
            control_path_ = dir_ + "/control";
        }
        sim_ = std::make_unique<ecu::EcuSim>(ecu_test::scenario_of(json), ecu::monotonic_us(),
                                             [this](const std::string& s) { log(s); });
        ecu::RunnerFds fds;
        fds.can = bus_[1];
        fds.stop = stop_[0];
        if (with_control) {
            fds.control =
                ecu::open_control_socket(control_path_, [this](const std::string& s) { log(s); });
            EXPECT_GE(fds.control, 0);
            control_fd_ = fds.control;
        }
        thread_ = std::thread([this, fds]() mutable {
            rc_ = ecu::run_ecu(*sim_, fds, [this](const std::string& s) { log(s); });
        });
    }

    ~Bench() {
        if (thread_.joinable()) {
            const char x = 'x';
            EXPECT_EQ(write(stop_[1], &x, 1), 1);
            thread_.join();
            EXPECT_EQ(rc_, 0);
        }
        for (int fd : {bus_[0], bus_[1], stop_[0], stop_[1], control_fd_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        if (!dir_.empty()) {
            std::filesystem::remove_all(dir_);
        }
    }

    void send(const std::string& frame) {
        const can_frame f = frame_of(frame);
        ASSERT_EQ(write(bus_[0], &f, sizeof f), static_cast<ssize_t>(sizeof f));
    }

    // The next frame from the ECU, or "" when none comes within `timeout_ms` (kQuietMs
    // where the test checks that none comes).
    std::string next(int timeout_ms = kArriveMs) {
        pollfd p{bus_[0], POLLIN, 0};
        const int r = poll(&p, 1, timeout_ms);
        EXPECT_GE(r, 0) << "poll: " << std::strerror(errno);
        if (r <= 0) {
            return "";
        }
        can_frame f;
        const ssize_t n = read(bus_[0], &f, sizeof f);
        EXPECT_EQ(n, static_cast<ssize_t>(sizeof f));
        return text_of(f);
    }

    bool logged(const std::string& needle) {
        std::lock_guard<std::mutex> lock(mu_);
        return logged_locked(needle);
    }

    // Waits, woken by each log line, up to `timeout_ms` until a line contains one of
    // `needles`.
    bool wait_logged(const std::vector<std::string>& needles, int timeout_ms = kArriveMs) {
        std::unique_lock<std::mutex> lock(mu_);
        return logged_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
            for (const std::string& n : needles) {
                if (logged_locked(n)) {
                    return true;
                }
            }
            return false;
        });
    }

    // One command line over a fresh connection to the control socket; returns the reply.
    std::string control(const std::string& line) {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        EXPECT_GE(fd, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", control_path_.c_str());
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd);
            return "connect failed";
        }
        const std::string msg = line + "\n";
        EXPECT_EQ(send_all(fd, msg), true);
        std::string reply;
        char buf[128];
        pollfd p{fd, POLLIN, 0};
        while (reply.find('\n') == std::string::npos && poll(&p, 1, kArriveMs) > 0) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                break;
            }
            reply.append(buf, static_cast<size_t>(n));
        }
        close(fd);
        return reply;
    }

private:
    static bool send_all(int fd, const std::string& s) {
        return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
    }
    bool logged_locked(const std::string& needle) const {
        for (const std::string& l : logs_) {
            if (l.find(needle) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    void log(const std::string& s) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            logs_.push_back(s);
        }
        logged_cv_.notify_all();
    }

    int bus_[2] = {-1, -1};
    int stop_[2] = {-1, -1};
    int control_fd_ = -1;
    std::string dir_;
    std::string control_path_;
    std::unique_ptr<ecu::EcuSim> sim_;
    std::thread thread_;
    int rc_ = -1;
    std::mutex mu_;
    std::condition_variable logged_cv_;
    std::vector<std::string> logs_;
};

const char* const kVin = R"({"fill": "0xAA", "ecus": [{"vin": "MA1TEST0000000001",
                           "pids": {"0C": "0B B8"}}]})";

TEST(Socket, TwentyByteAnswer) {
    Bench b(kVin);
    b.send("7DF: 02 09 02 55 55 55 55 55");
    EXPECT_EQ(b.next(), "7E8: 10 14 49 02 01 4D 41 31");
    b.send("7E0: 30 00 00 55 55 55 55 55");
    EXPECT_EQ(b.next(), "7E8: 21 54 45 53 54 30 30 30");
    EXPECT_EQ(b.next(), "7E8: 22 30 30 30 30 30 30 31");
    EXPECT_EQ(b.next(kQuietMs), "");
    // Frames are logged before they are written.
    EXPECT_TRUE(b.logged("request 09 02 (functional) -> 49 02 01 4D 41 31"));
    EXPECT_TRUE(b.logged("tx 7E8 [8] 22 30 30 30 30 30 30 31"));
}

// 0x49 0x0B and 4093 data bytes: the longest message ISO 15765-2 can carry.
// Answers sent after a delay come out of the clock side of the loop; each goes out once.
TEST(Socket, DelayedAnswersAreSentOnce) {
    Bench b(R"({"ecus": [{"answer_delay_ms": 20, "pids": {"05": "7B", "0C": "0B B8"}}]})");
    b.send("7DF: 02 01 0C 55 55 55 55 55");
    EXPECT_EQ(b.next(), "7E8: 04 41 0C 0B B8 55 55 55");
    b.send("7DF: 02 01 05 55 55 55 55 55");
    EXPECT_EQ(b.next(), "7E8: 03 41 05 7B 55 55 55 55");
    b.send("7DF: 02 01 05 55 55 55 55 55");
    EXPECT_EQ(b.next(), "7E8: 03 41 05 7B 55 55 55 55");
    EXPECT_EQ(b.next(kQuietMs), "");
}

TEST(Socket, LongestAnswerWithSequenceWrap) {
    std::string hex;
    std::vector<uint8_t> expect = {0x49, 0x0B};
    for (int i = 0; i < 4093; ++i) {
        const uint8_t v = static_cast<uint8_t>(i * 7 + 3);
        char buf[4];
        std::snprintf(buf, sizeof buf, "%02X", v);
        hex += buf;
        expect.push_back(v);
    }
    Bench b(R"({"fill": "0xAA", "ecus": [{"infotypes": {"0B": ")" + hex + R"("}}]})");
    b.send("7DF: 02 09 0B 55 55 55 55 55");
    const can_frame ff = frame_of(b.next());
    ASSERT_EQ(ff.data[0], 0x1F);
    ASSERT_EQ(ff.data[1], 0xFF);
    std::vector<uint8_t> got(ff.data + 2, ff.data + 8);
    b.send("7E0: 30 00 00 55 55 55 55 55");
    int frames = 0;
    std::string last;
    while (got.size() < expect.size()) {
        last = b.next();
        ASSERT_FALSE(last.empty()) << "after " << frames << " consecutive frames";
        const can_frame cf = frame_of(last);
        ++frames;
        // Sequence numbers 21..2F, then 20, 21, ... again.
        ASSERT_EQ(cf.data[0], 0x20 | (frames & 0x0F)) << "consecutive frame " << frames;
        const size_t n = std::min<size_t>(7, expect.size() - got.size());
        got.insert(got.end(), cf.data + 1, cf.data + 1 + n);
    }
    EXPECT_EQ(frames, 585);
    EXPECT_EQ(got, expect);
    // The last frame carries one byte and the fill.
    EXPECT_EQ(last.substr(last.size() - 17), "AA AA AA AA AA AA");
    EXPECT_EQ(b.next(kQuietMs), "");
}

TEST(Socket, SequenceWrapsAfter2F) {
    // 0x49 0x0B and 120 bytes: 6 in the first frame, then 17 consecutive frames.
    std::string hex;
    for (int i = 0; i < 120; ++i) {
        hex += "5A";
    }
    Bench b(R"({"ecus": [{"infotypes": {"0B": ")" + hex + R"("}}]})");
    b.send("7DF: 02 09 0B");
    EXPECT_EQ(b.next().substr(0, 10), "7E8: 10 7A");
    b.send("7E0: 30 00 00");
    std::vector<std::string> pci;
    for (int i = 0; i < 17; ++i) {
        pci.push_back(b.next().substr(5, 2));
    }
    const std::vector<std::string> expect = {"21", "22", "23", "24", "25", "26", "27", "28", "29",
                                             "2A", "2B", "2C", "2D", "2E", "2F", "20", "21"};
    EXPECT_EQ(pci, expect);
}

TEST(Socket, BlockSizeAndStminInRealTime) {
    Bench b(kVin);
    b.send("7DF: 02 09 02 55 55 55 55 55");
    EXPECT_EQ(b.next(), "7E8: 10 14 49 02 01 4D 41 31");
    // Block size 1: after each consecutive frame the ECU waits for the next flow control.
    b.send("7E0: 30 01 00 55 55 55 55 55");
    EXPECT_EQ(b.next(), "7E8: 21 54 45 53 54 30 30 30");
    EXPECT_EQ(b.next(kQuietMs), "");
    b.send("7E0: 30 01 00 55 55 55 55 55");
    EXPECT_EQ(b.next(), "7E8: 22 30 30 30 30 30 30 31");

    // STmin 40 ms over three frames: the last comes at least 80 ms after the flow control.
    b.send("7DF: 02 09 02 55 55 55 55 55");
    EXPECT_EQ(b.next(), "7E8: 10 14 49 02 01 4D 41 31");
    const auto t1 = std::chrono::steady_clock::now();
    b.send("7E0: 30 00 28 55 55 55 55 55");
    EXPECT_EQ(b.next(), "7E8: 21 54 45 53 54 30 30 30");
    EXPECT_EQ(b.next(), "7E8: 22 30 30 30 30 30 30 31");
    EXPECT_GE(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(40));
}

TEST(Socket, FlowControlThatNeverComes) {
    Bench b(R"({"fc_timeout_ms": 200, "ecus": [{"vin": "MA1TEST0000000001",
               "pids": {"0C": "0B B8"}}]})");
    b.send("7DF: 02 09 02 55 55 55 55 55");
    EXPECT_EQ(b.next(), "7E8: 10 14 49 02 01 4D 41 31");
    EXPECT_TRUE(b.wait_logged({"given up after 6: no flow control within 200 ms"}));
    EXPECT_EQ(b.next(kQuietMs), "") << "a consecutive frame without a flow control";
    // A late flow control starts nothing; the ECU serves the next request.
    b.send("7E0: 30 00 00 55 55 55 55 55");
    EXPECT_EQ(b.next(kQuietMs), "");
    b.send("7DF: 02 01 0C 55 55 55 55 55");
    EXPECT_EQ(b.next(), "7E8: 04 41 0C 0B B8 55 55 55");
}

TEST(Socket, ControlSocketSilencesAndBringsBack) {
    Bench b(kVin, true);
    EXPECT_EQ(b.control("status"), "ok answering requests=0\n");
    b.send("7DF: 02 01 0C 55 55 55 55 55");
    EXPECT_EQ(b.next(), "7E8: 04 41 0C 0B B8 AA AA AA");
    EXPECT_EQ(b.control("silent"), "ok silent\n");
    b.send("7DF: 02 01 0C 55 55 55 55 55");
    EXPECT_TRUE(b.wait_logged({"(silent, ignored)"}));
    EXPECT_EQ(b.next(kQuietMs), "");
    EXPECT_EQ(b.control("status"), "ok silent requests=1\n");
    EXPECT_EQ(b.control("answer"), "ok answering\n");
    b.send("7DF: 02 01 0C 55 55 55 55 55");
    EXPECT_EQ(b.next(), "7E8: 04 41 0C 0B B8 AA AA AA");
    EXPECT_EQ(b.control("reboot"), "error unknown command\n");
}

// The loop wakes for the schedule by itself, with no traffic on the bus.
TEST(Socket, ScheduleRunsWithoutTraffic) {
    Bench b(R"({"schedule": [{"at_ms": 100, "silent": true}, {"at_ms": 1500, "silent": false}],
               "ecus": [{"pids": {"0C": "0B B8"}}]})");
    EXPECT_TRUE(b.wait_logged({"silent (schedule at 100 ms)"}));
    b.send("7DF: 02 01 0C 55 55 55 55 55");
    // The silent ECU ignores the request, unless a loaded machine let the silent spell end
    // before the request was read: then the ECU logs so before it answers.
    ASSERT_TRUE(b.wait_logged({"(silent, ignored)", "answering again"}));
    if (b.logged("(silent, ignored)")) {
        EXPECT_EQ(b.next(kQuietMs), "") << "an ignored request answered";
    } else {
        EXPECT_EQ(b.next(), "7E8: 04 41 0C 0B B8 55 55 55");
    }
    EXPECT_TRUE(b.wait_logged({"answering again (schedule at 1500 ms)"}));
    b.send("7DF: 02 01 0C 55 55 55 55 55");
    EXPECT_EQ(b.next(), "7E8: 04 41 0C 0B B8 55 55 55");
}

TEST(Socket, ControlSocketReplacesOnlyAStaleSocket) {
    char tmpl[] = "/tmp/sim_ecu_ctl_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    std::vector<std::string> logs;
    auto log = [&logs](const std::string& s) { logs.push_back(s); };

    const std::string file = dir + "/file";
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("keep me\n", f);
    ASSERT_EQ(std::fclose(f), 0);
    EXPECT_EQ(ecu::open_control_socket(file, log), -1);
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
    ASSERT_FALSE(logs.empty());
    EXPECT_NE(logs.back().find("exists and is not a socket"), std::string::npos);

    const std::string sock = dir + "/ctl";
    const int first = ecu::open_control_socket(sock, log);
    ASSERT_GE(first, 0);
    close(first);  // leaves the socket file behind, as a crashed run would
    const int second = ecu::open_control_socket(sock, log);
    EXPECT_GE(second, 0);
    if (second >= 0) {
        close(second);
    }
    EXPECT_EQ(ecu::open_control_socket(std::string(200, 'x'), log), -1);
    std::filesystem::remove_all(dir);
}

TEST(Socket, EndOfTheFrameStreamEndsTheLoop) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    ecu::EcuSim sim(ecu_test::scenario_of(kVin), ecu::monotonic_us(), [](const std::string&) {});
    ecu::RunnerFds fds;
    fds.can = sv[1];
    int rc = -1;
    std::thread t([&] { rc = ecu::run_ecu(sim, fds, [](const std::string&) {}); });
    close(sv[0]);
    t.join();
    EXPECT_EQ(rc, 0);
    close(sv[1]);
}

}  // namespace
