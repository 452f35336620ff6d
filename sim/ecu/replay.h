// Replay of a recorded vehicle: a log of a diagnostic session (candump -L, an ELM327 log with
// headers on, or a CAN logger's CSV export) is read into, per ECU,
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

#include "sim/ecu/scenario.h"

namespace ecu {

// One frame of a recorded log.
struct LogFrame {
    size_t line = 0;  // 1-based line number in the log
    int64_t time_us = 0;
    can_frame frame{};
};

// Parses a candump -L log ("(<sec>.<usec>) <iface> <id>#<hex>"; three hex digits are an 11-bit,
// eight a 29-bit identifier). Classic data frames only: CAN FD ("##"), remote and error frames,
// malformed lines and an empty log are refused with `error` = "line N: what is wrong".
std::optional<std::vector<LogFrame>> parse_candump(const std::string& text, std::string& error);

// The frames of a log and the form it was read in ("candump -L", "ELM327 ...", "CSV ...").
struct ParsedLog {
    std::vector<LogFrame> frames;
    std::string form;
};

// An ELM327 log with headers on (ATH1): commands after the prompt ("> 01 0C", "ATSH 7E0") and
// answer lines with their identifier ("7E8 04 41 0C 1A F8 00 00 00"), each line optionally
// after a time stamp ("12:34:56.789", "1767000000.123", bare or in [] or ()). Without time
// stamps the lines are taken 1 ms apart in their recorded order. Requests go to the functional
// identifier of the mode the answers are in, or to the header set with ATSH.
std::optional<ParsedLog> parse_elm327(const std::string& text, std::string& error);

// A CAN logger's CSV export: a header line naming a time, an identifier and a data column (or
// one column per data byte), separated by ',' or ';'.
std::optional<ParsedLog> parse_can_csv(const std::string& text, std::string& error);

// Tells the form of a log from its first line and reads it.
std::optional<ParsedLog> parse_log(const std::string& text, std::string& error);

// One answer message of an ECU, `offset_us` after the request it answers.
struct TimedAnswer {
    int64_t offset_us = 0;
    std::vector<uint8_t> message;
};

// What the replay sent for a request, and where it came from (for the log line).
struct Replayed {
    std::vector<TimedAnswer> answers;
    std::string source;  // "replayed", "replayed from the physical request in the log", ...
};

class Recording {
public:
    // Rebuilds requests and answers from the frames. Frames on identifiers other than the
    // OBD-II tester and ECU identifiers are skipped (and counted in notes()). ISO-TP answers
    // that do not fit together, a log without any OBD-II frame or ECU answer, or with ECUs in
    // both addressing modes are refused with "line N: ...". An ECU whose log holds no
    // supported-PID answer (01 00, 01 20, ...) gets them derived from the PIDs it answered; the
    // same for 09 00 from the InfoTypes it answered.
    static std::optional<Recording> build(const std::vector<LogFrame>& frames, std::string& error);

    // A scenario with the recorded ECUs (addressing, addresses, pad byte); its ECUs have no
    // services, the answers come from next_answers().
    const Scenario& scenario() const { return scenario_; }

    // The recorded answers to the next occurrence of `request` to ECU `ecu` (index into
    // scenario().ecus): the n-th time a request is asked it gets the answers of the n-th time it
    // was asked in the log, starting over after the last. A request the ECU answered in the log
    // only in the other addressing (functional or physical) gets those answers. Nothing when the
    // log does not hold the request (or the ECU stayed quiet to it).
    Replayed next_answers(size_t ecu, bool functional, std::span<const uint8_t> request);

    // Lines for the start of the replay's log: the form read, frames skipped, bitmaps derived.
    const std::vector<std::string>& notes() const { return notes_; }

    // Distinct requests recorded for ECU `ecu`.
    size_t request_count(size_t ecu) const;

private:
    using Key = std::pair<bool, std::vector<uint8_t>>;  // functional, request message
    struct Entry {
        std::vector<std::vector<TimedAnswer>> occurrences;
        size_t next = 0;
        bool derived = false;  // a supported-PID or -InfoType bitmap the log did not hold
    };
    struct Rebuild;  // the exchanges of a log, frame by frame (build())
    Entry* answered(size_t ecu, bool functional, std::span<const uint8_t> request);
    void derive_bitmaps(size_t ecu);

    Scenario scenario_;
    std::vector<std::map<Key, Entry>> tables_;  // per ECU of scenario_
    std::vector<std::string> notes_;

    friend std::optional<Recording> load_recording(const std::string& path, std::string& error);
};

// Reads (in any form parse_log() takes) and rebuilds a log file; `error` is
// "<path>: line N: ..." on failure.
std::optional<Recording> load_recording(const std::string& path, std::string& error);

}  // namespace ecu
