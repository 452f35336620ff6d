#include "sim/ecu/replay.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "sim/ecu/bytes_text.h"
#include "sim/ecu/isotp_sender.h"
#include "sim/ecu/obd_services.h"
#include "sim/ecu/replay_text.h"

namespace ecu {
namespace {

// "(1767000000.123456)" -> microseconds.
bool parse_time(const std::string& s, int64_t& us) {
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

// The ECUs of a log (every identifier that answers, all in one addressing mode, with the pad
// byte of their single frames) and the frames on other identifiers.
struct Survey {
    Addressing mode = Addressing::k11Bit;
    std::set<int> addresses;
    std::map<int, int> fills;
    size_t foreign = 0;              // frames on identifiers that are neither tester nor ECU
    std::set<uint32_t> foreign_ids;  // their identifiers (the first kMaxForeignIds)
    size_t first_foreign_line = 0;
};
constexpr size_t kMaxForeignIds = 4096;

std::optional<Survey> survey(const std::vector<LogFrame>& frames, std::string& error) {
    Survey s;
    std::optional<Addressing> mode;
    for (const LogFrame& lf : frames) {
        const std::optional<Role> r = role_of(lf.frame.can_id);
        if (!r) {
            s.first_foreign_line = s.foreign++ == 0 ? lf.line : s.first_foreign_line;
            if (s.foreign_ids.size() < kMaxForeignIds) {
                s.foreign_ids.insert(lf.frame.can_id);
            }
            continue;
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
        s.addresses.insert(r->address);
        // The pad byte: the first byte after the message of a padded single frame.
        const size_t len = lf.frame.data[0] & 0x0F;
        if (s.fills.count(r->address) == 0 && lf.frame.can_dlc > 0 &&
            (lf.frame.data[0] & 0xF0) == kPciSingle && len >= 1 && len + 1 < lf.frame.can_dlc) {
            s.fills[r->address] = lf.frame.data[len + 1];
        }
    }
    if (s.foreign == frames.size()) {
        error = at_line(frames.back().line,
                        "no OBD-II tester or ECU frame in the log (" + std::to_string(s.foreign) +
                            " frames on other identifiers; record with a filter, e.g. "
                            "candump -L can0,7DF:7FF,7E0:7F0)");
        return std::nullopt;
    }
    if (!mode) {
        error = at_line(frames.back().line, "no ECU answers anywhere in the log");
        return std::nullopt;
    }
    s.mode = *mode;
    return s;
}

std::string foreign_note(const Survey& s) {
    std::string ids;
    size_t shown = 0;
    for (uint32_t id : s.foreign_ids) {
        if (shown++ == 8) {
            ids += " ...";
            break;
        }
        ids += (ids.empty() ? "" : " ") + id_text(id);
    }
    return "skipped " + std::to_string(s.foreign) + " frames on " +
           (s.foreign_ids.size() < kMaxForeignIds ? "" : "at least ") +
           std::to_string(s.foreign_ids.size()) +
           " identifiers that are neither OBD-II tester nor ECU (" + ids + "; the first on line " +
           std::to_string(s.first_foreign_line) + ")";
}

}  // namespace

std::optional<std::vector<LogFrame>> parse_candump(const std::string& text, std::string& error) {
    std::vector<LogFrame> frames;
    size_t line_no = 0;
    size_t pos = 0;
    std::string line;
    while (next_line(text, pos, line)) {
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
    std::optional<Survey> found = survey(frames, error);
    if (!found) {
        return std::nullopt;
    }
    const std::optional<Addressing> mode = found->mode;
    std::map<int, int>& fills = found->fills;
    const std::set<int>& addresses = found->addresses;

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
        const std::optional<Role> role = role_of(lf.frame.can_id);
        if (!role) {
            continue;  // counted in the survey
        }
        const Role r = *role;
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
    if (found->foreign > 0) {
        rec.notes_.push_back(foreign_note(*found));
    }
    for (size_t i = 0; i < rec.tables_.size(); ++i) {
        rec.derive_bitmaps(i);
    }
    return rec;
}

Recording::Entry* Recording::answered(size_t ecu, bool functional,
                                      std::span<const uint8_t> request) {
    auto it = tables_[ecu].find(Key{functional, {request.begin(), request.end()}});
    if (it == tables_[ecu].end()) {
        return nullptr;
    }
    for (const std::vector<TimedAnswer>& occurrence : it->second.occurrences) {
        if (!occurrence.empty()) {
            return &it->second;
        }
    }
    return nullptr;  // asked, but the ECU stayed quiet every time
}

Replayed Recording::next_answers(size_t ecu, bool functional, std::span<const uint8_t> request) {
    if (ecu >= tables_.size()) {
        return {};
    }
    Replayed out;
    out.source = "replayed";
    Entry* e = answered(ecu, functional, request);
    if (e == nullptr) {
        // Scan tools switch to physical requests after start-up: the same ECU answers the same
        // request in either addressing.
        e = answered(ecu, !functional, request);
        out.source = functional ? "replayed from the physical request in the log"
                                : "replayed from the functional request in the log";
    }
    if (e == nullptr) {
        return {};
    }
    if (e->derived) {
        out.source = "derived from the log";
    }
    out.answers = e->occurrences[e->next];
    e->next = (e->next + 1) % e->occurrences.size();
    return out;
}

namespace {

bool is_bitmap_id(uint8_t id) {
    return id % 0x20 == 0;
}

// The answer to the supported-PID (or -InfoType) request `base`: bit n of its four bytes stands
// for base + 1 + n, the last one also for "more ranges follow".
std::vector<uint8_t> bitmap_answer(uint8_t sid, uint8_t base, const std::set<uint8_t>& ids) {
    std::vector<uint8_t> m{static_cast<uint8_t>(sid + kPositiveOffset), base, 0, 0, 0, 0};
    for (uint8_t id : ids) {
        if (id > base && id <= base + 0x20) {
            const int bit = id - base - 1;
            m[2 + static_cast<size_t>(bit / 8)] |= static_cast<uint8_t>(0x80 >> (bit % 8));
        }
    }
    if (!ids.empty() && *ids.rbegin() > base + 0x20) {
        m[5] |= 0x01;
    }
    return m;
}

}  // namespace

// Scan tools often ask only the PIDs they show, never 01 00: a tester that starts with it would
// find no ECU. Such a log gets the bitmaps of what it answered.
void Recording::derive_bitmaps(size_t ecu) {
    std::map<uint8_t, std::set<uint8_t>> answered_ids;  // service -> PIDs / InfoTypes answered
    std::set<uint8_t> has_bitmap;                       // services with a bitmap in the log
    int64_t fastest = -1;
    for (const auto& [key, entry] : tables_[ecu]) {
        const std::vector<uint8_t>& req = key.second;
        for (const std::vector<TimedAnswer>& occurrence : entry.occurrences) {
            for (const TimedAnswer& a : occurrence) {
                fastest = fastest < 0 ? a.offset_us : std::min(fastest, a.offset_us);
                if (req.size() != 2 || a.message.size() < 2 ||
                    (req[0] != kSidCurrentData && req[0] != kSidVehicleInfo)) {
                    continue;
                }
                if (is_bitmap_id(req[1])) {
                    has_bitmap.insert(req[0]);
                } else if (a.message[0] == req[0] + kPositiveOffset && a.message[1] == req[1]) {
                    answered_ids[req[0]].insert(req[1]);
                }
            }
        }
    }
    constexpr int64_t kMaxDelayUs = 50'000;
    const int64_t delay = std::clamp<int64_t>(fastest, 0, kMaxDelayUs);
    std::string derived;
    for (const uint8_t sid : {kSidCurrentData, kSidVehicleInfo}) {
        const std::set<uint8_t>& ids = answered_ids[sid];
        // 01 00 always (every OBD-II ECU answers it), 09 00 when InfoTypes were answered.
        if (has_bitmap.count(sid) != 0 || (sid == kSidVehicleInfo && ids.empty())) {
            continue;
        }
        std::string requests;
        for (int base = 0; base == 0 || (!ids.empty() && *ids.rbegin() > base); base += 0x20) {
            const std::vector<uint8_t> m = bitmap_answer(sid, static_cast<uint8_t>(base), ids);
            for (bool functional : {true, false}) {
                Entry& e = tables_[ecu][Key{functional, {sid, static_cast<uint8_t>(base)}}];
                e = Entry{{{TimedAnswer{delay, m}}}, 0, true};
            }
            requests += (requests.empty() ? "" : ", ") + bytes_text(m.data() + 1, 1, 1);
        }
        derived += std::string(derived.empty() ? "" : "; ") +
                   (sid == kSidCurrentData ? "01 " : "09 ") + requests + " from the " +
                   std::to_string(ids.size()) + (sid == kSidCurrentData ? " PIDs" : " InfoTypes") +
                   " answered in it";
    }
    if (!derived.empty()) {
        const uint32_t answer_id =
            scenario_.addressing == Addressing::k11Bit
                ? 0x7E8u + static_cast<uint32_t>(scenario_.ecus[ecu].address)
                : (0x18DAF100u | static_cast<uint32_t>(scenario_.ecus[ecu].address)) | CAN_EFF_FLAG;
        notes_.push_back("ECU " + id_text(answer_id) +
                         ": bitmaps the log does not hold, derived: " + derived);
    }
}

size_t Recording::request_count(size_t ecu) const {
    return ecu < tables_.size() ? tables_[ecu].size() : 0;
}

std::optional<ParsedLog> parse_log(const std::string& text, std::string& error) {
    const size_t begin = text.find_first_not_of(" \t\r\n");
    const size_t end = begin == std::string::npos ? text.size() : text.find('\n', begin);
    const std::string first = begin == std::string::npos ? "" : text.substr(begin, end - begin);
    const std::vector<std::string> parts = split_blanks(first);
    if (first.empty() ||
        (first[0] == '(' && parts.size() == 3 && parts[2].find('#') != std::string::npos)) {
        ParsedLog out;
        out.form = "candump -L";
        if (auto frames = parse_candump(text, error)) {
            out.frames = std::move(*frames);
            return out;
        }
        return std::nullopt;
    }
    const size_t commas = std::count(first.begin(), first.end(), ',');
    const size_t semicolons = std::count(first.begin(), first.end(), ';');
    if (commas >= 2 || semicolons >= 2) {
        return parse_can_csv(text, error);
    }
    return parse_elm327(text, error);
}

std::optional<Recording> load_recording(const std::string& path, std::string& error) {
    // Whole-bus logs of a long drive are large; the bound keeps a wrong file from filling memory.
    constexpr off_t kMaxLogBytes = 256 << 20;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        error = "cannot open log " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "cannot read log " + path + ": not a regular file";
        return std::nullopt;
    }
    if (st.st_size > kMaxLogBytes) {
        error = path + ": " + std::to_string(st.st_size) + " bytes, more than the " +
                std::to_string(kMaxLogBytes >> 20) + " MiB a log may have; cut it or filter it";
        return std::nullopt;
    }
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
    std::optional<ParsedLog> log = parse_log(buf.str(), error);
    if (log) {
        rec = Recording::build(log->frames, error);
    }
    if (!rec) {
        error = path + ": " + error;
        return rec;
    }
    rec->notes_.insert(rec->notes_.begin(), "log form: " + log->form + ", " +
                                                std::to_string(log->frames.size()) + " frames");
    return rec;
}

}  // namespace ecu
