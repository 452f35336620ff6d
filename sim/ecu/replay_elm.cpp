// Reader of ELM327 logs with headers on (ATH1): the commands the tester typed and the frames the
// adapter printed, one per line, each line optionally after a time stamp.
#include <optional>
#include <string>
#include <vector>

#include "sim/ecu/replay.h"
#include "sim/ecu/replay_text.h"

namespace ecu {
namespace {

constexpr uint32_t kFunctional11 = 0x7DF;
constexpr uint32_t kFunctional29 = 0x18DB33F1u | CAN_EFF_FLAG;
constexpr uint8_t kDefaultPriority = 0x18;  // of a 29-bit header given with 6 digits
constexpr size_t kShown = 60;               // characters of a line quoted in an error

// What an ELM327 (or a compatible adapter) prints instead of an answer; none of these is hex.
constexpr const char* kElmMessages[] = {
    "NO DATA",     "OK",         "SEARCHING",  "STOPPED",   "?",          "ELM327",    "BUS INIT",
    "BUS BUSY",    "BUS ERROR",  "CAN ERROR",  "<DATA ERR", "DATA ERROR", "<RX ERROR", "RX ERROR",
    "BUFFER FULL", "UNABLE TO",  "FB ERROR",   "LV RESET",  "ACT ALERT",  "ERR",       "STN",
    "OBDLINK",     "NO CONNECT", "CONNECTING", "PROTOCOL",
};

bool is_elm_message(const std::string& text) {
    const std::string up = upper(text);
    for (const char* m : kElmMessages) {
        if (up.rfind(m, 0) == 0) {
            return true;
        }
    }
    return false;
}

enum class LineKind { kRequest, kAnswer, kUnknown };

// A hex line is a request ("01 0C", "010C") or an answer with its identifier ("7E8 04 41 0C ..",
// "18 DA F1 10 04 41 0C ..", "7E804410C.."). After the prompt it is always a request.
LineKind classify(const std::vector<std::string>& tokens, const std::string& joined) {
    if (tokens.size() == 1) {
        if (joined.size() % 2 == 1) {
            return joined.size() >= 5 ? LineKind::kAnswer : LineKind::kRequest;
        }
        if (joined.size() >= 10 && joined.rfind("18", 0) == 0) {
            return LineKind::kAnswer;
        }
        return joined.size() <= 14 ? LineKind::kRequest : LineKind::kUnknown;
    }
    if (tokens[0].size() == 3) {
        return LineKind::kAnswer;
    }
    if (tokens[0] == "18" && tokens.size() >= 5) {
        return LineKind::kAnswer;
    }
    if (tokens.size() > 8) {
        return LineKind::kUnknown;
    }
    for (size_t i = 0; i < tokens.size(); ++i) {
        const bool count_digit = i + 1 == tokens.size() && tokens[i].size() == 1;
        if (tokens[i].size() != 2 && !count_digit) {
            return LineKind::kUnknown;
        }
    }
    return LineKind::kRequest;
}

bool hex_value(const std::string& s, uint32_t& v) {
    if (!all_hex(s) || s.size() > 8) {
        return false;
    }
    v = 0;
    for (char c : s) {
        v = (v << 4) | static_cast<uint32_t>(hex_digit(c));
    }
    return true;
}

class ElmReader {
public:
    // One line; an error text, or empty when it was read (or is not a frame).
    std::string line(size_t no, const std::string& text);
    std::optional<ParsedLog> finish(size_t last_line, std::string& error);

private:
    std::string timing(size_t no, bool stamped, int64_t stamp, int64_t& t);
    std::string at_command(const std::string& cmd);
    std::string request(size_t no, int64_t t, std::string hex);
    std::string answer(size_t no, int64_t t, const std::vector<std::string>& tokens,
                       const std::string& joined);

