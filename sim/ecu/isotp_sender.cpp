/*
 * Splits one message at a time into CAN frames and keeps the state of that transfer. start() sends
 * a message of up to 7 bytes whole; for a longer one it sends the first frame and waits.
 * on_flow_control() then begins a block, prolongs the wait or gives up, and on_time() sends paced
 * frames and ends an expired wait. Nothing here reads a clock, so the caller has to pass the time
 * and call on_time() when deadline() falls due.
 */
#include "sim/ecu/isotp_sender.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace ecu {

namespace {
constexpr size_t kFirstFramePayload = 6;  // message bytes in a first frame
}  // namespace

// For example, 0x14 gives 20000 us, 0xF3 gives 300 us and the reserved 0x80 gives 127000 us.
int64_t stmin_us(uint8_t stmin) {
    if (stmin <= 0x7F) {
        return static_cast<int64_t>(stmin) * 1000;
    }
    if (stmin >= 0xF1 && stmin <= 0xF9) {
        return static_cast<int64_t>(stmin - 0xF0) * 100;
    }
    return 127 * 1000;
}

IsoTpSender::IsoTpSender(uint32_t tx_id, uint8_t fill, int64_t fc_timeout_us, Log log,
                         int64_t first_cf_delay_us)
    : tx_id_(tx_id),
      fill_(fill),
      fc_timeout_us_(fc_timeout_us),
      log_(std::move(log)),
      first_cf_delay_us_(first_cf_delay_us) {}

can_frame IsoTpSender::frame() const {
    can_frame f;
    std::memset(&f, 0, sizeof f);
    f.can_id = tx_id_;
    f.can_dlc = 8;
    // Bytes that the payload does not overwrite keep the fill value, since even a short last frame
    // goes out with 8 bytes.
    std::memset(f.data, fill_, sizeof f.data);
    return f;
}

bool IsoTpSender::start(const std::vector<uint8_t>& message, int64_t now_us,
                        std::vector<can_frame>& out, bool broken_sequence) {
    if (busy() || message.empty() || message.size() > kMaxIsoTpMessage) {
        return false;
    }
    can_frame f = frame();
    if (message.size() <= 7) {
        f.data[0] = static_cast<uint8_t>(kPciSingle | message.size());
        std::memcpy(f.data + 1, message.data(), message.size());
        out.push_back(f);
        return true;
    }
    // The length takes 12 bits, its top four sharing a byte with the frame type: 300 bytes (0x12C)
    // give 0x11 0x2C.
    f.data[0] = static_cast<uint8_t>(kPciFirst | (message.size() >> 8));
    f.data[1] = static_cast<uint8_t>(message.size() & 0xFF);
    std::memcpy(f.data + 2, message.data(), kFirstFramePayload);
    out.push_back(f);
    message_ = message;
    offset_ = kFirstFramePayload;
    // The first frame counts as number 0, so a receiver expects 1 next; starting at 2 looks like a
    // lost frame.
    sequence_ = broken_sequence ? 2 : 1;
    waits_ = 0;
    state_ = State::kWaitFc;
    fc_deadline_us_ = now_us + fc_timeout_us_;
    return true;
}

void IsoTpSender::abort(const std::string& why) {
    if (state_ == State::kIdle) {
        return;
    }
    char buf[96];
    std::snprintf(buf, sizeof buf, "transfer of %zu bytes given up after %zu: ", message_.size(),
                  offset_);
    log_(buf + why);
    state_ = State::kIdle;
    message_.clear();
}

void IsoTpSender::on_flow_control(const can_frame& fc, int64_t now_us,
                                  std::vector<can_frame>& out) {
    if (state_ != State::kWaitFc) {
        log_("flow control while no first frame waits for one, ignored");
        return;
    }
    if (fc.can_dlc < 3) {
        log_("flow control shorter than 3 bytes, ignored");
        return;
    }
    const uint8_t status = fc.data[0] & 0x0F;
    switch (status) {
        case kFcContinue:
            // A block size of 0 sets no limit: the rest of the message goes out without another
            // flow control.
            block_size_ = fc.data[1];
            block_sent_ = 0;
            stmin_us_ = stmin_us(fc.data[2]);
            waits_ = 0;
            state_ = State::kSending;
            // The first consecutive frame of the message may follow at once, unless the
            // ECU is slow to begin them; later blocks follow at once.
            next_cf_us_ = offset_ == kFirstFramePayload ? now_us + first_cf_delay_us_ : now_us;
            // Without a delay the first frame leaves within this call; otherwise deadline()
            // reports when it is due.
            send_consecutive(now_us, out);
            return;
        case kFcWait:
            // The tenth WAIT in a row still restarts the timeout, the eleventh ends the transfer.
            if (++waits_ > kMaxFcWait) {
                abort("more than " + std::to_string(kMaxFcWait) + " WAIT flow controls");
                return;
            }
            fc_deadline_us_ = now_us + fc_timeout_us_;
            return;
        case kFcOverflow:
            abort("the tester reports overflow");
            return;
        default:
            abort("invalid flow status " + std::to_string(status));
            return;
    }
}

void IsoTpSender::send_consecutive(int64_t now_us, std::vector<can_frame>& out) {
    // With an STmin of 0 the loop sends the whole block in one call; otherwise one frame goes out
    // per call. The gap counts from the actual sending time, so a late call never bunches frames.
    while (state_ == State::kSending && now_us >= next_cf_us_) {
        can_frame f = frame();
        f.data[0] = static_cast<uint8_t>(kPciConsecutive | (sequence_ & 0x0F));
        const size_t n = std::min<size_t>(7, message_.size() - offset_);
        std::memcpy(f.data + 1, message_.data() + offset_, n);
        out.push_back(f);
        offset_ += n;
        sequence_ = static_cast<uint8_t>((sequence_ + 1) & 0x0F);
        // Tested before the block size, so a message that ends exactly with a block does not wait
        // for one more flow control.
        if (offset_ >= message_.size()) {
            state_ = State::kIdle;
            message_.clear();
            return;
        }
        if (block_size_ != 0 && ++block_sent_ >= block_size_) {
            state_ = State::kWaitFc;
            fc_deadline_us_ = now_us + fc_timeout_us_;
            return;
        }
        next_cf_us_ = now_us + stmin_us_;
    }
}

void IsoTpSender::on_time(int64_t now_us, std::vector<can_frame>& out) {
    if (state_ == State::kWaitFc && now_us >= fc_deadline_us_) {
        abort("no flow control within " + std::to_string(fc_timeout_us_ / 1000) + " ms");
        return;
    }
    if (state_ == State::kSending) {
        send_consecutive(now_us, out);
    }
}

std::optional<int64_t> IsoTpSender::deadline() const {
    switch (state_) {
        case State::kWaitFc:
            return fc_deadline_us_;
        case State::kSending:
            return next_cf_us_;
        default:
            return std::nullopt;
    }
}

}  // namespace ecu
