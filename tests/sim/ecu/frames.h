// Test helpers: frames written as text ("7DF: 02 01 00 55 55 55 55 55"; an identifier of
// eight hex digits is a 29-bit one) and a fake-clock harness around EcuSim.
#pragma once

#include <gtest/gtest.h>
#include <linux/can.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "../../support/can_text.h"
#include "sim/ecu/ecu_sim.h"
#include "sim/ecu/replay.h"
#include "sim/ecu/scenario_file.h"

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

// EcuSim under a fake clock that starts at 0 (microseconds), answering from a scenario or
// replaying a recording.
class Harness {
public:
    explicit Harness(const std::string& json) : sim_(scenario_of(json), 0, log_to(logs)) {}
    explicit Harness(ecu::Recording rec) : rec_(std::move(rec)), sim_(rec_, 0, log_to(logs)) {}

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

    // Whether a line of the log holds `part`; the log is shown when none does.
    ::testing::AssertionResult logged(const std::string& part) const {
        std::string all;
        for (const std::string& l : logs) {
            if (l.find(part) != std::string::npos) {
                return ::testing::AssertionSuccess();
            }
            all += l + "\n";
        }
        return ::testing::AssertionFailure() << "no line with \"" << part << "\" in:\n" << all;
    }

    ecu::EcuSim& sim() { return sim_; }
    ecu::Recording& recording() { return rec_; }
    std::vector<std::string> logs;

private:
    static ecu::EcuSim::Log log_to(std::vector<std::string>& lines) {
        return [&lines](const std::string& s) { lines.push_back(s); };
    }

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

    ecu::Recording rec_;  // empty when answering from a scenario
    ecu::EcuSim sim_;
    int64_t now_ = 0;
};

}  // namespace ecu_test
