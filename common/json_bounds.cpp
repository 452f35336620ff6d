#include "common/json_bounds.h"

#include <array>
#include <cstdio>

namespace {

// Member counts of the open containers; a limit above this is treated as this.
constexpr int kMaxTrackedDepth = 64;

std::string limit_text(std::size_t got, const char* what, std::size_t limit) {
    return std::to_string(got) + " " + what + ", at most " + std::to_string(limit);
}

// Length of the well-formed UTF-8 sequence at text[at], or 0 when there is none.
std::size_t utf8_sequence(std::string_view text, std::size_t at) {
    const auto b = static_cast<unsigned char>(text[at]);
    std::size_t len = 0;
    unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        lo = b == 0xE0 ? 0xA0 : 0x80;
        hi = b == 0xED ? 0x9F : 0xBF;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        lo = b == 0xF0 ? 0x90 : 0x80;
        hi = b == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (at + len > text.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(text[at + k]);
        if (k == 1 ? (c < lo || c > hi) : (c & 0xC0) != 0x80) {
            return 0;
        }
    }
    return len;
}

}  // namespace

std::string json_bounds_fault(std::string_view text, const JsonLimits& limits) {
    if (text.size() > limits.max_bytes) {
        return limit_text(text.size(), "bytes", limits.max_bytes);
    }
    const int max_depth = limits.max_depth < kMaxTrackedDepth ? limits.max_depth : kMaxTrackedDepth;
    // Entries of each open container, counted by its separators (a trailing one of
    // invalid JSON counts too, which only makes the bound stricter).
    std::array<std::size_t, kMaxTrackedDepth + 1> members{};
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    std::size_t text_len = 0;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
                continue;
            }
            if (++text_len > limits.max_text) {
                return "a text longer than " + std::to_string(limits.max_text) + " bytes";
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                text_len = 0;
                break;
            case '{':
            case '[':
                if (depth >= max_depth) {
                    return "nested deeper than " + std::to_string(max_depth);
                }
                members[static_cast<std::size_t>(++depth)] = 1;
                break;
            case '}':
            case ']':
                if (depth > 0) {
                    --depth;
                }
                break;
            case ',':
                if (depth > 0 && ++members[static_cast<std::size_t>(depth)] > limits.max_members) {
                    return "more than " + std::to_string(limits.max_members) + " entries in a list";
                }
                break;
            default:
                break;
        }
    }
    return {};
}

std::string log_prefix(std::string_view text, std::size_t max_bytes) {
    std::size_t cut = text.size() > max_bytes ? max_bytes : text.size();
    // Not inside a UTF-8 sequence: back to its lead byte (at most three steps).
    for (int step = 0; step < 3 && cut < text.size() && cut > 0 &&
                       (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80;
         ++step) {
        --cut;
    }
    const std::string_view head = text.substr(0, cut);
    std::string out;
    out.reserve(head.size() + 32);
    for (std::size_t i = 0; i < head.size();) {
        const char c = head[i];
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x80) {
            // Whole sequences as they are; a byte that is not UTF-8 escaped like a control.
            if (const std::size_t len = utf8_sequence(head, i); len > 0) {
                out.append(head.substr(i, len));
                i += len;
                continue;
            }
        }
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (b < 0x20 || b >= 0x7F) {
            std::array<char, 8> hex{};
            std::snprintf(hex.data(), hex.size(), "\\x%02x", b);
            out += hex.data();
        } else {
            out += c;
        }
        ++i;
    }
    if (text.size() > max_bytes) {
        out += "... (" + std::to_string(text.size()) + " bytes)";
    }
    return out;
}
