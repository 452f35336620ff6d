// Raw CAN sockets of this very process on a vcan_bus of its own: the test runs
// with LD_PRELOAD=libvcan_preload.so and gets the bus program as argv[1].
// It uses the sockets the way the daemon does: select() with a timeout, then
// read() of struct can_frame records, on more than one socket.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::string g_bus_program;

// How long a frame that must come, the bus's start and its exit may take on a busy machine.
constexpr int kArriveMs = 20000;
// How long a check that nothing (more) arrives looks: it cannot fail when nothing is wrong,
// so it may be short.
constexpr int kQuietMs = 200;

void sleep_ms(int ms) {
    const struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Waits until fd is readable (a pidfd is once its process has ended), up to timeout_ms.
// 1 readable, 0 timed out, -1 poll failed.
int WaitReadable(int fd, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        struct pollfd p = {fd, POLLIN, 0};
        const int rc = poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        if (rc < 0) {
            ADD_FAILURE() << "poll: " << strerror(errno);
            return -1;
        }
        return rc;
    }
}

class VcanBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = getenv("TMPDIR");
        std::string dir_template =
            std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/vcan-test-XXXXXX";
        std::vector<char> buf(dir_template.begin(), dir_template.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr) << "mkdtemp: " << strerror(errno);
        dir_ = buf.data();
        path_ = dir_ + "/bus";
        StartBus("can0,can1");
    }

    void TearDown() override {
        for (int fd : fds_) {
            close(fd);
        }
        StopBus();
        rmdir(dir_.c_str());
    }

    void StartBus(const char* interfaces) {
        // The bus runs without the preload.
        std::vector<std::string> env_store;
        for (char** e = environ; *e != nullptr; ++e) {
            if (strncmp(*e, "LD_PRELOAD=", 11) != 0 && strncmp(*e, "VCAN_SOCKET=", 12) != 0) {
                env_store.emplace_back(*e);
            }
        }
        std::vector<char*> envp;
        for (auto& s : env_store) {
            envp.push_back(s.data());
        }
        envp.push_back(nullptr);
        std::string prog = g_bus_program;
        std::string opt_socket = "--socket", opt_if = "--interfaces", ifs = interfaces;
        char* argv[] = {prog.data(),   opt_socket.data(), path_.data(),
                        opt_if.data(), ifs.data(),        nullptr};
        // The bus renames its socket into the directory once it listens: watched from
        // before the start, so the rename cannot be missed.
        const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ASSERT_GE(watch, 0) << "inotify_init1: " << strerror(errno);
        ASSERT_GE(inotify_add_watch(watch, dir_.c_str(), IN_CREATE | IN_MOVED_TO), 0)
            << "inotify_add_watch " << dir_ << ": " << strerror(errno);
        const int spawned =
            posix_spawn(&bus_pid_, prog.c_str(), nullptr, nullptr, argv, envp.data());
        if (spawned != 0) {
            close(watch);
            FAIL() << "posix_spawn " << prog << ": " << strerror(spawned);
        }
        // Through syscall(): this C library's <sys/pidfd.h> cannot be used from C++.
        bus_exit_ = static_cast<int>(syscall(SYS_pidfd_open, bus_pid_, 0));
        if (bus_exit_ < 0) {
            close(watch);
            FAIL() << "pidfd_open: " << strerror(errno);
        }
        const std::string up = WaitForSocket(watch);
        close(watch);
        ASSERT_EQ(up, "") << up;
        ASSERT_EQ(setenv("VCAN_SOCKET", path_.c_str(), 1), 0) << "setenv: " << strerror(errno);
    }

    // Waits, woken by the directory's events and the bus's exit, until the socket is there.
    // "" once it is, otherwise what went wrong.
    std::string WaitForSocket(int watch) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kArriveMs);
        for (;;) {
            struct stat st;
            if (stat(path_.c_str(), &st) == 0) {
                return "";
            }
            if (errno != ENOENT) {
                return "stat " + path_ + ": " + strerror(errno);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return "bus socket did not appear within " + std::to_string(kArriveMs) + " ms";
            }
            struct pollfd p[2] = {{watch, POLLIN, 0}, {bus_exit_, POLLIN, 0}};
            const int rc = poll(p, 2, static_cast<int>(left.count()));
            if (rc < 0 && errno != EINTR) {
                return std::string("poll: ") + strerror(errno);
            }
            if (rc > 0 && (p[1].revents & POLLIN) != 0) {
                return "vcan_bus ended before its socket appeared";
            }
            if (rc > 0 && (p[0].revents & POLLIN) != 0) {
                alignas(struct inotify_event) char events[4096];
                if (read(watch, events, sizeof events) < 0 && errno != EAGAIN) {
                    return std::string("read of inotify events: ") + strerror(errno);
                }
            }
        }
    }

    // SIGTERM, then SIGKILL if the bus has not ended within kArriveMs.
    void StopBus() {
        if (bus_pid_ <= 0) {
            return;
        }
        EXPECT_EQ(kill(bus_pid_, SIGTERM), 0) << "kill " << bus_pid_ << ": " << strerror(errno);
        // Without a pidfd (its failure is reported) the bus is not waited for.
        const int ended = bus_exit_ >= 0 ? WaitReadable(bus_exit_, kArriveMs) : 0;
        if (ended != 1) {
            EXPECT_LT(bus_exit_, 0)
                << "vcan_bus did not end on SIGTERM within " << kArriveMs << " ms";
            EXPECT_EQ(kill(bus_pid_, SIGKILL), 0) << "kill: " << strerror(errno);
        }
        int status = 0;
        EXPECT_EQ(waitpid(bus_pid_, &status, 0), bus_pid_) << "waitpid: " << strerror(errno);
        bus_pid_ = -1;
        if (bus_exit_ >= 0) {
            close(bus_exit_);
            bus_exit_ = -1;
        }
    }

    int Index(const char* name) {
        const int idx = static_cast<int>(if_nametoindex(name));
        EXPECT_NE(idx, 0) << name;
        return idx;
    }

    int Open(const char* ifname, int type_flags = 0) {
        const int fd = socket(PF_CAN, SOCK_RAW | type_flags, CAN_RAW);
        EXPECT_GE(fd, 0) << "socket: " << strerror(errno);
        if (fd < 0) {
            return -1;
        }
        fds_.push_back(fd);
        if (ifname != nullptr) {
            struct sockaddr_can addr {};
            addr.can_family = AF_CAN;
            addr.can_ifindex = *ifname ? Index(ifname) : 0;
            EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0)
                << "bind " << ifname << ": " << strerror(errno);
        }
        return fd;
    }

    void Forget(int fd) { std::erase(fds_, fd); }

    static struct can_frame Frame(canid_t id, uint32_t seq = 0) {
        struct can_frame f {};
        f.can_id = id;
        f.len = 4;
        memcpy(f.data, &seq, sizeof seq);
        return f;
    }

    static void Write(int fd, const struct can_frame& f) {
        ASSERT_EQ(write(fd, &f, sizeof f), static_cast<ssize_t>(CAN_MTU)) << strerror(errno);
    }

    // select() on the sockets, read() whichever is ready; the frames per socket
    // until `count` frames in all arrived or no frame came for `timeout_ms`: kArriveMs
    // when the frames must come, kQuietMs when the call checks that nothing (more) comes.
    static std::vector<std::vector<struct can_frame>> Collect(const std::vector<int>& fds,
                                                              size_t count, int timeout_ms) {
        std::vector<std::vector<struct can_frame>> got(fds.size());
        size_t total = 0;
        while (total < count) {
            fd_set set;
            FD_ZERO(&set);
            int maxfd = -1;
            for (int fd : fds) {
                FD_SET(fd, &set);
                maxfd = fd > maxfd ? fd : maxfd;
            }
            struct timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
            const int rc = select(maxfd + 1, &set, nullptr, nullptr, &tv);
            if (rc < 0 && errno == EINTR) {
                continue;
            }
            EXPECT_GE(rc, 0) << "select: " << strerror(errno);
            if (rc <= 0) {
                break;
            }
            for (size_t i = 0; i < fds.size(); ++i) {
                if (!FD_ISSET(fds[i], &set)) {
                    continue;
                }
                struct can_frame f;
                const ssize_t n = read(fds[i], &f, sizeof f);
                EXPECT_EQ(n, static_cast<ssize_t>(CAN_MTU)) << "read: " << strerror(errno);
                if (n == CAN_MTU) {
                    got[i].push_back(f);
                    ++total;
                }
            }
        }
        return got;
    }

    std::string dir_;
    std::string path_;
    pid_t bus_pid_ = -1;
    int bus_exit_ = -1;  // pidfd of the bus: readable once it has ended
    std::vector<int> fds_;
};

