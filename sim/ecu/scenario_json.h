// Readers of the values of a scenario file: each takes one JSON value, checks it and says
// where a bad one was found ("ecus[0].pids.0C: not a hex byte string").
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace ecu::scenario_json {

using nlohmann::json;

constexpr size_t kMaxMessage = 4095;  // longest ISO 15765-2 message
constexpr int64_t kMaxDelayMs = 60000;

// Collects the first error with the place where it was found.
struct Ctx {
    std::string error;
    bool fail(const std::string& where, const std::string& what) {
        if (error.empty()) {
            error = where + ": " + what;
        }
        return false;
    }
};

// False when obj has a member not in allowed.
bool check_keys(Ctx& c, const json& obj, const std::string& where,
                std::initializer_list<const char*> allowed);

// A number, or a string read with base prefix ("0x55", "85"), within lo..hi.
bool get_int(Ctx& c, const json& v, const std::string& where, int64_t lo, int64_t hi, int64_t& out);

bool get_bool(Ctx& c, const json& v, const std::string& where, bool& out);

// Hex bytes with optional blanks between them: "0B B8", "0BB8"; 1..max_len of them.
bool get_hex_bytes(Ctx& c, const json& v, const std::string& where, size_t max_len,
                   std::vector<uint8_t>& out);

// Object keys naming a PID or InfoType: hex, with or without "0x".
bool get_hex_key(Ctx& c, const std::string& key, const std::string& where, uint8_t& out);

// The optional member "delay_ms" of obj, 0..kMaxDelayMs; out stays when it is absent.
bool parse_delay(Ctx& c, const json& obj, const std::string& where, int64_t& out);

// A string of 1..max_len characters.
bool get_text(Ctx& c, const json& v, const std::string& where, size_t max_len, std::string& out);

// A string or a list of strings, each turned into one fixed-size item.
bool get_text_list(Ctx& c, const json& v, const std::string& where, std::vector<std::string>& out);

}  // namespace ecu::scenario_json
