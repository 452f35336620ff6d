/*
 * Checks single JSON values and converts them to plain C++ types for the scenario parsers. A
 * reader returns true with the result in its out parameter, or records place and reason in the Ctx
 * and returns false, so that calls can be chained with || and &&. The integer, boolean and key
 * readers write out only on success, which lets callers pass a field that already holds its
 * default. The readers of byte strings and lists may leave out partly filled when they fail.
 */
#include "sim/ecu/scenario_json.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "sim/ecu/bytes_text.h"

namespace ecu::scenario_json {

// obj must be an object, as key() throws on the iterators of other JSON values. Refusing unknown
// names makes a misspelt optional member an error, where it would otherwise silently leave the
// default in force.
bool check_keys(Ctx& c, const json& obj, const std::string& where,
                std::initializer_list<const char*> allowed) {
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        bool known = false;
        for (const char* k : allowed) {
            if (it.key() == k) {
                known = true;
            }
        }
        if (!known) {
            return c.fail(where, "unknown member \"" + it.key() + "\"");
        }
    }
    return true;
}

bool get_int(Ctx& c, const json& v, const std::string& where, int64_t lo, int64_t hi,
             int64_t& out) {
    int64_t val = 0;
    // Holds for signed and unsigned integers but not for floating-point numbers, so 5.0 is
    // refused.
    if (v.is_number_integer()) {
        val = v.get<int64_t>();
    } else if (v.is_string()) {
        const std::string s = v.get<std::string>();
        // Twenty characters are enough for the longest 64-bit decimal, a sign and 19 digits.
        if (s.empty() || s.size() > 20) {
            return c.fail(where, "not a number");
        }
        // "0x.." is hex, anything else decimal (a leading zero does not mean octal).
        const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
        // strtoll sets errno on overflow but does not reset it on success, so an old value has to
        // be cleared first.
        errno = 0;
        char* end = nullptr;
        long long parsed = std::strtoll(s.c_str(), &end, hex ? 16 : 10);
        // Refuses overflow, text without digits and trailing characters: "12ms" stops at the m. A
        // bare "0x" is too short to count as hex, reads as decimal 0 and stops at the x.
        if (errno != 0 || end == s.c_str() || *end != '\0') {
            return c.fail(where, "not a number: \"" + s + "\"");
        }
        val = parsed;
    } else {
        return c.fail(where, "must be a number");
    }
    if (val < lo || val > hi) {
        return c.fail(where, "out of range " + std::to_string(lo) + ".." + std::to_string(hi));
    }
    out = val;
    return true;
}

bool get_bool(Ctx& c, const json& v, const std::string& where, bool& out) {
    if (!v.is_boolean()) {
        return c.fail(where, "must be true or false");
    }
    out = v.get<bool>();
    return true;
}

bool get_hex_bytes(Ctx& c, const json& v, const std::string& where, size_t max_len,
                   std::vector<uint8_t>& out) {
    if (!v.is_string()) {
        return c.fail(where, "must be a string of hex bytes");
    }
    const std::string s = v.get<std::string>();
    out.clear();
    // The first digit of a byte while it waits for its second, or -1. For "0BB8", 0 waits and B
    // completes 11, then B waits and 8 completes 11 * 16 + 8 = 184.
    int high = -1;
    for (char ch : s) {
        if (ch == ' ') {
            // Blanks may separate bytes but not split one: "0 B" fails.
            if (high >= 0) {
                return c.fail(where, "odd hex digit in \"" + s + "\"");
            }
            continue;
        }
        int d = hex_digit(ch);
        if (d < 0) {
            return c.fail(where, "not a hex byte string: \"" + s + "\"");
        }
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<uint8_t>(high * 16 + d));
            high = -1;
        }
    }
    if (high >= 0) {
        return c.fail(where, "odd number of hex digits in \"" + s + "\"");
    }
    // Also catches a string of blanks only, which reaches this point without any byte.
    if (out.empty() || out.size() > max_len) {
        return c.fail(where, "needs 1.." + std::to_string(max_len) + " bytes");
    }
    return true;
}

bool get_hex_key(Ctx& c, const std::string& key, const std::string& where, uint8_t& out) {
    std::string s = key;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s = s.substr(2);
    }
    // With at most two digits the value cannot exceed 255, so the cast below loses nothing. "C",
    // "0C" and "0x0C" all give 12, which is why callers must look for duplicates by value.
    if (s.empty() || s.size() > 2) {
        return c.fail(where, "key \"" + key + "\" is not a hex byte");
    }
    int val = 0;
    for (char ch : s) {
        int d = hex_digit(ch);
        if (d < 0) {
            return c.fail(where, "key \"" + key + "\" is not a hex byte");
        }
        val = val * 16 + d;
    }
    out = static_cast<uint8_t>(val);
    return true;
}

bool parse_delay(Ctx& c, const json& obj, const std::string& where, int64_t& out) {
    if (!obj.contains("delay_ms")) {
        return true;
    }
    return get_int(c, obj["delay_ms"], where + ".delay_ms", 0, kMaxDelayMs, out);
}

bool get_text(Ctx& c, const json& v, const std::string& where, size_t max_len, std::string& out) {
    if (!v.is_string()) {
        return c.fail(where, "must be a string");
    }
    out = v.get<std::string>();
    // The length is counted in bytes, so a character outside ASCII takes more than one.
    if (out.empty() || out.size() > max_len) {
        return c.fail(where, "needs 1.." + std::to_string(max_len) + " characters");
    }
    return true;
}

bool get_text_list(Ctx& c, const json& v, const std::string& where, std::vector<std::string>& out) {
    out.clear();
    if (v.is_string()) {
        out.push_back(v.get<std::string>());
        return true;
    }
    // At most 255 items, so that the number of them fits in one byte. Empty strings are let
    // through here; checking the items is left to the caller.
    if (!v.is_array() || v.empty() || v.size() > 0xFF) {
        return c.fail(where, "must be a string or a list of 1..255 strings");
    }
    for (size_t i = 0; i < v.size(); ++i) {
        if (!v[i].is_string()) {
            return c.fail(where + "[" + std::to_string(i) + "]", "must be a string");
        }
        out.push_back(v[i].get<std::string>());
    }
    return true;
}

}  // namespace ecu::scenario_json
