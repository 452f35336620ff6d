// Scenario of the simulated update service: how it answers each of the four update commands,
// read from a JSON object in which every member is optional.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace fota {

using ojson = nlohmann::ordered_json;

// Bounds of the scenario's numbers. A progress reply may follow the previous one by at most
// 20 s (the front end's stall timer); the other delays only need to stay far from overflow.
inline constexpr int64_t kMaxIntervalMs = 20000;
inline constexpr int64_t kMaxDelayMs = 3600000;
inline constexpr int kMaxSteps = 100000;
inline constexpr int64_t kMaxTotalDw = 1000000000000;  // keeps total_dw * steps in 64 bits

// The answer to the check command.
struct CheckPlan {
    int status = 200;
    // Copied into the reply as they stand when present (any JSON value).
    std::optional<ojson> cur_ver;
    std::optional<ojson> new_ver;
    std::optional<ojson> chang;
    int64_t delay_ms = 200;
    bool silent = false;  // no reply at all

    bool operator==(const CheckPlan&) const = default;
};

// The series of replies to the download command.
struct DownloadPlan {
    int status = 200;  // of the progress replies
    int64_t total_dw = 8;
    int steps = 8;
    int64_t interval_ms = 1000;       // before each reply
    std::optional<int> stall_after;   // after that many progress replies, a pause ...
    std::optional<int64_t> stall_ms;  // ... of this long; absent: no further reply at all
    std::optional<int> fail_after;    // after that many progress replies, the failure reply
    int fail_status = 303;            // status of the failure reply
    bool omit_amounts = false;        // one reply without "dw_per" and "total_dw"

    bool operator==(const DownloadPlan&) const = default;
};

// The answer to install or discard.
struct SimplePlan {
    int status = 200;
    int64_t delay_ms = 0;

    bool operator==(const SimplePlan&) const = default;
};

struct Scenario {
    std::string name;
    CheckPlan check;
    DownloadPlan download;
    SimplePlan install{200, 500};
    SimplePlan discard{200, 100};

    bool operator==(const Scenario&) const = default;
};

// Parses a scenario from JSON text. On failure returns nothing and sets error to the place
// and the fault ("download.interval_ms: out of range 0..20000"). Members the format does not
// know are ignored; each one adds a line to warnings (when given).
std::optional<Scenario> parse_scenario(const std::string& text, std::string& error,
                                       std::vector<std::string>* warnings = nullptr);

// Reads and parses a scenario file; an error starts with the path.
std::optional<Scenario> load_scenario(const std::string& path, std::string& error,
                                      std::vector<std::string>* warnings = nullptr);

// The scenario used without --scenario: an upgrade 1.4.2 -> 1.5.0 with a three-entry
// changelog, a download in 8 steps 1 s apart, install and discard answered 200.
// The members not set here keep the defaults of the structures above.
Scenario default_scenario();

}  // namespace fota