std::vector<canid_t> Ids(const std::vector<struct can_frame>& frames) {
    std::vector<canid_t> ids;
    for (const auto& f : frames) {
        ids.push_back(f.can_id);
    }
    return ids;
}

uint32_t Seq(const struct can_frame& f) {
    uint32_t seq;
    memcpy(&seq, f.data, sizeof seq);
    return seq;
}

constexpr int64_t kNsPerSec = 1000000000;

int64_t RealNs() {
    struct timespec ts {};
    EXPECT_EQ(clock_gettime(CLOCK_REALTIME, &ts), 0) << strerror(errno);
    return ts.tv_sec * kNsPerSec + ts.tv_nsec;
}

// The requests that report a socket's last frame time, with the record each
// fills and the unit of its fraction.
struct StampRequest {
    const char* name;
    unsigned long request;
    int64_t unit_ns;
};
const StampRequest kStampRequests[] = {
    {"SIOCGSTAMP", SIOCGSTAMP, 1000},         {"SIOCGSTAMPNS", SIOCGSTAMPNS, 1},
    {"SIOCGSTAMP_OLD", SIOCGSTAMP_OLD, 1000}, {"SIOCGSTAMPNS_OLD", SIOCGSTAMPNS_OLD, 1},
    {"SIOCGSTAMP_NEW", SIOCGSTAMP_NEW, 1000}, {"SIOCGSTAMPNS_NEW", SIOCGSTAMPNS_NEW, 1},
};

