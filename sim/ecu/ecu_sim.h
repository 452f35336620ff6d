// The simulated ECUs of one scenario on one bus: CAN frames in, CAN frames out. Requests are
// taken apart here, answered by ObdServices after the answer delay and sent by one
// IsoTpSender per ECU. Time comes from the caller, so tests can drive it with a fake clock.
#pragma once

#include <linux/can.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/ecu/isotp_sender.h"
#include "sim/ecu/obd_services.h"
#include "sim/ecu/scenario.h"

namespace ecu {

class Recording;

class EcuSim {
public:
    using Log = std::function<void(const std::string&)>;

    EcuSim(const Scenario& scenario, int64_t start_us, Log log);

    // The ECUs of a recorded session: every request is answered as the log answered it, with
    // the recorded delays. `recording` must outlive the EcuSim.
    EcuSim(Recording& recording, int64_t start_us, Log log);

    // One frame read from the bus; answers due at once are appended to `out`.
    void on_frame(const can_frame& f, int64_t now_us, std::vector<can_frame>& out);

    // Runs whatever is due by `now_us` (delayed answers, consecutive frames, flow-control
    // timeouts, the silence schedule).
    void on_time(int64_t now_us, std::vector<can_frame>& out);

    // The next time on_time has work, if any.
    std::optional<int64_t> deadline() const;

    // A silent ECU reads nothing and sends nothing; going silent drops any answer under way.
    void set_silent(bool silent, const std::string& why);
    bool silent() const { return silent_; }

    // Receive filters that pass the requests and flow controls of every ECU.
    std::vector<can_filter> filters() const;

    uint64_t requests() const { return requests_; }

private:
    struct Pending {
        int64_t due_us;
        std::vector<uint8_t> message;
        bool broken_sequence = false;
    };
    struct Node {
        EcuIds ids;
        ObdServices services;
        IsoTpSender sender;
        std::deque<Pending> pending;
    };

    void handle_request(Node& node, const can_frame& f, bool functional, int64_t now_us);
    void replay_request(Node& node, std::span<const uint8_t> request, bool functional,
                        int64_t now_us);
    void run_due(int64_t now_us, std::vector<can_frame>& out);
    void apply_schedule(int64_t now_us);
    std::optional<int64_t> next_schedule_us() const;
    void log_frames(const char* dir, const std::vector<can_frame>& frames, size_t from) const;

    Scenario scenario_;
    int64_t start_us_;
    Log log_;
    std::vector<Node> nodes_;
    bool silent_ = false;
    size_t schedule_next_ = 0;
    int64_t schedule_cycle_ = 0;
    uint64_t requests_ = 0;
    Recording* recording_ = nullptr;
};

// "7E8" or "18DAF110" followed by the data bytes, candump style.
std::string format_frame(const can_frame& f);

}  // namespace ecu
