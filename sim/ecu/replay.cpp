#include "replay.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "bytes_text.h"
#include "isotp_sender.h"
#include "obd_services.h"

namespace ecu {
namespace {

std::string at_line(size_t line, const std::string& what) {
    return "line " + std::to_string(line) + ": " + what;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::vector<std::string> split_blanks(const std::string& line) {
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

// "(1767000000.123456)" -> microseconds.
bool parse_time(const std::string& s, int64_t& us) {
    if (s.size() < 4 || s.front() != '(' || s.back() != ')') {
        return false;
    }
    const std::string body = s.substr(1, s.size() - 2);
    const size_t dot = body.find('.');
    if (dot == std::string::npos || dot == 0 || dot > 12 || body.size() - dot - 1 < 1 ||
        body.size() - dot - 1 > 9) {
        return false;
    }
    int64_t sec = 0;
    for (size_t i = 0; i < dot; ++i) {
        const int d = hex_digit(body[i]);
        if (d < 0 || d > 9) {
            return false;
        }
        sec = sec * 10 + d;
    }
    int64_t frac = 0;
    const size_t digits = body.size() - dot - 1;
    for (size_t i = dot + 1; i < body.size(); ++i) {
        const int d = hex_digit(body[i]);
        if (d < 0 || d > 9) {
            return false;
        }
        frac = frac * 10 + d;
    }
    for (size_t i = digits; i < 6; ++i) {
        frac *= 10;
    }
    for (size_t i = 6; i < digits; ++i) {
        frac /= 10;
    }
    us = sec * 1000000 + frac;
    return true;
}

// "7E8#0641..." into a classic frame; an error text otherwise.
std::string parse_frame_text(const std::string& s, can_frame& f) {
    const size_t hash = s.find('#');
    if (hash == std::string::npos) {
        return "no '#' between identifier and data in \"" + s + "\"";
    }
    if (s.compare(hash, 2, "##") == 0) {
        return "a CAN FD frame (\"##\"); only classic CAN frames are replayed";
    }
    const std::string id = s.substr(0, hash);
    std::string data = s.substr(hash + 1);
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
        if (underscore != 16 || data.size() != 18 || hex_digit(data[17]) < 9) {
            return "malformed raw DLC suffix in \"" + s + "\"";
        }
        data.resize(16);
    }
    if (data.size() % 2 != 0) {
        return "odd number of hex digits in the data \"" + data + "\" (line cut?)";
    }
    if (data.size() > 2 * CAN_MAX_DLEN) {
        return "more than 8 data bytes in \"" + data + "\"";
    }
    std::memset(&f, 0, sizeof f);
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

// What an identifier is on an OBD-II bus.
struct Role {
    enum Kind { kFunctional, kPhysical, kAnswer } kind;
    Addressing addressing;
    int address;  // ECU address (physical requests and answers)
};

std::optional<Role> role_of(uint32_t can_id) {
    if ((can_id & CAN_EFF_FLAG) == 0) {
        const uint32_t id = can_id & CAN_SFF_MASK;
        if (id == 0x7DF) {
            return Role{Role::kFunctional, Addressing::k11Bit, 0};
        }
        if (id >= 0x7E0 && id <= 0x7E7) {
            return Role{Role::kPhysical, Addressing::k11Bit, static_cast<int>(id - 0x7E0)};
        }
        if (id >= 0x7E8 && id <= 0x7EF) {
            return Role{Role::kAnswer, Addressing::k11Bit, static_cast<int>(id - 0x7E8)};
        }
        return std::nullopt;
    }
    const uint32_t id = can_id & CAN_EFF_MASK;
    if (id == 0x18DB33F1u) {
        return Role{Role::kFunctional, Addressing::k29Bit, 0};
    }
    if ((id & 0xFFFFFF00u) == 0x18DAF100u) {
        return Role{Role::kAnswer, Addressing::k29Bit, static_cast<int>(id & 0xFF)};
    }
    if ((id & 0xFFFF00FFu) == 0x18DA00F1u) {
        return Role{Role::kPhysical, Addressing::k29Bit, static_cast<int>((id >> 8) & 0xFF)};
    }
    return std::nullopt;
}

std::string id_text(uint32_t can_id) {
    char buf[16];
    if ((can_id & CAN_EFF_FLAG) != 0) {
        std::snprintf(buf, sizeof buf, "%08X", can_id & CAN_EFF_MASK);
    } else {
        std::snprintf(buf, sizeof buf, "%03X", can_id & CAN_SFF_MASK);
    }
    return buf;
}

// The message of a single frame, or an error text.
std::string single_frame(const can_frame& f, std::vector<uint8_t>& message) {
    const size_t len = f.data[0] & 0x0F;
    if (len < 1 || len > 7 || len + 1 > f.can_dlc) {
        return "single frame of " + std::to_string(len) + " bytes in a frame of " +
               std::to_string(f.can_dlc) + " (line cut?)";
    }
    message.assign(f.data + 1, f.data + 1 + len);
    return {};
}

}  // namespace

std::optional<std::vector<LogFrame>> parse_candump(const std::string& text, std::string& error) {
    std::vector<LogFrame> frames;
    size_t line_no = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) {
            eol = text.size();
        }
        std::string line = text.substr(pos, eol - pos);
        pos = eol + 1;
        ++line_no;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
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
        const std::string bad = parse_frame_text(parts[2], lf.frame);
        if (!bad.empty()) {
            error = at_line(line_no, bad);
            return std::nullopt;
        }
        frames.push_back(lf);
    }
    if (frames.empty()) {
        error = at_line(std::max<size_t>(line_no, 1), "the log holds no frames");
        return std::nullopt;
    }
    return frames;
}

std::optional<Recording> Recording::build(const std::vector<LogFrame>& frames, std::string& error) {
    // First the ECUs: every identifier that answers, all in one addressing mode.
    std::optional<Addressing> mode;
    std::set<int> addresses;
    std::map<int, int> fills;
    for (const LogFrame& lf : frames) {
        const std::optional<Role> r = role_of(lf.frame.can_id);
        if (!r) {
            error = at_line(lf.line, "identifier " + id_text(lf.frame.can_id) +
                                         " is not an OBD-II tester or ECU identifier");
            return std::nullopt;
        }
        if (r->kind != Role::kAnswer) {
            continue;
        }
        if (mode && *mode != r->addressing) {
            error = at_line(lf.line, "ECU " + id_text(lf.frame.can_id) +
                                         " answers in the other addressing mode than the ECUs "
                                         "before it; one mode per log");
            return std::nullopt;
        }
        mode = r->addressing;
        addresses.insert(r->address);
        // The pad byte: the first byte after the message of a padded single frame.
        const size_t len = lf.frame.data[0] & 0x0F;
        if (fills.count(r->address) == 0 && lf.frame.can_dlc > 0 &&
            (lf.frame.data[0] & 0xF0) == kPciSingle && len >= 1 && len + 1 < lf.frame.can_dlc) {
            fills[r->address] = lf.frame.data[len + 1];
        }
    }
    if (!mode) {
        error = at_line(frames.back().line, "no ECU answers anywhere in the log");
        return std::nullopt;
    }

    Recording rec;
    rec.scenario_.addressing = *mode;
    std::map<int, size_t> index;  // address -> ECU index
    for (int a : addresses) {
        EcuScenario e;
        e.address = a;
        e.fill = fills.count(a) != 0 ? fills[a] : -1;
        index[a] = rec.scenario_.ecus.size();
        rec.scenario_.ecus.push_back(e);
    }
    if (!fills.empty()) {
        rec.scenario_.fill = static_cast<uint8_t>(fills.begin()->second);
    }
    rec.tables_.resize(rec.scenario_.ecus.size());

    // Then the exchanges, per ECU: the requests it was sent that have no final answer yet, and
    // its answer under way. An answer belongs to the latest open request it answers: a second
    // ECU may answer after the tester has asked the first one the next thing.
    struct Open {
        Entry* entry = nullptr;
        size_t occurrence = 0;
        std::vector<uint8_t> request;
        int64_t time_us = 0;
    };
    // Where an answer went in the table, so that a transfer fills in its message as its
    // consecutive frames come.
    struct Placed {
        Entry* entry = nullptr;
        size_t occurrence = 0;
        size_t index = 0;
    };
    struct Transfer {
        bool active = false;
        std::optional<Placed> placed;
        size_t length = 0;
        uint8_t sequence = 1;
        size_t received = 0;
    };
    constexpr size_t kMaxOpen = 16;
    std::vector<std::vector<Open>> open(rec.scenario_.ecus.size());
    std::vector<Transfer> transfer(rec.scenario_.ecus.size());

    auto attach = [&open](size_t ecu, int64_t time_us,
                          std::vector<uint8_t> message) -> std::optional<Placed> {
        if (message.empty()) {
            return std::nullopt;
        }
        const bool negative = message[0] == kNegativeResponse;
        for (size_t k = open[ecu].size(); k-- > 0;) {
            const Open& o = open[ecu][k];
            bool fits;
            if (negative) {
                fits = message.size() >= 2 && message[1] == o.request[0];
            } else {
                fits = message[0] == static_cast<uint8_t>(o.request[0] + kPositiveOffset);
                // Current data and vehicle information echo the PID or InfoType.
                if (fits && (o.request[0] == kSidCurrentData || o.request[0] == kSidVehicleInfo) &&
                    o.request.size() >= 2) {
                    fits = message.size() >= 2 && message[1] == o.request[1];
                }
            }
            if (!fits) {
                continue;
            }
            std::vector<TimedAnswer>& answers = o.entry->occurrences[o.occurrence];
            const bool pending =
                negative && message.size() >= 3 && message[2] == kNrcResponsePending;
            answers.push_back(TimedAnswer{std::max<int64_t>(0, time_us - o.time_us), message});
            const Placed placed{o.entry, o.occurrence, answers.size() - 1};
            if (!pending) {
                open[ecu].erase(open[ecu].begin() + static_cast<std::ptrdiff_t>(k));
            }
            return placed;
        }
        // No open request fits: the answer to a request from before the log began.
        return std::nullopt;
    };

    for (const LogFrame& lf : frames) {
        const Role r = *role_of(lf.frame.can_id);
        const can_frame& f = lf.frame;
        if (r.addressing != *mode) {
            continue;  // a probe in the other mode, which no ECU answered
        }
        if (r.kind != Role::kAnswer) {
            if (f.can_dlc < 1 || (f.data[0] & 0xF0) != kPciSingle) {
                continue;  // flow control (or a multi-frame request, which ECUs do not serve)
            }
            std::vector<uint8_t> req;
            const std::string bad = single_frame(f, req);
            if (!bad.empty()) {
                error = at_line(lf.line, "request on " + id_text(f.can_id) + ": " + bad);
                return std::nullopt;
            }
            const bool functional = r.kind == Role::kFunctional;
            for (const auto& [address, i] : index) {
                if (!functional && address != r.address) {
                    continue;
                }
                Entry& e = rec.tables_[i][Key{functional, req}];
                e.occurrences.emplace_back();
                if (open[i].size() >= kMaxOpen) {
                    open[i].erase(open[i].begin());
                }
                open[i].push_back(Open{&e, e.occurrences.size() - 1, req, lf.time_us});
            }
            continue;
        }
        const size_t i = index.at(r.address);
        const std::string who = "answer on " + id_text(f.can_id) + ": ";
        if (f.can_dlc < 1) {
            error = at_line(lf.line, who + "a frame without data");
            return std::nullopt;
        }
        const uint8_t pci = f.data[0] & 0xF0;
        Transfer& t = transfer[i];
        if (pci == kPciSingle) {
            std::vector<uint8_t> msg;
            const std::string bad = single_frame(f, msg);
            if (!bad.empty()) {
                error = at_line(lf.line, who + bad);
                return std::nullopt;
            }
            t.active = false;  // an unfinished transfer was given up
            attach(i, lf.time_us, std::move(msg));
        } else if (pci == kPciFirst) {
            const size_t len = static_cast<size_t>(f.data[0] & 0x0F) << 8 | f.data[1];
            if (f.can_dlc != 8 || len < 8) {
                error = at_line(lf.line, who + "first frame of " + std::to_string(len) +
                                             " bytes in a frame of " + std::to_string(f.can_dlc) +
                                             " (line cut?)");
                return std::nullopt;
            }
            // The whole message is placed at once: a transfer the tester did not let finish
            // is replayed as far as it went on the bus, the rest of its message pad bytes.
            const EcuScenario& e = rec.scenario_.ecus[i];
            std::vector<uint8_t> message(
                len, static_cast<uint8_t>(e.fill >= 0 ? e.fill : rec.scenario_.fill));
            std::copy(f.data + 2, f.data + 8, message.begin());
            t = Transfer{true, attach(i, lf.time_us, std::move(message)), len, 1, 6};
        } else if (pci == kPciConsecutive) {
            if (!t.active) {
                error = at_line(lf.line, who + "consecutive frame without a first frame");
                return std::nullopt;
            }
            const uint8_t seq = f.data[0] & 0x0F;
            if (seq != t.sequence) {
                error = at_line(lf.line, who + "consecutive frame " + std::to_string(seq) +
                                             " where " + std::to_string(t.sequence) + " was due");
                return std::nullopt;
            }
            const size_t n = std::min<size_t>(7, t.length - t.received);
            if (f.can_dlc < n + 1) {
                error = at_line(lf.line, who + "consecutive frame of " + std::to_string(f.can_dlc) +
                                             " bytes where " + std::to_string(n + 1) +
                                             " were due (line cut?)");
                return std::nullopt;
            }
            if (t.placed) {
                std::vector<uint8_t>& m =
                    t.placed->entry->occurrences[t.placed->occurrence][t.placed->index].message;
                std::copy(f.data + 1, f.data + 1 + n,
                          m.begin() + static_cast<std::ptrdiff_t>(t.received));
            }
            t.received += n;
            t.sequence = static_cast<uint8_t>((t.sequence + 1) & 0x0F);
            t.active = t.received < t.length;
        } else {
            error = at_line(lf.line, who + "a flow control or unknown frame type from an ECU");
            return std::nullopt;
        }
    }
    return rec;
}

std::vector<TimedAnswer> Recording::next_answers(size_t ecu, bool functional,
                                                 std::span<const uint8_t> request) {
    if (ecu >= tables_.size()) {
        return {};
    }
    auto it = tables_[ecu].find(Key{functional, {request.begin(), request.end()}});
    if (it == tables_[ecu].end() || it->second.occurrences.empty()) {
        return {};
    }
    Entry& e = it->second;
    std::vector<TimedAnswer> out = e.occurrences[e.next];
    e.next = (e.next + 1) % e.occurrences.size();
    return out;
}

size_t Recording::request_count(size_t ecu) const {
    return ecu < tables_.size() ? tables_[ecu].size() : 0;
}

std::optional<Recording> load_recording(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open log " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) {
        error = "cannot read log " + path;
        return std::nullopt;
    }
    std::optional<Recording> rec;
    if (auto frames = parse_candump(buf.str(), error)) {
        rec = Recording::build(*frames, error);
    }
    if (!rec) {
        error = path + ": " + error;
    }
    return rec;
}

}  // namespace ecu
