#include "sim/ecu/scenario.h"

#include <linux/can.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "sim/ecu/bytes_text.h"

namespace ecu {
namespace {

using nlohmann::json;

constexpr size_t kMaxMessage = 4095;  // longest ISO 15765-2 message
constexpr size_t kCalidLength = 16;
constexpr size_t kEcuNameLength = 20;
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

// A number, or a string read with base prefix ("0x55", "85").
bool get_int(Ctx& c, const json& v, const std::string& where, int64_t lo, int64_t hi,
             int64_t& out) {
    int64_t val = 0;
    if (v.is_number_integer()) {
        val = v.get<int64_t>();
    } else if (v.is_string()) {
        const std::string s = v.get<std::string>();
        if (s.empty() || s.size() > 20) {
            return c.fail(where, "not a number");
        }
        // "0x.." is hex, anything else decimal (a leading zero does not mean octal).
        const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
        errno = 0;
        char* end = nullptr;
        long long parsed = std::strtoll(s.c_str(), &end, hex ? 16 : 10);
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

int hex_digit(char ch) {
    if (ch >= '0' && ch <= '9') {
        return ch - '0';
    }
    if (ch >= 'a' && ch <= 'f') {
        return ch - 'a' + 10;
    }
    if (ch >= 'A' && ch <= 'F') {
        return ch - 'A' + 10;
    }
    return -1;
}

// Hex bytes with optional blanks between them: "0B B8", "0BB8".
bool get_hex_bytes(Ctx& c, const json& v, const std::string& where, size_t max_len,
                   std::vector<uint8_t>& out) {
    if (!v.is_string()) {
        return c.fail(where, "must be a string of hex bytes");
    }
    const std::string s = v.get<std::string>();
    out.clear();
    int high = -1;
    for (char ch : s) {
        if (ch == ' ') {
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
    if (out.empty() || out.size() > max_len) {
        return c.fail(where, "needs 1.." + std::to_string(max_len) + " bytes");
    }
    return true;
}

// Object keys naming a PID or InfoType: hex, with or without "0x".
bool get_hex_key(Ctx& c, const std::string& key, const std::string& where, uint8_t& out) {
    std::string s = key;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s = s.substr(2);
    }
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

std::string hex2(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", v & 0xFFu);
    return buf;
}

bool parse_delay(Ctx& c, const json& obj, const std::string& where, int64_t& out) {
    if (!obj.contains("delay_ms")) {
        return true;
    }
    return get_int(c, obj["delay_ms"], where + ".delay_ms", 0, kMaxDelayMs, out);
}

bool parse_pid(Ctx& c, const json& v, const std::string& where, PidValue& p) {
    if (v.is_string()) {
        p.kind = PidValue::Kind::kStatic;
        return get_hex_bytes(c, v, where, kMaxMessage - 2, p.bytes);
    }
    if (!v.is_object()) {
        return c.fail(where, "must be hex bytes or an object");
    }
    if (!check_keys(c, v, where,
                    {"bytes", "ramp", "size", "steps", "step_ms", "nrc", "silent", "delay_ms"})) {
        return false;
    }
    int kinds = static_cast<int>(v.contains("bytes")) + static_cast<int>(v.contains("ramp")) +
                static_cast<int>(v.contains("steps")) + static_cast<int>(v.contains("nrc")) +
                static_cast<int>(v.contains("silent"));
    if (kinds != 1) {
        return c.fail(where, "needs exactly one of bytes, ramp, steps, nrc, silent");
    }
    if (!parse_delay(c, v, where, p.delay_ms)) {
        return false;
    }
    if (v.contains("bytes")) {
        p.kind = PidValue::Kind::kStatic;
        return get_hex_bytes(c, v["bytes"], where + ".bytes", kMaxMessage - 2, p.bytes);
    }
    if (v.contains("nrc")) {
        p.kind = PidValue::Kind::kNegative;
        int64_t nrc = 0;
        if (!get_int(c, v["nrc"], where + ".nrc", 0, 0xFF, nrc)) {
            return false;
        }
        p.nrc = static_cast<uint8_t>(nrc);
        return true;
    }
    if (v.contains("silent")) {
        bool silent = false;
        if (!get_bool(c, v["silent"], where + ".silent", silent)) {
            return false;
        }
        if (!silent) {
            return c.fail(where + ".silent", "only true makes sense here");
        }
        p.kind = PidValue::Kind::kSilent;
        return true;
    }
    if (v.contains("steps")) {
        p.kind = PidValue::Kind::kSteps;
        const json& steps = v["steps"];
        if (!steps.is_array() || steps.empty()) {
            return c.fail(where + ".steps", "must be a non-empty array of hex byte strings");
        }
        for (size_t i = 0; i < steps.size(); ++i) {
            std::vector<uint8_t> b;
            if (!get_hex_bytes(c, steps[i], where + ".steps[" + std::to_string(i) + "]",
                               kMaxMessage - 2, b)) {
                return false;
            }
            p.steps.push_back(std::move(b));
        }
        if (v.contains("step_ms") &&
            !get_int(c, v["step_ms"], where + ".step_ms", 1, 86400000, p.step_ms)) {
            return false;
        }
        return true;
    }
    // Ramp.
    p.kind = PidValue::Kind::kRamp;
    const json& r = v["ramp"];
    const std::string rw = where + ".ramp";
    if (!r.is_object()) {
        return c.fail(rw, "must be an object");
    }
    if (!check_keys(c, r, rw, {"min", "max", "period_ms", "shape"})) {
        return false;
    }
    int64_t size = 1;
    if (v.contains("size") && !get_int(c, v["size"], where + ".size", 1, 4, size)) {
        return false;
    }
    p.size = static_cast<int>(size);
    const int64_t top = (size == 4) ? 0xFFFFFFFFll : ((1ll << (8 * size)) - 1);
    int64_t lo = 0;
    int64_t hi = 0;
    if (!r.contains("min") || !r.contains("max")) {
        return c.fail(rw, "needs min and max (raw values)");
    }
    if (!get_int(c, r["min"], rw + ".min", 0, top, lo) ||
        !get_int(c, r["max"], rw + ".max", 0, top, hi)) {
        return false;
    }
    if (lo > hi) {
        return c.fail(rw, "min is above max");
    }
    p.ramp_min = static_cast<uint32_t>(lo);
    p.ramp_max = static_cast<uint32_t>(hi);
    if (r.contains("period_ms") &&
        !get_int(c, r["period_ms"], rw + ".period_ms", 1, 86400000, p.period_ms)) {
        return false;
    }
    if (r.contains("shape")) {
        const json& s = r["shape"];
        if (s == "triangle") {
            p.sawtooth = false;
        } else if (s == "sawtooth") {
            p.sawtooth = true;
        } else {
            return c.fail(rw + ".shape", "must be \"triangle\" or \"sawtooth\"");
        }
    }
    return true;
}

bool parse_dtc_list(Ctx& c, const json& v, const std::string& where, DtcList& d) {
    const json* codes = &v;
    if (v.is_boolean()) {
        if (v.get<bool>()) {
            return c.fail(where, "true is not a list; use [] or a list of codes");
        }
        d.supported = false;
        return true;
    }
    if (v.is_object()) {
        if (!check_keys(c, v, where, {"codes", "count", "nrc", "broken_sequence"})) {
            return false;
        }
        if (!v.contains("codes")) {
            return c.fail(where, "needs codes");
        }
        if (v.contains("count")) {
            int64_t n = 0;
            if (!get_int(c, v["count"], where + ".count", 0, 0xFF, n)) {
                return false;
            }
            d.count = static_cast<int>(n);
        }
        if (v.contains("nrc")) {
            int64_t n = 0;
            if (!get_int(c, v["nrc"], where + ".nrc", 0, 0xFF, n)) {
                return false;
            }
            d.nrc = static_cast<int>(n);
        }
        if (v.contains("broken_sequence") &&
            !get_bool(c, v["broken_sequence"], where + ".broken_sequence", d.broken_sequence)) {
            return false;
        }
        codes = &v["codes"];
    }
    if (!codes->is_array()) {
        return c.fail(where, "must be a list of codes (\"P0301\" or four hex digits)");
    }
    for (size_t i = 0; i < codes->size(); ++i) {
        const json& e = (*codes)[i];
        const std::string ew = where + "[" + std::to_string(i) + "]";
        if (!e.is_string()) {
            return c.fail(ew, "must be a string");
        }
        auto code = parse_dtc(e.get<std::string>());
        if (!code) {
            return c.fail(ew, "not a code: \"" + e.get<std::string>() + "\"");
        }
        d.codes.push_back(*code);
    }
    if (2 + 2 * d.codes.size() > kMaxMessage) {
        return c.fail(where, "too many codes for one answer");
    }
    if (d.count < 0 && d.codes.size() > 0xFF) {
        return c.fail(where, "more than 255 codes need an explicit count");
    }
    return true;
}

bool parse_dtcs(Ctx& c, const json& v, const std::string& where, EcuScenario& e) {
    if (!v.is_object()) {
        return c.fail(where, "must be an object");
    }
    if (!check_keys(c, v, where, {"stored", "pending", "permanent"})) {
        return false;
    }
    static constexpr std::array<const char*, 3> kNames = {"stored", "pending", "permanent"};
    for (size_t k = 0; k < kNames.size(); ++k) {
        if (v.contains(kNames[k]) &&
            !parse_dtc_list(c, v[kNames[k]], where + "." + kNames[k], e.dtcs[k])) {
            return false;
        }
    }
    return true;
}

bool parse_clear(Ctx& c, const json& v, const std::string& where, ClearBehaviour& cl) {
    if (v.is_boolean()) {
        cl.supported = v.get<bool>();
        return true;
    }
    if (!v.is_object()) {
        return c.fail(where, "must be an object or false");
    }
    if (!check_keys(c, v, where, {"busy_answers", "nrc", "clears_dtcs"})) {
        return false;
    }
    int64_t n = 0;
    if (v.contains("busy_answers")) {
        if (!get_int(c, v["busy_answers"], where + ".busy_answers", 0, 1000, n)) {
            return false;
        }
        cl.busy_answers = static_cast<int>(n);
    }
    if (v.contains("nrc") && !v["nrc"].is_null()) {
        if (!get_int(c, v["nrc"], where + ".nrc", 0, 0xFF, n)) {
            return false;
        }
        cl.nrc = static_cast<int>(n);
    }
    if (v.contains("clears_dtcs") &&
        !get_bool(c, v["clears_dtcs"], where + ".clears_dtcs", cl.clears_dtcs)) {
        return false;
    }
    return true;
}

bool get_text(Ctx& c, const json& v, const std::string& where, size_t max_len, std::string& out) {
    if (!v.is_string()) {
        return c.fail(where, "must be a string");
    }
    out = v.get<std::string>();
    if (out.empty() || out.size() > max_len) {
        return c.fail(where, "needs 1.." + std::to_string(max_len) + " characters");
    }
    return true;
}

// A string or a list of strings, each turned into one fixed-size item.
bool get_text_list(Ctx& c, const json& v, const std::string& where, std::vector<std::string>& out) {
    out.clear();
    if (v.is_string()) {
        out.push_back(v.get<std::string>());
        return true;
    }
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

bool set_infotype(Ctx& c, EcuScenario& e, uint8_t type, std::vector<uint8_t> data,
                  const std::string& where) {
    if (e.infotypes.count(type) != 0) {
        return c.fail(where, "InfoType " + hex2(type) + " given twice");
    }
    if (data.size() + 2 > kMaxMessage) {
        return c.fail(where, "too long for one answer");
    }
    e.infotypes[type] = std::move(data);
    return true;
}

bool parse_vehicle_info(Ctx& c, const json& v, const std::string& where, EcuScenario& e) {
    std::string text;
    std::vector<std::string> items;
    if (v.contains("vin")) {
        if (!get_text(c, v["vin"], where + ".vin", kMaxMessage - 3, text)) {
            return false;
        }
        std::vector<uint8_t> d{1};
        d.insert(d.end(), text.begin(), text.end());
        if (!set_infotype(c, e, 0x02, std::move(d), where + ".vin")) {
            return false;
        }
    }
    if (v.contains("calid")) {
        if (!get_text_list(c, v["calid"], where + ".calid", items)) {
            return false;
        }
        std::vector<uint8_t> d{static_cast<uint8_t>(items.size())};
        for (const auto& s : items) {
            if (s.empty() || s.size() > kCalidLength) {
                return c.fail(where + ".calid", "each CALID needs 1..16 characters");
            }
            std::vector<uint8_t> item(kCalidLength, 0x00);
            std::memcpy(item.data(), s.data(), s.size());
            d.insert(d.end(), item.begin(), item.end());
        }
        if (!set_infotype(c, e, 0x04, std::move(d), where + ".calid")) {
            return false;
        }
    }
    if (v.contains("cvn")) {
        if (!get_text_list(c, v["cvn"], where + ".cvn", items)) {
            return false;
        }
        std::vector<uint8_t> d{static_cast<uint8_t>(items.size())};
        for (const auto& s : items) {
            std::vector<uint8_t> b;
            if (!get_hex_bytes(c, json(s), where + ".cvn", 4, b) || b.size() != 4) {
                return c.fail(where + ".cvn", "each CVN is four hex bytes (\"1234ABCD\")");
            }
            d.insert(d.end(), b.begin(), b.end());
        }
        if (!set_infotype(c, e, 0x06, std::move(d), where + ".cvn")) {
            return false;
        }
    }
    if (v.contains("ecu_name")) {
        if (!get_text(c, v["ecu_name"], where + ".ecu_name", kEcuNameLength, text)) {
            return false;
        }
        std::vector<uint8_t> d(1 + kEcuNameLength, 0x00);
        d[0] = 1;
        std::memcpy(d.data() + 1, text.data(), text.size());
        if (!set_infotype(c, e, 0x0A, std::move(d), where + ".ecu_name")) {
            return false;
        }
    }
    if (v.contains("infotypes")) {
        const json& raw = v["infotypes"];
        const std::string rw = where + ".infotypes";
        if (!raw.is_object()) {
            return c.fail(rw, "must be an object of InfoType -> hex bytes");
        }
        for (auto it = raw.begin(); it != raw.end(); ++it) {
            uint8_t type = 0;
            if (!get_hex_key(c, it.key(), rw, type)) {
                return false;
            }
            if (type % 0x20 == 0) {
                return c.fail(rw, "InfoType " + hex2(type) + " is a bitmap; it is derived");
            }
            std::vector<uint8_t> d;
            if (!get_hex_bytes(c, it.value(), rw + "." + it.key(), kMaxMessage - 2, d) ||
                !set_infotype(c, e, type, std::move(d), rw + "." + it.key())) {
                return false;
            }
        }
    }
    return true;
}

constexpr size_t kMaxRequest = 7;  // a single-frame request carries at most 7 bytes
constexpr int64_t kMaxPendingAnswers = 255;

bool parse_response_pending(Ctx& c, const json& v, const std::string& where, EcuScenario& e) {
    if (!v.is_array()) {
        return c.fail(where, "must be a list of {\"request\", \"count\", \"delay_ms\"}");
    }
    for (size_t i = 0; i < v.size(); ++i) {
        const std::string w = where + "[" + std::to_string(i) + "]";
        const json& r = v[i];
        if (!r.is_object()) {
            return c.fail(w, "must be an object");
        }
        if (!check_keys(c, r, w, {"request", "count", "delay_ms"})) {
            return false;
        }
        if (!r.contains("request")) {
            return c.fail(w, "needs request (the request bytes, \"09 02\")");
        }
        ResponsePending p;
        if (!get_hex_bytes(c, r["request"], w + ".request", kMaxRequest, p.request)) {
            return false;
        }
        int64_t count = 1;
        if (r.contains("count") &&
            !get_int(c, r["count"], w + ".count", 1, kMaxPendingAnswers, count)) {
            return false;
        }
        p.count = static_cast<int>(count);
        if (!parse_delay(c, r, w, p.delay_ms)) {
            return false;
        }
        for (const ResponsePending& q : e.response_pending) {
            if (q.request == p.request) {
                return c.fail(w, "request " + bytes_text(p.request.data(), p.request.size()) +
                                     " given twice");
            }
        }
        e.response_pending.push_back(std::move(p));
    }
    return true;
}

bool parse_ecu(Ctx& c, const json& v, const std::string& where, Addressing addressing, size_t index,
               EcuScenario& e) {
    if (!v.is_object()) {
        return c.fail(where, "must be an object");
    }
    if (!check_keys(c, v, where,
                    {"address", "answer_delay_ms", "pids", "dtcs", "clear", "vin", "calid", "cvn",
                     "ecu_name", "infotypes", "response_pending", "first_cf_delay_ms"})) {
        return false;
    }
    int64_t addr = addressing == Addressing::k11Bit ? static_cast<int64_t>(index)
                                                    : 0x10 + 8 * static_cast<int64_t>(index);
    if (v.contains("address")) {
        const int64_t hi = addressing == Addressing::k11Bit ? 7 : 0xFF;
        if (!get_int(c, v["address"], where + ".address", 0, hi, addr)) {
            return false;
        }
    }
    if (addressing == Addressing::k29Bit && addr == 0xF1) {
        return c.fail(where + ".address", "0xF1 is the tester's address");
    }
    if (addressing == Addressing::k11Bit && addr > 7) {
        return c.fail(where, "at most 8 ECUs with 11-bit identifiers");
    }
    e.address = static_cast<int>(addr);
    if (v.contains("answer_delay_ms") &&
        !get_int(c, v["answer_delay_ms"], where + ".answer_delay_ms", 0, kMaxDelayMs,
                 e.answer_delay_ms)) {
        return false;
    }
    if (v.contains("first_cf_delay_ms") &&
        !get_int(c, v["first_cf_delay_ms"], where + ".first_cf_delay_ms", 0, kMaxDelayMs,
                 e.first_cf_delay_ms)) {
        return false;
    }
    if (v.contains("pids")) {
        const json& pids = v["pids"];
        if (!pids.is_object()) {
            return c.fail(where + ".pids", "must be an object of PID -> value");
        }
        for (auto it = pids.begin(); it != pids.end(); ++it) {
            const std::string pw = where + ".pids." + it.key();
            uint8_t pid = 0;
            if (!get_hex_key(c, it.key(), pw, pid)) {
                return false;
            }
            if (e.pids.count(pid) != 0) {
                return c.fail(pw, "PID " + hex2(pid) + " given twice");
            }
            PidValue p;
            if (!parse_pid(c, it.value(), pw, p)) {
                return false;
            }
            e.pids[pid] = std::move(p);
        }
    }
    if (v.contains("dtcs") && !parse_dtcs(c, v["dtcs"], where + ".dtcs", e)) {
        return false;
    }
    if (v.contains("clear") && !parse_clear(c, v["clear"], where + ".clear", e.clear)) {
        return false;
    }
    if (v.contains("response_pending") &&
        !parse_response_pending(c, v["response_pending"], where + ".response_pending", e)) {
        return false;
    }
    return parse_vehicle_info(c, v, where, e);
}

bool parse_schedule(Ctx& c, const json& v, Scenario& s) {
    if (!v.is_array()) {
        return c.fail("schedule", "must be a list of {\"at_ms\", \"silent\"}");
    }
    int64_t last = -1;
    for (size_t i = 0; i < v.size(); ++i) {
        const std::string w = "schedule[" + std::to_string(i) + "]";
        const json& e = v[i];
        if (!e.is_object() || !e.contains("at_ms") || !e.contains("silent")) {
            return c.fail(w, "needs at_ms and silent");
        }
        if (!check_keys(c, e, w, {"at_ms", "silent"})) {
            return false;
        }
        ScheduleEntry entry;
        if (!get_int(c, e["at_ms"], w + ".at_ms", 0, 86400000ll * 365, entry.at_ms) ||
            !get_bool(c, e["silent"], w + ".silent", entry.silent)) {
            return false;
        }
        if (entry.at_ms < last) {
            return c.fail(w, "entries must be in time order");
        }
        last = entry.at_ms;
        s.schedule.push_back(entry);
    }
    return true;
}

bool parse_root(Ctx& c, const json& root, Scenario& s) {
    if (!root.is_object()) {
        return c.fail("scenario", "must be a JSON object");
    }
    if (!check_keys(c, root, "scenario",
                    {"description", "addressing", "fill", "unsupported", "fc_timeout_ms",
                     "start_silent", "schedule", "schedule_period_ms", "ecus"})) {
        return false;
    }
    if (root.contains("addressing")) {
        const json& a = root["addressing"];
        if (a == "11bit") {
            s.addressing = Addressing::k11Bit;
        } else if (a == "29bit") {
            s.addressing = Addressing::k29Bit;
        } else {
            return c.fail("addressing", "must be \"11bit\" or \"29bit\"");
        }
    }
    int64_t n = 0;
    if (root.contains("fill")) {
        if (!get_int(c, root["fill"], "fill", 0, 0xFF, n)) {
            return false;
        }
        s.fill = static_cast<uint8_t>(n);
    }
    if (root.contains("unsupported")) {
        const json& u = root["unsupported"];
        if (u == "silent") {
            s.unsupported = Unsupported::kSilent;
        } else if (u == "negative") {
            s.unsupported = Unsupported::kNegative;
        } else {
            return c.fail("unsupported", "must be \"silent\" or \"negative\"");
        }
    }
    if (root.contains("fc_timeout_ms") &&
        !get_int(c, root["fc_timeout_ms"], "fc_timeout_ms", 1, kMaxDelayMs, s.fc_timeout_ms)) {
        return false;
    }
    if (root.contains("start_silent") &&
        !get_bool(c, root["start_silent"], "start_silent", s.start_silent)) {
        return false;
    }
    if (root.contains("schedule") && !parse_schedule(c, root["schedule"], s)) {
        return false;
    }
    if (root.contains("schedule_period_ms")) {
        if (!get_int(c, root["schedule_period_ms"], "schedule_period_ms", 1, 86400000ll * 365,
                     s.schedule_period_ms)) {
            return false;
        }
        if (s.schedule.empty() || s.schedule.back().at_ms > s.schedule_period_ms) {
            return c.fail("schedule_period_ms", "must not be shorter than the last schedule entry");
        }
    }
    if (!root.contains("ecus") || !root["ecus"].is_array() || root["ecus"].empty()) {
        return c.fail("ecus", "needs a list of at least one ECU");
    }
    const json& ecus = root["ecus"];
    std::set<int> addresses;
    for (size_t i = 0; i < ecus.size(); ++i) {
        EcuScenario e;
        const std::string w = "ecus[" + std::to_string(i) + "]";
        if (!parse_ecu(c, ecus[i], w, s.addressing, i, e)) {
            return false;
        }
        if (!addresses.insert(e.address).second) {
            return c.fail(w + ".address", "two ECUs share address " + std::to_string(e.address));
        }
        s.ecus.push_back(std::move(e));
    }
    return true;
}

}  // namespace

std::optional<uint16_t> parse_dtc(const std::string& text) {
    static constexpr std::string_view kLetters = "PCBU";
    std::string digits = text;
    unsigned top = 0;
    if (text.size() == 5) {
        size_t letter = kLetters.find(static_cast<char>(std::toupper(text[0])));
        if (letter == std::string_view::npos) {
            return std::nullopt;
        }
        top = static_cast<unsigned>(letter);
        digits = text.substr(1);
        if (hex_digit(digits[0]) < 0 || hex_digit(digits[0]) > 3) {
            return std::nullopt;
        }
    } else if (text.size() != 4) {
        return std::nullopt;
    }
    unsigned val = 0;
    for (char ch : digits) {
        int d = hex_digit(ch);
        if (d < 0) {
            return std::nullopt;
        }
        val = val * 16 + static_cast<unsigned>(d);
    }
    return static_cast<uint16_t>((top << 14) | val);
}

std::optional<Scenario> parse_scenario(const std::string& text, std::string& error) {
    json root = json::parse(text, nullptr, false);
    if (root.is_discarded()) {
        error = "scenario: not valid JSON";
        return std::nullopt;
    }
    Ctx c;
    Scenario s;
    if (!parse_root(c, root, s)) {
        error = c.error;
        return std::nullopt;
    }
    return s;
}

std::optional<Scenario> load_scenario(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open scenario " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) {
        error = "cannot read scenario " + path;
        return std::nullopt;
    }
    auto s = parse_scenario(buf.str(), error);
    if (!s) {
        error = path + ": " + error;
    }
    return s;
}

EcuIds ecu_ids(Addressing addressing, int address) {
    if (addressing == Addressing::k11Bit) {
        return {0x7DF, static_cast<uint32_t>(0x7E0 + address),
                static_cast<uint32_t>(0x7E8 + address)};
    }
    const uint32_t a = static_cast<uint32_t>(address) & 0xFFu;
    return {0x18DB33F1u | CAN_EFF_FLAG, (0x18DA00F1u | (a << 8)) | CAN_EFF_FLAG,
            (0x18DAF100u | a) | CAN_EFF_FLAG};
}

}  // namespace ecu