// What the request reports on fd, in ns; -1 with errno set when it fails.
int64_t StampNs(int fd, const StampRequest& r) {
    if (r.request == SIOCGSTAMP_NEW || r.request == SIOCGSTAMPNS_NEW) {
        long long v[2] = {-1, -1};
        return ioctl(fd, r.request, v) == 0 ? v[0] * kNsPerSec + v[1] * r.unit_ns : -1;
    }
    // The _OLD records are the C library's own on this platform.
    if (r.unit_ns == 1000) {
        struct timeval tv = {-1, -1};
        return ioctl(fd, r.request, &tv) == 0 ? tv.tv_sec * kNsPerSec + tv.tv_usec * 1000 : -1;
    }
    struct timespec ts = {-1, -1};
    return ioctl(fd, r.request, &ts) == 0 ? ts.tv_sec * kNsPerSec + ts.tv_nsec : -1;
}

TEST_F(VcanBusTest, SelectThenReadOnTwoFilteredSockets) {
    const int tx = Open("can0");
    const int ecu = Open("can0");
    const int all = Open("can0");
    const struct can_filter answers = {0x7E8, 0x7F8};  // 7E8..7EF
    ASSERT_EQ(setsockopt(ecu, SOL_CAN_RAW, CAN_RAW_FILTER, &answers, sizeof answers), 0);
    const int other_bus = Open("can1");

    Write(tx, Frame(0x7DF));
    Write(tx, Frame(0x7E8));
    Write(tx, Frame(CAN_EFF_FLAG | 0x18DAF110));
    Write(tx, Frame(0x7EF));
    const auto got = Collect({ecu, all, other_bus}, 6, kArriveMs);
    EXPECT_EQ(Ids(got[0]), (std::vector<canid_t>{0x7E8, 0x7EF}));
    EXPECT_EQ(Ids(got[1]), (std::vector<canid_t>{0x7DF, 0x7E8, CAN_EFF_FLAG | 0x18DAF110, 0x7EF}));
    EXPECT_TRUE(got[2].empty()) << "a socket on can1 saw frames of can0";

    // Nothing more: select times out instead of reporting readiness.
    const auto none = Collect({ecu, all, other_bus, tx}, 1, kQuietMs);
    for (const auto& v : none) {
        EXPECT_TRUE(v.empty());
    }
}