    std::vector<LogFrame> frames_;
    std::vector<size_t> on_default_;  // requests to the default (functional) header
    std::optional<uint32_t> header_;  // set by ATSH
    uint32_t priority_ = kDefaultPriority;
    bool headers_on_ = true;          // unknown counts as on; ATH0 and resets turn them off
    std::optional<bool> timed_;       // whether frame lines carry a time stamp
    std::optional<bool> answers_29_;  // mode of the first ECU answer
    int64_t last_stamp_ = 0;
    size_t last_request_ = 0;  // index into frames_
    bool searching_ = false;   // the adapter said SEARCHING... after the last request
};

std::string ElmReader::line(size_t no, const std::string& text) {
    std::vector<std::string> tokens = split_blanks(text);
    int64_t stamp = 0;
    const bool stamped = !tokens.empty() && time_stamp_us(tokens[0], stamp);
    if (stamped) {
        tokens.erase(tokens.begin());
    }
    bool prompt = false;
    if (!tokens.empty() && tokens[0][0] == '>') {
        prompt = true;
        const size_t rest = tokens[0].find_first_not_of('>');
        if (rest == std::string::npos) {
            tokens.erase(tokens.begin());
        } else {
            tokens[0].erase(0, rest);
        }
    }
    if (tokens.empty()) {
        return {};  // a blank line, a time alone or the prompt alone
    }
    std::string joined;
    std::string spaced;
    for (const std::string& t : tokens) {
        joined += t;
        spaced += (spaced.empty() ? "" : " ") + t;
    }
    const std::string up = upper(joined);
    if (up.size() > 2 && up.rfind("AT", 0) == 0) {
        return at_command(up.substr(2));
    }
    if (!all_hex(up)) {
        if (is_elm_message(spaced)) {
            // While the adapter looks for the vehicle's protocol, the time is its own.
            searching_ = searching_ || up.rfind("SEARCHING", 0) == 0 || up.rfind("BUSINIT", 0) == 0;
            return {};
        }
        return "not an ELM327 command, answer or message: \"" + text.substr(0, kShown) + "\"";
    }
    // After the prompt comes the command, or (echo off) the answer with its identifier.
    LineKind kind = classify(tokens, joined);
    if (prompt && (tokens.size() == 1 || kind != LineKind::kAnswer)) {
        kind = LineKind::kRequest;
    }
    if (kind == LineKind::kUnknown) {
        return "neither a request nor an answer with its identifier: \"" + text.substr(0, kShown) +
               "\"";
    }
    if (!headers_on_ && !prompt) {
        return "a line without identifier after the headers were turned off (ATH0 or a "
               "reset); record with ATH1";
    }
    int64_t t = 0;
    std::string bad = timing(no, stamped, stamp, t);
    if (bad.empty()) {
        bad = kind == LineKind::kRequest ? request(no, t, joined) : answer(no, t, tokens, joined);
    }
    return bad;
}

// A log with time stamps: a frame line without one (some loggers stamp only what they send)
// takes the time of the line before. Without any: 1 ms a line.
std::string ElmReader::timing(size_t no, bool stamped, int64_t stamp, int64_t& t) {
    if (!timed_) {
        timed_ = stamped;
    }
    if (!*timed_ && stamped) {
        return "a time stamp where the lines before had none";
    }
    if (stamped) {
        last_stamp_ = stamp;
    }
    t = *timed_ ? last_stamp_ : static_cast<int64_t>(no) * 1000;
    return {};
}

// The settings that change what goes on the bus or how answers are printed; others are taken
// as they come (ATE0, ATL0, ATSP6, ATCAF1 ...).
std::string ElmReader::at_command(const std::string& cmd) {
    if (cmd == "H0" || cmd == "Z" || cmd == "D" || cmd == "WS") {
        headers_on_ = false;
        if (cmd != "H0") {
            header_.reset();
            priority_ = kDefaultPriority;
        }
    } else if (cmd == "H1") {
        headers_on_ = true;
    } else if (cmd.rfind("SH", 0) == 0) {
        const std::string h = cmd.substr(2);
        uint32_t v = 0;
        if (!hex_value(h, v) || (h.size() != 3 && h.size() != 6 && h.size() != 8)) {
            return "ATSH with \"" + h.substr(0, 10) + "\", not 3, 6 or 8 hex digits";
        }
        if (h.size() == 3 && v > CAN_SFF_MASK) {
            return "ATSH " + h + " is beyond 11 bits";
        }
        if (h.size() == 8 && v > CAN_EFF_MASK) {
            return "ATSH " + h + " is beyond 29 bits";
        }
        header_ = h.size() == 3   ? v
                  : h.size() == 6 ? (priority_ << 24 | v) | CAN_EFF_FLAG
                                  : v | CAN_EFF_FLAG;
    } else if (cmd.rfind("CP", 0) == 0) {
        uint32_t v = 0;
        if (cmd.size() != 4 || !hex_value(cmd.substr(2), v) || v > 0x1F) {
            return "ATCP with \"" + cmd.substr(2, 10) + "\", not a priority 00 to 1F";
        }
        priority_ = v;
    }
    return {};
}

std::string ElmReader::request(size_t no, int64_t t, std::string hex) {
    if (hex.size() % 2 == 1) {
        hex.pop_back();  // the number of answers to wait for ("01 0C 1")
    }
    std::vector<uint8_t> msg;
    if (!hex_bytes(hex, msg) || msg.empty() || msg.size() > 7) {
        return "request \"" + hex.substr(0, 20) + "\" is not 1 to 7 bytes";
    }
    std::vector<uint8_t> data{static_cast<uint8_t>(msg.size())};
    data.insert(data.end(), msg.begin(), msg.end());
    data.resize(CAN_MAX_DLEN, 0x00);  // the adapter pads with zeros
    if (!header_) {
        on_default_.push_back(frames_.size());
    }
    last_request_ = frames_.size();
    searching_ = false;
    frames_.push_back(LogFrame{no, t, make_frame(header_.value_or(kFunctional11), data)});
    return {};
}

std::string ElmReader::answer(size_t no, int64_t t, const std::vector<std::string>& tokens,
                              const std::string& joined) {
    std::string id;
    std::string data;
    if (tokens.size() == 1) {
        id = joined.substr(0, joined.size() % 2 == 0 ? 8 : 3);
        data = joined.substr(id.size());
    } else {
        size_t k = tokens[0].size() == 3 ? 1 : 4;
        for (size_t i = 0; i < k; ++i) {
            id += tokens[i];
        }
        if (k + 1 < tokens.size() && tokens[k].size() == 1) {
            ++k;  // the data length, printed with ATD1
        }
        for (; k < tokens.size(); ++k) {
            if (tokens[k].size() != 2) {
                return "answer byte \"" + tokens[k].substr(0, 10) + "\" is not two hex digits";
            }
            data += tokens[k];
        }
    }
    uint32_t v = 0;
    std::vector<uint8_t> bytes;
    if (!hex_value(id, v) || (id.size() == 3 && v > CAN_SFF_MASK) ||
        (id.size() == 8 && v > CAN_EFF_MASK)) {
        return "answer identifier \"" + id + "\" is not an 11-bit or 29-bit identifier";
    }
    if (!hex_bytes(data, bytes) || bytes.empty() || bytes.size() > CAN_MAX_DLEN) {
        return "answer of " + std::to_string(data.size()) +
               " hex digits after its identifier, not 1 to 8 bytes";
    }
    const bool ext = id.size() == 8;
    const bool ecu = ext ? (v & 0xFFFFFF00u) == 0x18DAF100u : v >= 0x7E8 && v <= 0x7EF;
    if (ecu && !answers_29_) {
        answers_29_ = ext;
    }
    if (searching_ && last_request_ < frames_.size()) {
        // The request reached the ECU once the protocol was found: the first answer counts
        // as immediate, not after the adapter's search.
        frames_[last_request_].time_us = t;
        searching_ = false;
    }
    frames_.push_back(LogFrame{no, t, make_frame(v | (ext ? CAN_EFF_FLAG : 0u), bytes)});
    return {};
}

std::optional<ParsedLog> ElmReader::finish(size_t last_line, std::string& error) {
    if (frames_.empty()) {
        error = at_line(std::max<size_t>(last_line, 1), "the log holds no frames");
        return std::nullopt;
    }
    // The adapter's default header is the functional one of the protocol it found.
    const uint32_t functional = answers_29_.value_or(false) ? kFunctional29 : kFunctional11;
    for (size_t i : on_default_) {
        frames_[i].frame.can_id = functional;
    }
    ParsedLog out;
    out.frames = std::move(frames_);
    out.form = *timed_ ? "ELM327 log (headers on) with time stamps"
                       : "ELM327 log (headers on) without time stamps: the recorded order, "
                         "1 ms a line";
    return out;
}

}  // namespace

std::optional<ParsedLog> parse_elm327(const std::string& text, std::string& error) {
    ElmReader reader;
    size_t line_no = 0;
    size_t pos = 0;
    // The adapter ends its lines with CR; a capture keeps them, with or without LF.
    const char eol_char = text.find('\n') == std::string::npos ? '\r' : '\n';
    while (pos < text.size()) {
        size_t eol = text.find(eol_char, pos);
        if (eol == std::string::npos) {
            eol = text.size();
        }
        std::string line = text.substr(pos, eol - pos);
        pos = eol + 1;
        ++line_no;
        for (char& c : line) {
            if (c == '\r') {
                c = ' ';
            }
        }
        const std::string bad = reader.line(line_no, line);
        if (!bad.empty()) {
            error = at_line(line_no, bad);
            return std::nullopt;
        }
    }
    return reader.finish(line_no, error);
}

}  // namespace ecu
