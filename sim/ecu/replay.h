// Replay of a recorded vehicle: a candump -L log of a diagnostic session is read into, per ECU,
// the requests it was sent and the whole answers it gave (single frames, reassembled multi-frame
// answers, negative and busy answers with their timing). EcuSim answers from that table instead
// of a scenario.
#pragma once

#include <linux/can.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "scenario.h"

namespace ecu {

// One line of a candump -L log.
struct LogFrame {
    size_t line = 0;  // 1-based line number in the log
    int64_t time_us = 0;
    can_frame frame{};
};

// Parses a candump -L log ("(<sec>.<usec>) <iface> <id>#<hex>"; three hex digits are an 11-bit,
// eight a 29-bit identifier). Classic data frames only: CAN FD ("##"), remote and error frames,
// malformed lines and an empty log are refused with `error` = "line N: what is wrong".
std::optional<std::vector<LogFrame>> parse_candump(const std::string& text, std::string& error);

// One answer message of an ECU, `offset_us` after the request it answers.
struct TimedAnswer {
    int64_t offset_us = 0;
    std::vector<uint8_t> message;
};

class Recording {
public:
    // Rebuilds requests and answers from the frames. Frames on identifiers other than the
    // OBD-II tester and ECU identifiers, ISO-TP answers that do not fit together, a log without
    // any ECU answer or with ECUs in both addressing modes are refused with "line N: ...".
    static std::optional<Recording> build(const std::vector<LogFrame>& frames, std::string& error);

    // A scenario with the recorded ECUs (addressing, addresses, pad byte); its ECUs have no
    // services, the answers come from next_answers().
    const Scenario& scenario() const { return scenario_; }

    // The recorded answers to the next occurrence of `request` to ECU `ecu` (index into
    // scenario().ecus): the n-th time a request is asked it gets the answers of the n-th time it
    // was asked in the log, starting over after the last. Nothing when the log does not hold the
    // request (or the ECU stayed quiet to it).
    std::vector<TimedAnswer> next_answers(size_t ecu, bool functional,
                                          std::span<const uint8_t> request);

    // Distinct requests recorded for ECU `ecu`.
    size_t request_count(size_t ecu) const;

private:
    using Key = std::pair<bool, std::vector<uint8_t>>;  // functional, request message
    struct Entry {
        std::vector<std::vector<TimedAnswer>> occurrences;
        size_t next = 0;
    };
    Scenario scenario_;
    std::vector<std::map<Key, Entry>> tables_;  // per ECU of scenario_
};

// Reads and rebuilds a log file; `error` is "<path>: line N: ..." on failure.
std::optional<Recording> load_recording(const std::string& path, std::string& error);

}  // namespace ecu
