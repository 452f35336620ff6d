#pragma once

// A message of the command topic decoded once, where the broker link receives it, into
// the typed value that intake hands on: a command for the OBD thread or a relay packet
// for the GPIO thread. Neither thread reads the message text again.

#include <array>
#include <cstdint>

#include "app/base/globals.h"

struct cJSON;

// A command message (TYP 1). Its numbers are read from the text by pattern: the key
// "TYP" or "CMD" in double quotes, a run of colons and blanks, a decimal integer; -1
// when the key or its number is missing. The front end's layout and any JSON layout
// read the same.
struct Command {
    int typ = -1;
    int cmd = -1;
};

// Reads the numbers of a command message from its terminated text.
Command command_from_text(const char* text);

// Why a relay packet gives no relay states; each has the line the GPIO thread logs.
enum class RelayFault : std::uint8_t { kNone, kNotJson, kNoData, kNoParams, kNoDo };

// What a relay packet (TYP 2) asks of each relay.
inline constexpr std::int8_t kRelayKeep = -1;  // no finite number for it: left as it is
struct RelayPacket {
    RelayFault fault = RelayFault::kNotJson;
    std::array<std::int8_t, kRelayCount> levels{};  // 0 off, 1 on, or kRelayKeep
};

// Decodes a parsed relay packet: "DATA"."params"."DO" must be objects; each member
// "DO0".."DO11" that is a finite number switches its relay on unless its integer value
// is 0. A null root is a text that did not parse.
RelayPacket relay_packet_from_json(const cJSON* root);
// The same from a terminated text.
RelayPacket relay_packet_from_text(const char* text);

// The log line of a fault ("DO_ERROR: Missing DATA object", ...); empty for kNone.
const char* relay_fault_line(RelayFault fault);
