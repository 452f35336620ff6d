// Reader of candump -L logs ("(<sec>.<usec>) <iface> <id>#<hex>").
#include <algorithm>
#include <cstring>

#include "sim/ecu/replay.h"
#include "sim/ecu/replay_text.h"

namespace ecu {
namespace {

// "(1767000000.123456)" -> microseconds.
bool parse_time(const std::string& s, int64_t& us) {
    // The size test comes first because front() and back() need a non-empty string.
    if (s.size() < 4 || s.front() != '(' || s.back() != ')') {
        return false;
    }
    return decimal_seconds_us(s.substr(1, s.size() - 2), us);
}

// "7E8#0641..." into a classic frame; an error text otherwise.
std::string parse_frame_text(const std::string& s, can_frame& f) {
    const size_t hash = s.find('#');
    if (hash == std::string::npos) {
        return "no '#' between identifier and data in \"" + s + "\"";
    }
    // Must precede the split at the first '#', or the second one would end up in the data and be
    // reported as a bad digit.
    if (s.compare(hash, 2, "##") == 0) {
        return "a CAN FD frame (\"##\"); only classic CAN frames are replayed";
    }
    const std::string id = s.substr(0, hash);
    std::string data = s.substr(hash + 1);
    // The number of digits, not the value, selects the format: 7E8 is an 11-bit identifier,
    // 000007E8 a 29-bit one. The limit of eight also keeps the shifts below within 32 bits.
    if (id.size() != 3 && id.size() != 8) {
        return "identifier \"" + id + "\" has " + std::to_string(id.size()) +
               " digits, not 3 (11-bit) or 8 (29-bit)";
    }
    uint32_t value = 0;
    for (char c : id) {
        const int d = hex_digit(c);
        if (d < 0) {
            return "identifier \"" + id + "\" is not hexadecimal";
        }
        value = (value << 4) | static_cast<uint32_t>(d);
    }
    if (id.size() == 3 && value > CAN_SFF_MASK) {
        return "identifier " + id + " is beyond 11 bits";
    }
    if (id.size() == 8 && value > CAN_EFF_MASK) {
        return "identifier " + id + " is an error frame or beyond 29 bits";
    }
    if (!data.empty() && (data[0] == 'R' || data[0] == 'r')) {
        return "a remote frame (\"#R\"); only data frames are replayed";
    }
    // A classic 8-byte frame may name its raw DLC (9..15) after '_'.
    const size_t underscore = data.find('_');
    if (underscore != std::string::npos) {
        // Sixteen data digits, '_' and one digit from 9 to F make 18 characters. The suffix is
        // then dropped, so the frame keeps a length of 8.
        if (underscore != 16 || data.size() != 18 || hex_digit(data[17]) < 9) {
            return "malformed raw DLC suffix in \"" + s + "\"";
        }
        data.resize(16);
    }
    // An even count is what lets the loop below read digits in pairs without running past the end.
    if (data.size() % 2 != 0) {
        return "odd number of hex digits in the data \"" + data + "\" (line cut?)";
    }
    if (data.size() > 2 * CAN_MAX_DLEN) {
        return "more than 8 data bytes in \"" + data + "\"";
    }
    std::memset(&f, 0, sizeof f);
    // The flag is what later separates the two formats, as role_of() tests it: 18DAF110 is stored
    // as 0x98DAF110. Empty data is accepted and gives a length of 0.
    f.can_id = value | (id.size() == 8 ? CAN_EFF_FLAG : 0u);
    f.can_dlc = static_cast<uint8_t>(data.size() / 2);
    for (size_t i = 0; i < f.can_dlc; ++i) {
        const int hi = hex_digit(data[2 * i]);
        const int lo = hex_digit(data[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return "data \"" + data + "\" is not hexadecimal";
        }
        f.data[i] = static_cast<uint8_t>((hi << 4) | lo);
    }
    return {};
}

}  // namespace

// One bad line refuses the whole log, so a recording is never built from part of it. Frames keep
// the order of the log, and their times are not compared with each other.
std::optional<std::vector<LogFrame>> parse_candump(const std::string& text, std::string& error) {
    std::vector<LogFrame> frames;
    size_t line_no = 0;
    size_t pos = 0;
    std::string line;
    while (next_line(text, pos, line)) {
        // Blank lines are counted before they are skipped, so that error messages match the line
        // numbers of the log.
        ++line_no;
        const std::vector<std::string> parts = split_blanks(line);
        if (parts.empty()) {
            continue;
        }
        if (parts.size() != 3) {
            error = at_line(line_no, "expected \"(<time>) <interface> <id>#<data>\", got \"" +
                                         line.substr(0, 80) + "\"");
            return std::nullopt;
        }
        LogFrame lf;
        lf.line = line_no;
        if (!parse_time(parts[0], lf.time_us)) {
            error = at_line(line_no, "malformed time \"" + parts[0].substr(0, 40) + "\"");
            return std::nullopt;
        }
        // The interface name in parts[1] is not looked at: frames from several interfaces end up
        // in one sequence.
        const std::string bad = parse_frame_text(parts[2], lf.frame);
        if (!bad.empty()) {
            error = at_line(line_no, bad);
            return std::nullopt;
        }
        frames.push_back(lf);
    }
    if (frames.empty()) {
        // Text without a single line leaves line_no at 0; the maximum keeps the reported number
        // 1-based.
        error = at_line(std::max<size_t>(line_no, 1), "the log holds no frames");
        return std::nullopt;
    }
    return frames;
}

}  // namespace ecu
