// ISO 15765-2 sending side of one ECU: single frame, or first frame, flow control from the
// tester and consecutive frames paced by its block size and STmin. Driven by frames and by a
// clock given from outside, so the same code runs on a socket loop and under a fake clock.
#pragma once

#include <linux/can.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ecu {

inline constexpr uint8_t kPciSingle = 0x00;
inline constexpr uint8_t kPciFirst = 0x10;
inline constexpr uint8_t kPciConsecutive = 0x20;
inline constexpr uint8_t kPciFlowControl = 0x30;
inline constexpr uint8_t kFcContinue = 0x00;
inline constexpr uint8_t kFcWait = 0x01;
inline constexpr uint8_t kFcOverflow = 0x02;
inline constexpr size_t kMaxIsoTpMessage = 4095;
inline constexpr int kMaxFcWait = 10;  // WAIT flow controls accepted in a row

// STmin byte of a flow control as microseconds: 0x00-0x7F ms, 0xF1-0xF9 100-900 us, any
// reserved value as the longest time, 127 ms.
int64_t stmin_us(uint8_t stmin);

class IsoTpSender {
public:
    using Log = std::function<void(const std::string&)>;

    // `tx_id` with CAN_EFF_FLAG for 29-bit identifiers. The first consecutive frame follows
    // a flow control after `first_cf_delay_us` at the earliest.
    IsoTpSender(uint32_t tx_id, uint8_t fill, int64_t fc_timeout_us, Log log,
                int64_t first_cf_delay_us = 0);

    // Starts sending `message` (1..4095 bytes): writes the single or first frame to `out`.
    // Returns false (nothing sent) for an empty or too long message or while busy.
    // `broken_sequence`: the consecutive frames start at sequence number 2 (a fault).
    bool start(const std::vector<uint8_t>& message, int64_t now_us, std::vector<can_frame>& out,
               bool broken_sequence = false);

    // A flow-control frame from the tester (on this ECU's physical identifier).
    void on_flow_control(const can_frame& fc, int64_t now_us, std::vector<can_frame>& out);

    // Sends the consecutive frames that are due and gives up a flow-control wait that has
    // lasted too long.
    void on_time(int64_t now_us, std::vector<can_frame>& out);

    // When on_time has something to do next, if anything.
    std::optional<int64_t> deadline() const;

    bool busy() const { return state_ != State::kIdle; }
    void abort(const std::string& why);

private:
    enum class State { kIdle, kWaitFc, kSending };

    can_frame frame() const;
    void send_consecutive(int64_t now_us, std::vector<can_frame>& out);

    uint32_t tx_id_;
    uint8_t fill_;
    int64_t fc_timeout_us_;
    Log log_;
    int64_t first_cf_delay_us_;

    State state_ = State::kIdle;
    std::vector<uint8_t> message_;
    size_t offset_ = 0;
    uint8_t sequence_ = 1;
    int block_size_ = 0;
    int block_sent_ = 0;
    int64_t stmin_us_ = 0;
    int waits_ = 0;
    int64_t fc_deadline_us_ = 0;
    int64_t next_cf_us_ = 0;
};

}  // namespace ecu
