/*
 * Reads what one ECU answers, service by service, from JSON into an EcuScenario: live data PIDs,
 * trouble codes, clearing, vehicle information and delayed answers. The functions at the end are
 * called by the ECU parser and split their section into entries, which the local helpers above
 * them check and convert. Values are stored without the service and PID or InfoType bytes, so the
 * length limits keep room for those in the longest message. An InfoType, whether from a named
 * member or given raw, is stored through one function that refuses duplicates. After a failure the
 * EcuScenario may be half filled and should not be used.
 */
#include "sim/ecu/scenario_services.h"

#include <array>
#include <cstring>
#include <utility>

#include "sim/ecu/bytes_text.h"

namespace ecu {

using namespace scenario_json;

namespace {

// Fixed item sizes: shorter text is filled up with zero bytes, longer text is refused.
constexpr size_t kCalidLength = 16;
constexpr size_t kEcuNameLength = 20;
constexpr size_t kMaxRequest = 7;  // a single-frame request carries at most 7 bytes
constexpr int64_t kMaxPendingAnswers = 255;

// The kinds of PID value that are one member: a negative answer, or none at all.
bool parse_pid_negative(Ctx& c, const json& v, const std::string& where, PidValue& p) {
    // The caller, parse_pid, has already made sure that nrc is present; the same holds for the
    // defining member of the other kinds.
    p.kind = PidValue::Kind::kNegative;
    int64_t nrc = 0;
    if (!get_int(c, v["nrc"], where + ".nrc", 0, 0xFF, nrc)) {
        return false;
    }
    p.nrc = static_cast<uint8_t>(nrc);
    return true;
}

bool parse_pid_silent(Ctx& c, const json& v, const std::string& where, PidValue& p) {
    bool silent = false;
    if (!get_bool(c, v["silent"], where + ".silent", silent)) {
        return false;
    }
    // false would leave the PID without any kind of answer, so it is an error and not a default.
    if (!silent) {
        return c.fail(where + ".silent", "only true makes sense here");
    }
    p.kind = PidValue::Kind::kSilent;
    return true;
}

bool parse_pid_steps(Ctx& c, const json& v, const std::string& where, PidValue& p) {
    p.kind = PidValue::Kind::kSteps;
    const json& steps = v["steps"];
    if (!steps.is_array() || steps.empty()) {
        return c.fail(where + ".steps", "must be a non-empty array of hex byte strings");
    }
    for (size_t i = 0; i < steps.size(); ++i) {
        std::vector<uint8_t> b;
        // The limit of 4095 - 2 = 4093 bytes leaves room for the service and PID bytes in front.
        // Steps may differ in length.
        if (!get_hex_bytes(c, steps[i], where + ".steps[" + std::to_string(i) + "]",
                           kMaxMessage - 2, b)) {
            return false;
        }
        p.steps.push_back(std::move(b));
    }
    // Without step_ms the default of the struct stays. Zero is refused, so a step has a real
    // duration.
    return !v.contains("step_ms") ||
           get_int(c, v["step_ms"], where + ".step_ms", 1, 86400000, p.step_ms);
}

bool parse_ramp_shape(Ctx& c, const json& r, const std::string& rw, PidValue& p) {
    // Without a shape, sawtooth keeps its default and the wave is a triangle.
    if (!r.contains("shape")) {
        return true;
    }
    const json& s = r["shape"];
    if (s == "triangle") {
        p.sawtooth = false;
    } else if (s == "sawtooth") {
        p.sawtooth = true;
    } else {
        return c.fail(rw + ".shape", "must be \"triangle\" or \"sawtooth\"");
    }
    return true;
}

bool parse_pid_ramp(Ctx& c, const json& v, const std::string& where, PidValue& p) {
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
    // size stands beside ramp in the PID's object, not inside it. It is read first because it sets
    // the limit for min and max.
    if (v.contains("size") && !get_int(c, v["size"], where + ".size", 1, 4, size)) {
        return false;
    }
    p.size = static_cast<int>(size);
    // The largest value that fits in size bytes: 255 for one, (1 << 16) - 1 = 65535 for two. It is
    // at most 0xFFFFFFFF, so the casts to uint32_t below lose nothing.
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
    // Equal limits are allowed and describe a constant value.
    if (lo > hi) {
        return c.fail(rw, "min is above max");
    }
    p.ramp_min = static_cast<uint32_t>(lo);
    p.ramp_max = static_cast<uint32_t>(hi);
    if (r.contains("period_ms") &&
        !get_int(c, r["period_ms"], rw + ".period_ms", 1, 86400000, p.period_ms)) {
        return false;
    }
    return parse_ramp_shape(c, r, rw, p);
}

// Accepts a plain hex string as the short form of a static value, or an object that holds one kind
// of answer and its options. The short form has no delay of its own, so delay_ms stays -1.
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
    // Counts the members that choose a kind. {"bytes", "nrc"} gives 2 and {"delay_ms"} alone gives
    // 0; both are refused, so the branches below need no order of precedence.
    int kinds = static_cast<int>(v.contains("bytes")) + static_cast<int>(v.contains("ramp")) +
                static_cast<int>(v.contains("steps")) + static_cast<int>(v.contains("nrc")) +
                static_cast<int>(v.contains("silent"));
    if (kinds != 1) {
        return c.fail(where, "needs exactly one of bytes, ramp, steps, nrc, silent");
    }
    // Read before the branches, so that a delay is checked and kept for whichever kind follows.
    if (!parse_delay(c, v, where, p.delay_ms)) {
        return false;
    }
    if (v.contains("bytes")) {
        p.kind = PidValue::Kind::kStatic;
        return get_hex_bytes(c, v["bytes"], where + ".bytes", kMaxMessage - 2, p.bytes);
    }
    if (v.contains("nrc")) {
        return parse_pid_negative(c, v, where, p);
    }
    if (v.contains("silent")) {
        return parse_pid_silent(c, v, where, p);
    }
    if (v.contains("steps")) {
        return parse_pid_steps(c, v, where, p);
    }
    // Exactly one kind is present and the other four have been ruled out, so ramp must exist.
    return parse_pid_ramp(c, v, where, p);
}

// Takes three forms: false for a service that is not supported, a plain list of codes, or an
// object with codes and options that change the answer.
bool parse_dtc_list(Ctx& c, const json& v, const std::string& where, DtcList& d) {
    // Points at the list itself or, for the object form, at its codes member, so that one loop
    // below serves both.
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
        // The announced count is not compared with the list, so a scenario can announce more or
        // fewer codes than it sends.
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
            // Zero is also a set value here, since unset is -1.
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
    // Two bytes of header and two per code: 2046 codes make 4094 bytes and pass, 2047 make 4096
    // and fail.
    if (2 + 2 * d.codes.size() > kMaxMessage) {
        return c.fail(where, "too many codes for one answer");
    }
    // Without a count, the number of codes is announced, and an announced count can be 255 at
    // most. A list of 300 codes therefore passes only with a count given.
    if (d.count < 0 && d.codes.size() > 0xFF) {
        return c.fail(where, "more than 255 codes need an explicit count");
    }
    return true;
}

// Stores the bytes that follow the service and InfoType in the answer. data is taken by value, so
// callers can move their buffer in.
bool set_infotype(Ctx& c, EcuScenario& e, uint8_t type, std::vector<uint8_t> data,
                  const std::string& where) {
    // Two members can lead to the same InfoType, such as vin and an infotypes entry "02". The
    // second one is an error and does not replace the first.
    if (e.infotypes.count(type) != 0) {
        return c.fail(where, "InfoType " + hex2(type) + " given twice");
    }
    if (data.size() + 2 > kMaxMessage) {
        return c.fail(where, "too long for one answer");
    }
    e.infotypes[type] = std::move(data);
    return true;
}

// InfoType 02: the VIN, one item.
bool parse_vin(Ctx& c, const json& v, const std::string& where, EcuScenario& e) {
    std::string text;
    // Three bytes are set aside, for service, InfoType and item count: 4092 characters plus 3 make
    // exactly 4095.
    if (!get_text(c, v, where, kMaxMessage - 3, text)) {
        return false;
    }
    // The braces make one element of value 1, the item count; parentheses would make one element
    // of value 0.
    std::vector<uint8_t> d{1};
    d.insert(d.end(), text.begin(), text.end());
    return set_infotype(c, e, 0x02, std::move(d), where);
}

// A list InfoType: the number of items, then each item as encode gives it (false: refused).
template <typename Encode>
bool parse_item_list(Ctx& c, const json& v, const std::string& where, uint8_t type, EcuScenario& e,
                     Encode encode) {
    std::vector<std::string> items;
    if (!get_text_list(c, v, where, items)) {
        return false;
    }
    // The cast loses nothing, because get_text_list lets through at most 255 items.
    std::vector<uint8_t> d{static_cast<uint8_t>(items.size())};
    for (const auto& s : items) {
        // encode appends its bytes to d and reports its own error to the Ctx, so there is nothing
        // to add here.
        if (!encode(s, d)) {
            return false;
        }
    }
    return set_infotype(c, e, type, std::move(d), where);
}

// InfoType 04: calibration ids, each 16 bytes padded with zeros.
bool parse_calid(Ctx& c, const json& v, const std::string& where, EcuScenario& e) {
    return parse_item_list(c, v, where, 0x04, e,
                           [&](const std::string& s, std::vector<uint8_t>& d) {
                               // The list reader does not check the length of its strings, so
                               // empty and overlong ids are stopped here; the memcpy below relies
                               // on it.
                               if (s.empty() || s.size() > kCalidLength) {
                                   return c.fail(where, "each CALID needs 1..16 characters");
                               }
                               // "ABC" becomes three characters and 13 zero bytes. Two ids give 1
                               // + 2 * 16 = 33 bytes in all.
                               std::vector<uint8_t> item(kCalidLength, 0x00);
                               std::memcpy(item.data(), s.data(), s.size());
                               d.insert(d.end(), item.begin(), item.end());
                               return true;
                           });
}

// InfoType 06: calibration verification numbers, four bytes each.
bool parse_cvn(Ctx& c, const json& v, const std::string& where, EcuScenario& e) {
    return parse_item_list(
        c, v, where, 0x06, e, [&](const std::string& s, std::vector<uint8_t>& d) {
            std::vector<uint8_t> b;
            // The string is wrapped in a json value to reuse the hex reader. If that reader fails,
            // its message stays, because Ctx keeps the first error; the one below shows when the
            // hex is valid but short, as with "1234".
            if (!get_hex_bytes(c, json(s), where, 4, b) || b.size() != 4) {
                return c.fail(where, "each CVN is four hex bytes (\"1234ABCD\")");
            }
            d.insert(d.end(), b.begin(), b.end());
            return true;
        });
}

// InfoType 0A: the ECU name, 20 bytes padded with zeros.
bool parse_ecu_name(Ctx& c, const json& v, const std::string& where, EcuScenario& e) {
    std::string text;
    if (!get_text(c, v, where, kEcuNameLength, text)) {
        return false;
    }
    // One count byte and 20 name bytes, all zero at first. "ECM" gives 1, three characters and 17
    // zeros; get_text has limited the copy to 20 bytes.
    std::vector<uint8_t> d(1 + kEcuNameLength, 0x00);
    d[0] = 1;
    std::memcpy(d.data() + 1, text.data(), text.size());
    return set_infotype(c, e, 0x0A, std::move(d), where);
}

// Any other InfoType as raw hex bytes; the bitmaps are derived, never given.
bool parse_raw_infotypes(Ctx& c, const json& raw, const std::string& rw, EcuScenario& e) {
    if (!raw.is_object()) {
        return c.fail(rw, "must be an object of InfoType -> hex bytes");
    }
    for (auto it = raw.begin(); it != raw.end(); ++it) {
        uint8_t type = 0;
        if (!get_hex_key(c, it.key(), rw, type)) {
            return false;
        }
        // Matches 00, 20, 40 and so on up to E0.
        if (type % 0x20 == 0) {
            return c.fail(rw, "InfoType " + hex2(type) + " is a bitmap; it is derived");
        }
        std::vector<uint8_t> d;
        // The bytes are kept as given, so an item count has to be part of the string. The && makes
        // sure that d is filled before it is moved.
        if (!get_hex_bytes(c, it.value(), rw + "." + it.key(), kMaxMessage - 2, d) ||
            !set_infotype(c, e, type, std::move(d), rw + "." + it.key())) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool parse_pids(Ctx& c, const json& pids, const std::string& where, EcuScenario& e) {
    if (!pids.is_object()) {
        return c.fail(where, "must be an object of PID -> value");
    }
    for (auto it = pids.begin(); it != pids.end(); ++it) {
        const std::string pw = where + "." + it.key();
        uint8_t pid = 0;
        if (!get_hex_key(c, it.key(), pw, pid)) {
            return false;
        }
        // Compares the value and not the text of the key. The JSON object holds each key once, but
        // "C" and "0x0C" are different keys for the same PID.
        if (e.pids.count(pid) != 0) {
            return c.fail(pw, "PID " + hex2(pid) + " given twice");
        }
        // A new value for each PID keeps the options of one from leaking into the next; it enters
        // the map only once it has parsed in full.
        PidValue p;
        if (!parse_pid(c, it.value(), pw, p)) {
            return false;
        }
        e.pids[pid] = std::move(p);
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
    // The order must match DtcKind, since the position of a name is also the index into e.dtcs. A
    // name that is absent leaves its list supported and empty.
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
        // true keeps the default behaviour, false marks the service as not supported.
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
    // A null nrc counts as not given, so the -1 for no negative code stays.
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

bool parse_vehicle_info(Ctx& c, const json& v, const std::string& where, EcuScenario& e) {
    using Member = bool (*)(Ctx&, const json&, const std::string&, EcuScenario&);
    // Pairs each member name with its parser. The parsers run in this order, whatever the order in
    // the file, so when a raw entry repeats a named member, the error points at the raw one.
    static constexpr std::array<std::pair<const char*, Member>, 5> kMembers = {{
        {"vin", parse_vin},
        {"calid", parse_calid},
        {"cvn", parse_cvn},
        {"ecu_name", parse_ecu_name},
        {"infotypes", parse_raw_infotypes},
    }};
    for (const auto& [name, parse] : kMembers) {
        if (v.contains(name) && !parse(c, v[name], where + "." + name, e)) {
            return false;
        }
    }
    return true;
}

// Each entry names a request by its exact bytes; count and delay_ms are optional and default to
// one pending answer and no delay.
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
        // Zero is refused: an entry stands for at least one pending answer.
        if (r.contains("count") &&
            !get_int(c, r["count"], w + ".count", 1, kMaxPendingAnswers, count)) {
            return false;
        }
        p.count = static_cast<int>(count);
        if (!parse_delay(c, r, w, p.delay_ms)) {
            return false;
        }
        // Compares the parsed bytes, so "09 02" and "0902" are the same request, while "01 0C" and
        // "01 0C 0D" are two. p is added only after this loop and so is never compared with
        // itself.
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

}  // namespace ecu
