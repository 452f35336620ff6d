// Small text helpers shared by the readers of recorded bus logs (candump -L, ELM327, CSV).
#pragma once

#include <linux/can.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sim/ecu/bytes_text.h"

namespace ecu {

inline std::string at_line(size_t line, const std::string& what) {
    return "line " + std::to_string(line) + ": " + what;
}

// Takes the next line of text from pos (without its line end, a CR before it dropped) and
// moves pos past it; false at the end of the text.
inline bool next_line(const std::string& text, size_t& pos, std::string& line) {
    if (pos >= text.size()) {
        return false;
    }
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) {
        eol = text.size();
    }
    line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return true;
}

inline bool all_hex(const std::string& s) {
    for (char c : s) {
        if (hex_digit(c) < 0) {
            return false;
        }
    }
    return !s.empty();
}

inline std::vector<std::string> split_blanks(const std::string& line) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : line) {
        if (c == ' ' || c == '\t') {
            if (!cur.empty()) {
                out.push_back(cur);
                cur.clear();
            }
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) {
        out.push_back(cur);
    }
    return out;
}

// Decimal digits only, at most `max_digits` of them, into `value`.
inline bool decimal_value(const std::string& s, size_t max_digits, int64_t& value) {
    if (s.empty() || s.size() > max_digits) {
        return false;
    }
    value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    return true;
}

// "1767000000.123456" (1 to 12 digits, a point, 1 to 9 digits) -> microseconds.
inline bool decimal_seconds_us(const std::string& s, int64_t& us) {
    const size_t dot = s.find('.');
    if (dot == std::string::npos) {
        return false;
    }
    const std::string frac_text = s.substr(dot + 1);
    int64_t sec = 0;
    int64_t frac = 0;
    if (!decimal_value(s.substr(0, dot), 12, sec) || !decimal_value(frac_text, 9, frac)) {
        return false;
    }
    for (size_t i = frac_text.size(); i < 6; ++i) {
        frac *= 10;
    }
    for (size_t i = 6; i < frac_text.size(); ++i) {
        frac /= 10;
    }
    us = sec * 1000000 + frac;
    return true;
}

// A time of day "12:34:56.789" or "34:56.789" (the fraction optional) -> microseconds.
inline bool clock_time_us(const std::string& s, int64_t& us) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t colon; (colon = s.find(':', start)) != std::string::npos; start = colon + 1) {
        parts.push_back(s.substr(start, colon - start));
    }
    parts.push_back(s.substr(start));
    if (parts.size() < 2 || parts.size() > 3) {
        return false;
    }
    int64_t total = 0;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        int64_t v = 0;
        if (!decimal_value(parts[i], 2, v) || v > 59) {
            return false;
        }
        total = total * 60 + v;
    }
    int64_t sec_us = 0;
    int64_t whole = 0;
    const std::string& last = parts.back();
    if (last.find('.') != std::string::npos) {
        if (!decimal_seconds_us(last, sec_us) || last.find('.') > 2) {
            return false;
        }
    } else if (decimal_value(last, 2, whole)) {
        sec_us = whole * 1000000;
    } else {
        return false;
    }
    us = total * 60 * 1000000 + sec_us;
    return true;
}

// A time stamp as loggers write it: "12:34:56.789" or "1767000000.123", bare or in [] or ().
inline bool time_stamp_us(std::string s, int64_t& us) {
    if (s.size() >= 2 &&
        ((s.front() == '[' && s.back() == ']') || (s.front() == '(' && s.back() == ')'))) {
        s = s.substr(1, s.size() - 2);
    }
    if (s.find(':') != std::string::npos) {
        return clock_time_us(s, us);
    }
    return decimal_seconds_us(s, us);
}

// A classic data frame; `bytes` holds at most 8 data bytes (callers check).
inline can_frame make_frame(uint32_t can_id, const std::vector<uint8_t>& bytes) {
    can_frame f;
    std::memset(&f, 0, sizeof f);
    f.can_id = can_id;
    f.can_dlc = static_cast<uint8_t>(bytes.size() < CAN_MAX_DLEN ? bytes.size() : CAN_MAX_DLEN);
    std::memcpy(f.data, bytes.data(), f.can_dlc);
    return f;
}

// Hex digit pairs ("06410C" or with blanks removed before) into bytes; false on anything else.
inline bool hex_bytes(const std::string& s, std::vector<uint8_t>& out) {
    if (s.size() % 2 != 0 || !all_hex(s)) {
        return false;
    }
    out.clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(hex_digit(s[i]) << 4 | hex_digit(s[i + 1])));
    }
    return true;
}

inline std::string upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return s;
}

}  // namespace ecu
