// What the simulated update service sends: the replies to one command under a scenario, with
// the delay before each, and the texts of its state topic. Pure functions, no clock, no
// broker: the service's loop turns the delays into deadlines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json_bounds.h"
#include "sim/fota/fota_scenario.h"

namespace fota {

// Command numbers ("CMD") of the update commands ("TYP" 4).
enum Command : int {
    kCmdNone = 0,
    kCmdCheck = 1,     // "CHKVER"
    kCmdDownload = 2,  // "STRTDOWNLD"
    kCmdInstall = 3,   // "INSTALL"
    kCmdDiscard = 4,   // "DELINSTALL"
};
inline constexpr int kUpdateTyp = 4;

// Bounds of a command payload: the front end sends {"TYP": 4, "CMD": n, "MSG": "..."}, one
// level and some 50 bytes; anything past these is refused before it is parsed.
inline constexpr JsonLimits kCommandLimits{
    .max_bytes = 256, .max_depth = 4, .max_text = 64, .max_members = 16};

struct PlannedReply {
    int64_t delay_ms = 0;  // after the command (first reply) or after the previous reply
    std::string payload;   // wire text

    bool operator==(const PlannedReply&) const = default;
};

// The replies to command (1..4) under scenario s, in the order they are sent. Empty for a
// silent check, a download that stalls before its first reply, and any other number.
std::vector<PlannedReply> plan_replies(const Scenario& s, int command);

// The command a payload on the command topic carries, or kCmdNone with why set ("not JSON",
// "TYP 1 is not an update command", ...).
int command_of(const std::string& payload, std::string& why);

// The texts of the state topic: a scenario taken ({"ok": true, "scenario": name}, with
// "ready": true once the service listens) or refused ({"ok": false, "error": why}).
std::string state_ok_text(const std::string& name, bool ready);
std::string state_error_text(const std::string& why);

}  // namespace fota
