#pragma once

// A stand-in ECU for the transport and service tests: one end of a socketpair carrying
// struct can_frame records is installed as the CAN socket of a link entry, the test plays
// the ECU on the other end from a script (wait for a frame, send a frame, pause) or from
// a responder function, and every frame the daemon sent is captured.

#include <gtest/gtest.h>
#include <linux/can.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/base/globals.h"
#include "can_text.h"

using can_text::hex_bytes;
using can_text::make_frame;

// The daemon's tests compare frames as the socket carries them: "7E8#02 41 00".
inline std::string frame_text(const can_frame& f) {
    return can_text::frame(f, can_text::Style::kSocket);
}

inline std::vector<std::string> frame_texts(const std::vector<can_frame>& frames) {
    return can_text::frames(frames, can_text::Style::kSocket);
}

inline constexpr canid_t kEff = CAN_EFF_FLAG;
inline constexpr canid_t kEcu11 = 0x7E8;
inline constexpr canid_t kEcu29 = 0x18DAF110 | CAN_EFF_FLAG;

// ISO 15765-2 segmentation of one message into the frames an ECU sends.
inline std::vector<can_frame> segment_message(canid_t id, const std::vector<uint8_t>& msg,
                                              uint8_t fill = 0x55) {
    std::vector<can_frame> frames;
    if (msg.size() <= 7) {
        std::vector<uint8_t> d{static_cast<uint8_t>(msg.size())};
        d.insert(d.end(), msg.begin(), msg.end());
        d.resize(8, fill);
        frames.push_back(make_frame(id, d));
        return frames;
    }
    std::vector<uint8_t> d{static_cast<uint8_t>(0x10 | ((msg.size() >> 8) & 0x0F)),
                           static_cast<uint8_t>(msg.size() & 0xFF)};
    d.insert(d.end(), msg.begin(), msg.begin() + 6);
    frames.push_back(make_frame(id, d));
    uint8_t seq = 1;
    for (std::size_t pos = 6; pos < msg.size(); pos += 7, seq = (seq + 1) & 0x0F) {
        std::vector<uint8_t> c{static_cast<uint8_t>(0x20 | seq)};
        const std::size_t n = std::min<std::size_t>(7, msg.size() - pos);
        c.insert(c.end(), msg.begin() + static_cast<std::ptrdiff_t>(pos),
                 msg.begin() + static_cast<std::ptrdiff_t>(pos + n));
        c.resize(8, fill);
        frames.push_back(make_frame(id, c));
    }
    return frames;
}

struct PeerStep {
    enum Kind { kRecv, kSend, kPause } kind;
    can_frame frame{};
    int ms = 0;
};

inline PeerStep expect_frame() {
    return {PeerStep::kRecv, {}, 0};
}
inline PeerStep send_frame(const can_frame& f) {
    return {PeerStep::kSend, f, 0};
}
inline PeerStep send_frame(canid_t id, std::string_view hex) {
    return {PeerStep::kSend, make_frame(id, hex), 0};
}
inline PeerStep pause_ms(int ms) {
    return {PeerStep::kPause, {}, ms};
}

// Answers a request frame with the frames to send (nothing: stay silent).
using Responder = std::function<std::vector<can_frame>(const can_frame& request)>;

class CanPeer {
public:
    // How long the ECU waits for the daemon's next frame; longer than the longest
    // per-frame wait of the transport, so a script survives a timed-out request.
    static constexpr int kRecvTimeoutMs = 15000;

    explicit CanPeer(std::size_t link = 0) : link_(link) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) {
            ADD_FAILURE() << "socketpair failed: " << std::strerror(errno);
            return;
        }
        saved_sock_ = can_cfg[link_].sock;
        can_cfg[link_].sock = sv[0];
        ecu_ = sv[1];
    }

    ~CanPeer() {
        finish();
        if (can_cfg[link_].sock >= 0) {
            close(can_cfg[link_].sock);
        }
        can_cfg[link_].sock = saved_sock_;
        if (ecu_ >= 0) {
            close(ecu_);
        }
    }

    CanPeer(const CanPeer&) = delete;
    CanPeer& operator=(const CanPeer&) = delete;

    void run(std::vector<PeerStep> script) {
        thread_ = std::thread([this, script = std::move(script)] {
            for (const PeerStep& step : script) {
                switch (step.kind) {
                    case PeerStep::kRecv: {
                        can_frame f{};
                        if (!recv_one(f, kRecvTimeoutMs)) {
                            script_broken_ = true;
                            return;
                        }
                        break;
                    }
                    case PeerStep::kSend:
                        if (!send_one(step.frame)) {
                            script_broken_ = true;
                            return;
                        }
                        break;
                    case PeerStep::kPause:
                        std::this_thread::sleep_for(std::chrono::milliseconds(step.ms));
                        break;
                }
            }
        });
    }

    // Answers every frame the daemon sends through responder until finish(). Flow
    // control frames (0x30) release the held consecutive frames of the last answer.
    void respond(Responder responder) {
        thread_ = std::thread([this, responder = std::move(responder)] {
            std::vector<can_frame> held;
            while (!stop_) {
                can_frame f{};
                if (!recv_one(f, 50)) {
                    continue;
                }
                if ((f.data[0] & 0xF0) == 0x30) {
                    for (const auto& c : held) {
                        send_one(c);
                    }
                    held.clear();
                    continue;
                }
                std::vector<can_frame> answer = responder(f);
                if (answer.empty()) {
                    continue;
                }
                send_one(answer[0]);
                held.assign(answer.begin() + 1, answer.end());
                if ((answer[0].data[0] & 0xF0) != 0x10) {
                    for (const auto& c : held) {
                        send_one(c);
                    }
                    held.clear();
                }
            }
        });
    }

    // Ends the ECU's thread and collects whatever else the daemon sent.
    void finish() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        can_frame f{};
        while (ecu_ >= 0 && recv_one(f, 0)) {
        }
    }

    // Sends a frame from the ECU's side at once, before the daemon asks for anything:
    // a frame left on the bus by an earlier exchange.
    bool inject(const can_frame& f) { return send_one(f); }

    std::vector<can_frame> sent_by_daemon() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    bool script_completed() const { return !script_broken_; }

private:
    bool recv_one(can_frame& f, int timeout_ms) {
        pollfd p{ecu_, POLLIN, 0};
        const int rc = poll(&p, 1, timeout_ms);
        if (rc <= 0) {
            return false;
        }
        const ssize_t n = read(ecu_, &f, sizeof(f));
        if (n != static_cast<ssize_t>(sizeof(f))) {
            return false;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(f);
        return true;
    }

    bool send_one(const can_frame& f) {
        return write(ecu_, &f, sizeof(f)) == static_cast<ssize_t>(sizeof(f));
    }

    std::size_t link_;
    int saved_sock_ = -1;
    int ecu_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> script_broken_{false};
    std::mutex mutex_;
    std::vector<can_frame> received_;
};

// Elapsed milliseconds of a call.
template <typename F>
long long elapsed_ms(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}
