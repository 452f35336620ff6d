// Test helpers: frames written as text ("7DF: 02 01 00 55 55 55 55 55"; an identifier of
// eight hex digits is a 29-bit one) and a fake-clock harness around EcuSim.
#pragma once

#include <gtest/gtest.h>
#include <linux/can.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../../support/can_text.h"
#include "sim/ecu/ecu_sim.h"
#include "sim/ecu/scenario.h"

namespace ecu_test {

inline can_frame frame_of(const std::string& text) {
    return can_text::parse_ecu(text);
}

inline std::string text_of(const can_frame& f) {
    return can_text::frame(f, can_text::Style::kEcu);
}

inline std::vector<std::string> texts_of(const std::vector<can_frame>& frames) {
    return can_text::frames(frames, can_text::Style::kEcu);
}

inline ecu::Scenario scenario_of(const std::string& json) {
    std::string error;
    auto s = ecu::parse_scenario(json, error);
    EXPECT_TRUE(s.has_value()) << error;
    return s.value_or(ecu::Scenario{});
}

// EcuSim under a fake clock that starts at 0 (microseconds).
class Harness {
public:
    explicit Harness(const std::string& json)
        : sim_(scenario_of(json), 0, [this](const std::string& s) { logs.push_back(s); }) {}

    // Feeds one frame at `at_us` and runs the clock on to it; returns what was sent.
    std::vector<std::string> send(const std::string& frame, int64_t at_us) {
        std::vector<can_frame> out;
        advance_into(at_us, out);
        sim_.on_frame(frame_of(frame), at_us, out);
        now_ = at_us;
        return texts_of(out);
    }

    // Runs the clock to `to_us`, waking at every deadline on the way.
    std::vector<std::string> advance(int64_t to_us) {
        std::vector<can_frame> out;
        advance_into(to_us, out);
        return texts_of(out);
    }

    // Frames sent up to `to_us` with the time each was sent.
    std::vector<std::pair<int64_t, std::string>> advance_timed(int64_t to_us) {
        std::vector<std::pair<int64_t, std::string>> out;
        for (;;) {
            auto d = sim_.deadline();
            if (!d || *d > to_us) {
                break;
            }
            std::vector<can_frame> frames;
            now_ = std::max(now_, *d);
            sim_.on_time(now_, frames);
            for (const can_frame& f : frames) {
                out.emplace_back(now_, text_of(f));
            }
        }
        now_ = std::max(now_, to_us);
        return out;
    }

    bool logged(const std::string& needle) const {
        for (const std::string& l : logs) {
            if (l.find(needle) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    ecu::EcuSim& sim() { return sim_; }
    std::vector<std::string> logs;

private:
    void advance_into(int64_t to_us, std::vector<can_frame>& out) {
        for (;;) {
            auto d = sim_.deadline();
            if (!d || *d > to_us) {
                break;
            }
            now_ = std::max(now_, *d);
            sim_.on_time(now_, out);
        }
        now_ = std::max(now_, to_us);
        sim_.on_time(now_, out);
    }

    ecu::EcuSim sim_;
    int64_t now_ = 0;
};

}  // namespace ecu_test
