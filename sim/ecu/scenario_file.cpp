/*
 * Turns the JSON text of a scenario into a Scenario, working from the outermost object inwards:
 * bus settings, timing and schedule first, then the list of ECUs, with each ECU's services handed
 * on to the parsers of scenario_services. One Ctx travels through the calls; a step that fails
 * records its message there and returns false, and the callers pass that false straight up. The
 * addressing mode has to be known before the ECUs are read, since it sets both the range and the
 * default of their addresses. Members that are absent leave the defaults of the structs in place,
 * and a scenario that fails partway is dropped as a whole.
 */
#include "sim/ecu/scenario_file.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "sim/ecu/bytes_text.h"
#include "sim/ecu/scenario_json.h"
#include "sim/ecu/scenario_services.h"

namespace ecu {

using namespace scenario_json;

namespace {

// The ECU's address: given, or from its place in the list (11-bit 0, 1, ...; 29-bit 0x10,
// 0x18, ...).
bool parse_address(Ctx& c, const json& v, const std::string& where, Addressing addressing,
                   size_t index, EcuScenario& e) {
    // The default depends on the position in the list: the third ECU (index 2) gets 2 with 11-bit
    // identifiers and 0x10 + 16 = 0x20 with 29-bit ones.
    int64_t addr = addressing == Addressing::k11Bit ? static_cast<int64_t>(index)
                                                    : 0x10 + 8 * static_cast<int64_t>(index);
    if (v.contains("address")) {
        const int64_t hi = addressing == Addressing::k11Bit ? 7 : 0xFF;
        if (!get_int(c, v["address"], where + ".address", 0, hi, addr)) {
            return false;
        }
    }
    // Only a given address can be 0xF1, because the defaults are multiples of 8.
    if (addressing == Addressing::k29Bit && addr == 0xF1) {
        return c.fail(where + ".address", "0xF1 is the tester's address");
    }
    // A given address was already held to 0..7 above, so this catches the default of a ninth
    // entry, whose index is 8. The error therefore names the ECU and not its address member.
    if (addressing == Addressing::k11Bit && addr > 7) {
        return c.fail(where, "at most 8 ECUs with 11-bit identifiers");
    }
    e.address = static_cast<int>(addr);
    return true;
}

// Fills e, which arrives with its defaults. Every section but the address is simply skipped when
// absent; the address then comes from index.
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
    if (!parse_address(c, v, where, addressing, index, e)) {
        return false;
    }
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
    if (v.contains("pids") && !parse_pids(c, v["pids"], where + ".pids", e)) {
        return false;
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
    // The vehicle information members (vin, calid and so on) stand directly in the ECU's object,
    // so the whole object is passed with its own path.
    return parse_vehicle_info(c, v, where, e);
}

bool parse_schedule(Ctx& c, const json& v, Scenario& s) {
    if (!v.is_array()) {
        return c.fail("schedule", "must be a list of {\"at_ms\", \"silent\"}");
    }
    // Starting below zero lets the first entry stand at 0 ms.
    int64_t last = -1;
    for (size_t i = 0; i < v.size(); ++i) {
        const std::string w = "schedule[" + std::to_string(i) + "]";
        const json& e = v[i];
        // Both members must be known to exist before they are read: operator[] on a const json
        // object has no defined result for a missing key.
        if (!e.is_object() || !e.contains("at_ms") || !e.contains("silent")) {
            return c.fail(w, "needs at_ms and silent");
        }
        if (!check_keys(c, e, w, {"at_ms", "silent"})) {
            return false;
        }
        ScheduleEntry entry;
        // The upper limit is 365 days, 31536000000 ms, which does not fit in 32 bits; the ll
        // suffix keeps the product in 64 bits.
        if (!get_int(c, e["at_ms"], w + ".at_ms", 0, 86400000ll * 365, entry.at_ms) ||
            !get_bool(c, e["silent"], w + ".silent", entry.silent)) {
            return false;
        }
        // Equal times are accepted: 0, 500, 500 passes, while 0, 500, 400 fails at schedule[2].
        if (entry.at_ms < last) {
            return c.fail(w, "entries must be in time order");
        }
        last = entry.at_ms;
        s.schedule.push_back(entry);
    }
    return true;
}

// How the bus is used: the addressing mode, the pad byte, and what an unsupported
// functional request gets.
bool parse_bus_settings(Ctx& c, const json& root, Scenario& s) {
    if (root.contains("addressing")) {
        const json& a = root["addressing"];
        // A value that is not a string compares unequal to both names, so a number such as 11 also
        // ends in the error branch.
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
    return true;
}

// The ECUs, each at an address of its own.
bool parse_ecus(Ctx& c, const json& root, Scenario& s) {
    if (!root.contains("ecus") || !root["ecus"].is_array() || root["ecus"].empty()) {
        return c.fail("ecus", "needs a list of at least one ECU");
    }
    const json& ecus = root["ecus"];
    // Addresses taken so far. A default can collide with a given one: with 11-bit identifiers, a
    // first ECU given address 1 and a second without an address both end up at 1.
    std::set<int> addresses;
    for (size_t i = 0; i < ecus.size(); ++i) {
        // A new object for each entry, so nothing carries over from the ECU before it.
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

// The order of the calls is fixed here and does not follow the order of members in the JSON text:
// bus settings come before the ECUs, and the schedule before its period.
bool parse_root(Ctx& c, const json& root, Scenario& s) {
    if (!root.is_object()) {
        return c.fail("scenario", "must be a JSON object");
    }
    if (!check_keys(c, root, "scenario",
                    {"description", "addressing", "fill", "unsupported", "fc_timeout_ms",
                     "start_silent", "schedule", "schedule_period_ms", "ecus"})) {
        return false;
    }
    if (!parse_bus_settings(c, root, s)) {
        return false;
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
        // The empty test must come first, since back() needs an element; a period without a
        // schedule is thus refused too. A last entry at 5000 ms allows a period of 5000 but not of
        // 4999.
        if (s.schedule.empty() || s.schedule.back().at_ms > s.schedule_period_ms) {
            return c.fail("schedule_period_ms", "must not be shorter than the last schedule entry");
        }
    }
    return parse_ecus(c, root, s);
}

}  // namespace

// Sets error only on failure, so the caller should look at the returned optional and not at the
// string.
std::optional<Scenario> parse_scenario(const std::string& text, std::string& error) {
    // The last argument turns exceptions off; malformed text then gives a discarded value, which
    // the next test picks up.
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
    // An empty file leaves buf empty and fails here as invalid JSON.
    auto s = parse_scenario(buf.str(), error);
    if (!s) {
        // Puts the path in front, so a message reads file, place in the JSON, then reason.
        error = path + ": " + error;
    }
    return s;
}

}  // namespace ecu
