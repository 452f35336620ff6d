/*
 * Reads a log file into per-ECU tables of requests and recorded answers, then hands those answers
 * back one occurrence at a time. load_recording() checks and reads the file, parse_log() picks a
 * reader by the first non-blank line, and Recording::build() turns the frames into tables, with
 * derive_bitmaps() run last for each ECU. From then on next_answers() serves requests; it advances
 * a cursor kept in the table entry, so every successful lookup changes the recording.
 */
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

// Matches the exact request bytes in one addressing mode. The ECU index is not checked here, so
// callers must do that first, as next_answers() does. The pointer leads into tables_, which lets
// the caller advance the entry's cursor.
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
        // The borrowed entry has a single cursor, so functional and physical requests then step
        // through the same occurrences together.
        out.source = functional ? "replayed from the physical request in the log"
                                : "replayed from the functional request in the log";
    }
    if (e == nullptr) {
        return {};
    }
    if (e->derived) {
        out.source = "derived from the log";
    }
    // The chosen occurrence may be empty: a request the ECU ignored once is ignored again at that
    // turn. With three occurrences the cursor runs 0, 1, 2, 0; the modulo cannot divide by zero,
    // since answered() found at least one occurrence.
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
            // For base 0x00, PID 0x0C gives bit 11, which is mask 0x10 in m[3], the second bitmap
            // byte.
            const int bit = id - base - 1;
            m[2 + static_cast<size_t>(bit / 8)] |= static_cast<uint8_t>(0x80 >> (bit % 8));
        }
    }
    // With base 0x00 and a highest id of 0x2F this sets the last bit, which sends the tester on to
    // range 0x20. The sum is an int, so base 0xE0 compares with 0x100 and never announces a
    // further range.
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
                // Only requests for a single id are evaluated, but the line above has already
                // taken the timing of every answer.
                if (req.size() != 2 || a.message.size() < 2 ||
                    (req[0] != kSidCurrentData && req[0] != kSidVehicleInfo)) {
                    continue;
                }
                if (is_bitmap_id(req[1])) {
                    has_bitmap.insert(req[0]);
                } else if (a.message[0] == req[0] + kPositiveOffset && a.message[1] == req[1]) {
                    // Requiring the echo keeps refusals out: 7F 01 12 in reply to 01 0C does not
                    // make PID 0x0C supported.
                    answered_ids[req[0]].insert(req[1]);
                }
            }
        }
    }
    constexpr int64_t kMaxDelayUs = 50'000;
    // Without any answer `fastest` is still -1 and the delay becomes 0; a fastest answer after 120
    // ms is cut to 50 ms.
    const int64_t delay = std::clamp<int64_t>(fastest, 0, kMaxDelayUs);
    std::string derived;
    for (const uint8_t sid : {kSidCurrentData, kSidVehicleInfo}) {
        const std::set<uint8_t>& ids = answered_ids[sid];
        // 01 00 always (every OBD-II ECU answers it), 09 00 when InfoTypes were answered.
        if (has_bitmap.count(sid) != 0 || (sid == kSidVehicleInfo && ids.empty())) {
            continue;
        }
        std::string requests;
        // A highest id of 0x2F yields bases 0x00 and 0x20; no ids at all still yield base 0x00
        // with an all-zero bitmap. `base` must be wider than a byte: after 0xE0 it reaches 0x100
        // and ends the loop, where a uint8_t would wrap to 0.
        for (int base = 0; base == 0 || (!ids.empty() && *ids.rbegin() > base); base += 0x20) {
            const std::vector<uint8_t> m = bitmap_answer(sid, static_cast<uint8_t>(base), ids);
            for (bool functional : {true, false}) {
                Entry& e = tables_[ecu][Key{functional, {sid, static_cast<uint8_t>(base)}}];
                // Assigning the whole entry also replaces one left by a bitmap request that the
                // ECU did not answer in the log.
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

// Derived bitmaps are counted too, and a request held in both addressing modes counts twice,
// because the mode is part of the key.
size_t Recording::request_count(size_t ecu) const {
    return ecu < tables_.size() ? tables_[ecu].size() : 0;
}

std::optional<ParsedLog> parse_log(const std::string& text, std::string& error) {
    const size_t begin = text.find_first_not_of(" \t\r\n");
    const size_t end = begin == std::string::npos ? text.size() : text.find('\n', begin);
    const std::string first = begin == std::string::npos ? "" : text.substr(begin, end - begin);
    const std::vector<std::string> parts = split_blanks(first);
    // A parenthesis alone does not prove candump, as ELM327 time stamps may have them too; hence
    // the three fields and the '#'. Blank text also goes to the candump reader, which reports that
    // the log holds no frames.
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
    // Tested before the file is opened, because opening a FIFO for reading would wait for a
    // writer.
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
    // An empty file sets the fail bit of `buf`, not the bad bit of `in`, so it passes on to
    // parse_log() and is refused there.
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
    // Parser and build() failures both end here, so the path is put before their "line N" text
    // just once.
    if (!rec) {
        error = path + ": " + error;
        return rec;
    }
    rec->notes_.insert(rec->notes_.begin(), "log form: " + log->form + ", " +
                                                std::to_string(log->frames.size()) + " frames");
    return rec;
}

}  // namespace ecu