TEST_F(VcanBusTest, FramesArriveInWriteOrderAcrossSockets) {
    std::vector<int> writers = {Open("can0"), Open("can0"), Open("can1")};
    const int rx_any = Open("");
    const int rx_any2 = Open("");
    constexpr uint32_t kFrames = 3000;
    for (uint32_t seq = 0; seq < kFrames; ++seq) {
        Write(writers[seq % writers.size()], Frame(0x100 + seq % writers.size(), seq));
    }
    const auto got = Collect({rx_any, rx_any2}, 2 * kFrames, kArriveMs);
    for (const auto& frames : got) {
        ASSERT_EQ(frames.size(), kFrames);
        for (uint32_t seq = 0; seq < kFrames; ++seq) {
            ASSERT_EQ(Seq(frames[seq]), seq) << "frame " << seq << " out of order";
        }
    }
}

// A receiver that falls behind holds the writers back instead of losing
// frames; one that stops reading is left behind after a while, and the rest of
// the bus carries on.
TEST_F(VcanBusTest, SlowReaderLosesNothingAndSilentOneDoesNotStopTheBus) {
    const int tx = Open("can0");
    const int slow = Open("can0");
    const int silent = Open("can0");
    constexpr uint32_t kFrames = 90000;
    std::vector<uint32_t> seqs;
    std::thread reader([&] {
        while (seqs.size() < kFrames) {
            const auto got = Collect({slow}, 1, kArriveMs);
            if (got[0].empty()) {
                return;
            }
            seqs.push_back(Seq(got[0][0]));
            if (seqs.size() == 1000) {
                sleep_ms(300);  // falls behind by far more than a socket buffer
            }
        }
    });
    for (uint32_t seq = 0; seq < kFrames; ++seq) {
        Write(tx, Frame(0x123, seq));
    }
    reader.join();
    ASSERT_EQ(seqs.size(), kFrames);
    for (uint32_t seq = 0; seq < kFrames; ++seq) {
        ASSERT_EQ(seqs[seq], seq);
    }
    // The silent socket kept what fitted, in order, and lost the rest. The first frame must
    // come; the rest are queued already and read until a quiet spell.
    std::vector<struct can_frame> kept = Collect({silent}, 1, kArriveMs)[0];
    ASSERT_FALSE(kept.empty());
    const auto rest = Collect({silent}, kFrames, kQuietMs)[0];
    kept.insert(kept.end(), rest.begin(), rest.end());
    EXPECT_LT(kept.size(), kFrames);
    for (size_t i = 0; i < kept.size(); ++i) {
        ASSERT_EQ(Seq(kept[i]), i);
    }
}

TEST_F(VcanBusTest, ErrorsAsTheKernelReportsThem) {
    const int s = Open(nullptr);
    const struct can_frame f = Frame(0x123);
    errno = 0;
    EXPECT_EQ(write(s, &f, sizeof f), -1);
    EXPECT_EQ(errno, ENXIO) << "write on an unbound socket";

    struct ifreq ifr {};
    strncpy(ifr.ifr_name, "can7", IFNAMSIZ - 1);
    EXPECT_EQ(ioctl(s, SIOCGIFINDEX, &ifr), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(if_nametoindex("can7"), 0u);
    strncpy(ifr.ifr_name, "can1", IFNAMSIZ - 1);
    ASSERT_EQ(ioctl(s, SIOCGIFINDEX, &ifr), 0);
    EXPECT_EQ(ifr.ifr_ifindex, Index("can1"));
    char name[IFNAMSIZ] = {};
    ASSERT_NE(if_indextoname(static_cast<unsigned>(ifr.ifr_ifindex), name), nullptr);
    EXPECT_STREQ(name, "can1");

    struct sockaddr_can addr {};
    addr.can_family = AF_CAN;
    addr.can_ifindex = Index("can1") + 5;
    EXPECT_EQ(bind(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), -1);
    EXPECT_EQ(errno, ENODEV) << "bind to an unknown index";
    addr.can_ifindex = 0;
    ASSERT_EQ(bind(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(write(s, &f, sizeof f), -1);
    EXPECT_EQ(errno, ENXIO) << "write without an interface on a socket bound to all";
    addr.can_ifindex = Index("can0");
    EXPECT_EQ(sendto(s, &f, sizeof f, 0, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr),
              static_cast<ssize_t>(CAN_MTU))
        << "sendto names the interface: " << strerror(errno);

    ASSERT_EQ(bind(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(write(s, &f, CAN_MTU - 1), -1);
    EXPECT_EQ(errno, EINVAL) << "short write";
    struct can_frame too_long = f;
    too_long.len = 9;
    EXPECT_EQ(write(s, &too_long, sizeof too_long), -1);
    EXPECT_EQ(errno, EINVAL) << "length above 8";

    struct sockaddr_can name_addr {};
    socklen_t len = sizeof name_addr;
    ASSERT_EQ(getsockname(s, reinterpret_cast<struct sockaddr*>(&name_addr), &len), 0);
    EXPECT_EQ(name_addr.can_family, AF_CAN);
    EXPECT_EQ(name_addr.can_ifindex, Index("can0"));
}

TEST_F(VcanBusTest, SocketOptionsReadBackAsSet) {
    const int s = Open("can0");
    int value = -1;
    socklen_t len = sizeof value;
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_TYPE, &value, &len), 0);
    EXPECT_EQ(value, SOCK_RAW);
    ASSERT_EQ(getsockopt(s, SOL_CAN_RAW, CAN_RAW_LOOPBACK, &value, &len), 0);
    EXPECT_EQ(value, 1) << "loopback is on by default";
    ASSERT_EQ(getsockopt(s, SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, &value, &len), 0);
    EXPECT_EQ(value, 0) << "own messages are off by default";

    std::vector<struct can_filter> filters(CAN_RAW_FILTER_MAX + 1);
    for (size_t i = 0; i < filters.size(); ++i) {
        filters[i] = {static_cast<canid_t>(i), CAN_SFF_MASK};
    }
    EXPECT_EQ(setsockopt(s, SOL_CAN_RAW, CAN_RAW_FILTER, filters.data(),
                         static_cast<socklen_t>(filters.size() * sizeof filters[0])),
              -1);
    EXPECT_EQ(errno, EINVAL) << "more filters than the kernel allows";
    EXPECT_EQ(setsockopt(s, SOL_CAN_RAW, CAN_RAW_FILTER, filters.data(), 7), -1);
    EXPECT_EQ(errno, EINVAL) << "length not a multiple of a filter";
    filters.pop_back();
    const socklen_t size = static_cast<socklen_t>(filters.size() * sizeof filters[0]);
    ASSERT_EQ(setsockopt(s, SOL_CAN_RAW, CAN_RAW_FILTER, filters.data(), size), 0);

    std::vector<struct can_filter> back(filters.size());
    len = sizeof back[0];
    EXPECT_EQ(getsockopt(s, SOL_CAN_RAW, CAN_RAW_FILTER, back.data(), &len), -1);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(len, size) << "the space needed is reported";
    ASSERT_EQ(getsockopt(s, SOL_CAN_RAW, CAN_RAW_FILTER, back.data(), &len), 0);
    EXPECT_EQ(memcmp(back.data(), filters.data(), size), 0);

    // The 512th filter works on the bus.
    const int tx = Open("can0");
    Write(tx, Frame(0x1FE));
    Write(tx, Frame(0x200));
    Write(tx, Frame(0x1FF));
    // 0x200, written in between, would come before 0x1FF.
    const auto got = Collect({s}, 2, kArriveMs);
    EXPECT_EQ(Ids(got[0]), (std::vector<canid_t>{0x1FE, 0x1FF}));

    EXPECT_EQ(setsockopt(s, SOL_CAN_RAW, 99, &value, sizeof value), -1);
    EXPECT_EQ(errno, ENOPROTOOPT);
}

TEST_F(VcanBusTest, LoopbackAndOwnMessages) {
    const int tx = Open("can0");
    const int rx = Open("can0");
    const int on = 1;
    ASSERT_EQ(setsockopt(tx, SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, &on, sizeof on), 0);
    Write(tx, Frame(0x321));
    for (int fd : {tx, rx}) {
        struct can_frame f {};
        struct iovec iov = {&f, sizeof f};
        struct sockaddr_can from {};
        struct msghdr msg {};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        ASSERT_EQ(WaitReadable(fd, kArriveMs), 1) << "no frame within " << kArriveMs << " ms";
        ASSERT_EQ(recvmsg(fd, &msg, 0), static_cast<ssize_t>(CAN_MTU)) << strerror(errno);
        EXPECT_EQ(f.can_id, 0x321u);
        EXPECT_EQ(from.can_family, AF_CAN);
        EXPECT_EQ(from.can_ifindex, Index("can0"));
        EXPECT_TRUE(msg.msg_flags & MSG_DONTROUTE);
        EXPECT_EQ((msg.msg_flags & MSG_CONFIRM) != 0, fd == tx) << "only the sender's own copy";
    }

    const int off = 0;
    ASSERT_EQ(setsockopt(tx, SOL_CAN_RAW, CAN_RAW_LOOPBACK, &off, sizeof off), 0);
    Write(tx, Frame(0x322));
    const auto got = Collect({tx, rx}, 1, kQuietMs);
    EXPECT_TRUE(got[0].empty() && got[1].empty()) << "loopback off: nobody receives the frame";
}

// Frames with the buffers and headers that sendmmsg and recvmmsg move them with.
struct FrameBatch {
    std::vector<struct can_frame> frames;
    std::vector<struct iovec> iov;
    std::vector<struct mmsghdr> msgs;

    explicit FrameBatch(std::vector<struct can_frame> f)
        : frames(std::move(f)), iov(frames.size()), msgs(frames.size()) {
        for (size_t i = 0; i < frames.size(); ++i) {
            iov[i] = {&frames[i], sizeof frames[i]};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
    }
};

TEST_F(VcanBusTest, NonBlockingDupAndPlainDescriptors) {
    const int rx = Open("can0", SOCK_NONBLOCK);
    struct can_frame f;
    EXPECT_EQ(read(rx, &f, sizeof f), -1);
    EXPECT_EQ(errno, EAGAIN);

    const int copy = dup(rx);
    ASSERT_GE(copy, 0);
    const struct can_filter only = {0x456, CAN_SFF_MASK};
    ASSERT_EQ(setsockopt(copy, SOL_CAN_RAW, CAN_RAW_FILTER, &only, sizeof only), 0);
    ASSERT_EQ(close(rx), 0);
    Forget(rx);
    fds_.push_back(copy);
    const int tx = Open("can0");
    Write(tx, Frame(0x455));
    Write(tx, Frame(0x456));
    // 0x455, written first, would come before 0x456; a second copy of 0x456 after it.
    const auto got = Collect({copy}, 1, kArriveMs);
    EXPECT_EQ(Ids(got[0]), (std::vector<canid_t>{0x456})) << "the filter set through the dup";
    EXPECT_TRUE(Collect({copy}, 1, kQuietMs)[0].empty()) << "a frame too many on the dup";

    // Batches of records, as recvmmsg and sendmmsg move them.
    const int batch_rx = Open("can0");
    FrameBatch out({Frame(0x456, 1), Frame(0x456, 2), Frame(0x456, 3)});
    ASSERT_EQ(sendmmsg(tx, out.msgs.data(), static_cast<unsigned>(out.msgs.size()), 0), 3)
        << strerror(errno);
    FrameBatch in(std::vector<struct can_frame>(4));
    // Without MSG_WAITFORONE the call waits for the whole batch, sent in one call above.
    ASSERT_EQ(WaitReadable(batch_rx, kArriveMs), 1) << "no frame within " << kArriveMs << " ms";
    ASSERT_EQ(recvmmsg(batch_rx, in.msgs.data(), 3, 0, nullptr), 3) << strerror(errno);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(in.msgs[i].msg_len, static_cast<unsigned>(CAN_MTU));
        EXPECT_EQ(Seq(in.frames[i]), i + 1);
    }

    // A batch longer than one call to the bus arrives whole and in order; a frame the bus
    // would refuse ends the batch after the frames before it, and fails a batch it starts.
    std::vector<struct can_frame> many;
    for (uint32_t i = 0; i < 70; ++i) {
        many.push_back(Frame(0x456, 10 + i));
    }
    FrameBatch long_batch(many);
    ASSERT_EQ(sendmmsg(tx, long_batch.msgs.data(), 70, 0), 70) << strerror(errno);
    FrameBatch cut({Frame(0x456, 80), Frame(0x456, 81), Frame(0x456, 82)});
    cut.iov[2].iov_len = 8;
    EXPECT_EQ(sendmmsg(tx, cut.msgs.data(), 3, 0), 2);
    EXPECT_EQ(sendmmsg(tx, &cut.msgs[2], 1, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    const auto arrived = Collect({batch_rx}, 72, kArriveMs)[0];
    ASSERT_EQ(arrived.size(), 72u);
    for (uint32_t i = 0; i < 72; ++i) {
        EXPECT_EQ(Seq(arrived[i]), 10 + i);
    }
    EXPECT_TRUE(Collect({batch_rx}, 1, kQuietMs)[0].empty()) << "the refused frame was sent";

    // Other descriptors are not touched.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    const char msg[] = "plain";
    EXPECT_EQ(write(sv[0], msg, 3), 3);
    char buf[8];
    EXPECT_EQ(read(sv[1], buf, sizeof buf), 3);
    close(sv[0]);
    close(sv[1]);
}

// A child sharing this process's memory, as vfork starts one (Python's
// subprocess does), closes the descriptors it inherited before it execs.
pid_t CloseInSharedChild(int fd) {
    const pid_t pid = vfork();
    if (pid == 0) {
        close(fd);
        _exit(0);
    }
    return pid;
}

int SocketType(int fd) {
    int type = -1;
    socklen_t len = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 ? type : -1;
}

int WaitExit(pid_t pid) {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid) << "waitpid: " << strerror(errno);
    EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
    return WEXITSTATUS(status);
}

// Children close the sockets they inherit: one that shares the memory leaves
// the parent's sockets alone, a forked one forgets its own copies.
TEST_F(VcanBusTest, ChildrenClosingInheritedSockets) {
    const int tx = Open("can0");
    const int rx = Open("can0");
    const pid_t shared = CloseInSharedChild(rx);
    ASSERT_GT(shared, 0) << "vfork: " << strerror(errno);
    EXPECT_EQ(WaitExit(shared), 0);
    EXPECT_EQ(SocketType(rx), SOCK_RAW) << "the parent's socket is still a CAN socket";
    Write(tx, Frame(0x321));
    EXPECT_EQ(Ids(Collect({rx}, 1, kArriveMs)[0]), (std::vector<canid_t>{0x321}));

    const pid_t forked = fork();
    ASSERT_GE(forked, 0) << "fork: " << strerror(errno);
    if (forked == 0) {
        // Closed in the child: the kernel's answer, no longer the socket's.
        const int type_before = SocketType(rx);
        close(rx);
        errno = 0;
        const int type_after = SocketType(rx);
        _exit(type_before == SOCK_RAW && type_after == -1 && errno == EBADF ? 0 : 1);
    }
    EXPECT_EQ(WaitExit(forked), 0) << "the forked child still took the closed number for a socket";
    EXPECT_EQ(SocketType(rx), SOCK_RAW);
}

// Reads one frame with recvmsg and the time of its SO_TIMESTAMPNS control message.
void ReadWithStamp(int fd, int64_t& stamp_ns) {
    struct can_frame f {};
    struct iovec iov = {&f, sizeof f};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct timespec))];
    struct msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ASSERT_EQ(WaitReadable(fd, kArriveMs), 1) << "no frame within " << kArriveMs << " ms";
    ASSERT_EQ(recvmsg(fd, &msg, 0), static_cast<ssize_t>(CAN_MTU)) << strerror(errno);
    const struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    ASSERT_NE(c, nullptr) << "no control message";
    ASSERT_EQ(c->cmsg_type, SCM_TIMESTAMPNS);
    struct timespec ts;
    memcpy(&ts, CMSG_DATA(c), sizeof ts);
    stamp_ns = ts.tv_sec * kNsPerSec + ts.tv_nsec;
}

// SIOCGSTAMP and friends give the wall-clock time of the last frame read on
// that socket, whichever call read it; ENOENT before the first.
TEST_F(VcanBusTest, LastFrameTimeThroughSiocgstamp) {
    const int tx = Open("can0");
    const int rx = Open("can0");
    const int other = Open("can0");
    const struct can_filter batch_ids = {0x200, 0x7FE};  // 200, 201
    ASSERT_EQ(setsockopt(other, SOL_CAN_RAW, CAN_RAW_FILTER, &batch_ids, sizeof batch_ids), 0);
    for (const StampRequest& r : kStampRequests) {
        errno = 0;
        EXPECT_EQ(StampNs(rx, r), -1) << r.name << " before any frame";
        EXPECT_EQ(errno, ENOENT) << r.name;
    }

    int64_t sent = RealNs();
    Write(tx, Frame(0x123));
    ASSERT_EQ(Collect({rx}, 1, kArriveMs)[0].size(), 1u);
    int64_t read_at = RealNs();
    const int64_t first = StampNs(rx, kStampRequests[1]);
    for (const StampRequest& r : kStampRequests) {
        const int64_t t = StampNs(rx, r);
        EXPECT_GE(t, sent / r.unit_ns * r.unit_ns) << r.name << ": " << strerror(errno);
        EXPECT_LE(t, read_at) << r.name;
        EXPECT_EQ(t, first / r.unit_ns * r.unit_ns) << r.name << " tells another time";
    }
    const int copy = dup(rx);
    ASSERT_GE(copy, 0);
    fds_.push_back(copy);
    EXPECT_EQ(StampNs(copy, kStampRequests[1]), first) << "a dup is the same socket";
    errno = 0;
    EXPECT_EQ(StampNs(other, kStampRequests[0]), -1) << "the time is per socket";
    EXPECT_EQ(errno, ENOENT);

    // recvmsg with SO_TIMESTAMPNS: the ioctl tells the time in the control message.
    const int on = 1;
    ASSERT_EQ(setsockopt(rx, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on), 0) << strerror(errno);
    sent = RealNs();
    Write(tx, Frame(0x124));
    int64_t in_cmsg = 0;
    ASSERT_NO_FATAL_FAILURE(ReadWithStamp(rx, in_cmsg));
    read_at = RealNs();
    EXPECT_GE(in_cmsg, sent);
    EXPECT_LE(in_cmsg, read_at);
    EXPECT_EQ(StampNs(rx, kStampRequests[1]), in_cmsg);
    EXPECT_GE(in_cmsg, first) << "a later frame, a later time";

    // recvmmsg notes the frames of its batch.
    sent = RealNs();
    Write(tx, Frame(0x200));
    Write(tx, Frame(0x201));
    FrameBatch in(std::vector<struct can_frame>(2));
    ASSERT_EQ(WaitReadable(other, kArriveMs), 1) << "no frame within " << kArriveMs << " ms";
    ASSERT_EQ(recvmmsg(other, in.msgs.data(), 2, 0, nullptr), 2) << strerror(errno);
    read_at = RealNs();
    const int64_t batch = StampNs(other, kStampRequests[1]);
    EXPECT_GE(batch, sent) << strerror(errno);
    EXPECT_LE(batch, read_at);
}

TEST_F(VcanBusTest, BusGoneIsNetworkDown) {
    const int s = Open("can0");
    StopBus();
    struct can_frame f = Frame(0x1);
    EXPECT_EQ(read(s, &f, sizeof f), -1);
    EXPECT_EQ(errno, ENETDOWN);
    EXPECT_EQ(write(s, &f, sizeof f), -1);
    EXPECT_EQ(errno, ENETDOWN);
    errno = 0;
    EXPECT_EQ(socket(PF_CAN, SOCK_RAW, CAN_RAW), -1) << "no bus to connect to";
    EXPECT_NE(errno, 0);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc != 2) {
        fprintf(stderr, "usage: %s <vcan_bus program>\n", argv[0]);
        return 2;
    }
    g_bus_program = argv[1];
    return RUN_ALL_TESTS();
}
