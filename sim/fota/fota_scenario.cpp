/*
 * Builds a Scenario from JSON text, read from a file or received on the control topic.
 * parse_scenario bounds the nesting, parses the text and hands each command's object to its own
 * reader, which overwrites the defaults with the members present after checking their type and
 * range. The readers share one Ctx that collects the first error and the warnings; a false from
 * any of them refuses the whole scenario. load_scenario only adds the file reading and the path in
 * the error.
 */
#include "sim/fota/fota_scenario.h"

#include <cstdint>
#include <initializer_list>
#include <limits>

#include "common/files.h"
#include "common/json_bounds.h"

namespace fota {
namespace {

// A scenario file is a few hundred bytes; the bound only keeps a wrong path from filling
// the memory.
constexpr std::size_t kMaxScenarioFile = 1024 * 1024;

// Status members use the full int range, so a scenario can answer with any status an int holds.
constexpr int kIntMin = std::numeric_limits<int>::min();
constexpr int kIntMax = std::numeric_limits<int>::max();

// Keeps the first error with the place where it was found, and the ignored members.
struct Ctx {
    std::string error;
    // Not owned; null when the caller wants no warnings.
    std::vector<std::string>* warnings;

    // The result is false in every case, so that a reader can report and leave in one statement.
    bool fail(const std::string& where, const std::string& what) {
        if (error.empty()) {
            error = where + ": " + what;
        }
        return false;
    }
};

// prefix is empty at the top level and otherwise ends in a dot, giving for example "unknown member
// check.foo ignored". Unknown members do not make the scenario fail.
void warn_unknown(Ctx& c, const ojson& obj, const std::string& prefix,
                  std::initializer_list<const char*> known) {
    if (c.warnings == nullptr) {
        return;
    }
    for (const auto& [key, value] : obj.items()) {
        bool found = false;
        for (const char* k : known) {
            found = found || key == k;
        }
        if (!found) {
            c.warnings->push_back("unknown member " + prefix + key + " ignored");
        }
    }
}

// out is written only on success, so a default in it survives a refused value.
bool get_int64(Ctx& c, const ojson& v, const std::string& where, int64_t lo, int64_t hi,
               int64_t& out) {
    if (!v.is_number_integer()) {
        return c.fail(where, "must be a whole number");
    }
    // The JSON library keeps large positive numbers as unsigned. Read straight as int64_t,
    // 18446744073709551615 would become -1 and pass the range of a status, so such values are
    // caught first and refused whatever hi is.
    const bool too_big =
        v.is_number_unsigned() &&
        v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    const int64_t value = too_big ? std::numeric_limits<int64_t>::max() : v.get<int64_t>();
    if (too_big || value < lo || value > hi) {
        return c.fail(where, "out of range " + std::to_string(lo) + ".." + std::to_string(hi));
    }
    out = value;
    return true;
}

bool get_int(Ctx& c, const ojson& v, const std::string& where, int lo, int hi, int& out) {
    int64_t value = 0;
    if (!get_int64(c, v, where, lo, hi, value)) {
        return false;
    }
    // lo and hi are ints, so a value that passed the range check fits and the cast loses nothing.
    out = static_cast<int>(value);
    return true;
}

bool get_bool(Ctx& c, const ojson& v, const std::string& where, bool& out) {
    if (!v.is_boolean()) {
        return c.fail(where, "must be true or false");
    }
    out = v.get<bool>();
    return true;
}

// Each member reader below runs only when the member is present.
bool member(const ojson& obj, const char* key, const ojson*& value) {
    auto it = obj.find(key);
    if (it == obj.end()) {
        return false;
    }
    // Points into obj, so it holds only as long as obj lives unchanged. When the key is absent,
    // value keeps what it pointed to before.
    value = &*it;
    return true;
}

// Writes into out member by member, so a failure can leave it half filled; parse_scenario then
// discards the whole scenario.
bool parse_check(Ctx& c, const ojson& v, CheckPlan& out) {
    if (!v.is_object()) {
        return c.fail("check", "must be an object");
    }
    warn_unknown(c, v, "check.", {"status", "cur_ver", "new_ver", "chang", "delay_ms", "silent"});
    const ojson* m = nullptr;
    if (member(v, "status", m) && !get_int(c, *m, "check.status", kIntMin, kIntMax, out.status)) {
        return false;
    }
    // The two versions and the changelog are taken without a type check, so they cannot make the
    // scenario fail.
    if (member(v, "cur_ver", m)) {
        out.cur_ver = *m;
    }
    if (member(v, "new_ver", m)) {
        out.new_ver = *m;
    }
    if (member(v, "chang", m)) {
        out.chang = *m;
    }
    if (member(v, "delay_ms", m) &&
        !get_int64(c, *m, "check.delay_ms", 0, kMaxDelayMs, out.delay_ms)) {
        return false;
    }
    // An absent member counts as success and leaves the default; only a present one is read and
    // can fail.
    return !member(v, "silent", m) || get_bool(c, *m, "check.silent", out.silent);
}

bool parse_download(Ctx& c, const ojson& v, DownloadPlan& out) {
    if (!v.is_object()) {
        return c.fail("download", "must be an object");
    }
    warn_unknown(c, v, "download.",
                 {"status", "total_dw", "steps", "interval_ms", "stall_after", "stall_ms",
                  "fail_after", "fail_status", "omit_amounts"});
    const ojson* m = nullptr;
    // The readers fill plain numbers, while the stall and failure members are optionals. Going
    // through these locals leaves an optional empty when its member is absent, which
    // download_replies takes as no stall or no failure.
    int count = 0;
    int64_t ms = 0;
    if (member(v, "status", m) &&
        !get_int(c, *m, "download.status", kIntMin, kIntMax, out.status)) {
        return false;
    }
    if (member(v, "total_dw", m) &&
        !get_int64(c, *m, "download.total_dw", 0, kMaxTotalDw, out.total_dw)) {
        return false;
    }
    // The lower bound 1 matters: download_replies divides by steps and ends when its count, rising
    // from 0, equals it, which a negative number would never do. The upper bounds keep the largest
    // product at 10^12 * 10^5 = 10^17, well within 64 bits.
    if (member(v, "steps", m) && !get_int(c, *m, "download.steps", 1, kMaxSteps, out.steps)) {
        return false;
    }
    if (member(v, "interval_ms", m) &&
        !get_int64(c, *m, "download.interval_ms", 0, kMaxIntervalMs, out.interval_ms)) {
        return false;
    }
    // 0 puts the stall before the first reply. A count above steps is accepted but never reached,
    // and the same goes for fail_after.
    if (member(v, "stall_after", m)) {
        if (!get_int(c, *m, "download.stall_after", 0, kIntMax, count)) {
            return false;
        }
        out.stall_after = count;
    }
    // Allowed up to an hour, unlike interval_ms with its 20 s, so a pause can outlast the front
    // end's stall timer. Without stall_after it has no effect.
    if (member(v, "stall_ms", m)) {
        if (!get_int64(c, *m, "download.stall_ms", 0, kMaxDelayMs, ms)) {
            return false;
        }
        out.stall_ms = ms;
    }
    if (member(v, "fail_after", m)) {
        if (!get_int(c, *m, "download.fail_after", 0, kIntMax, count)) {
            return false;
        }
        out.fail_after = count;
    }
    if (member(v, "fail_status", m) &&
        !get_int(c, *m, "download.fail_status", kIntMin, kIntMax, out.fail_status)) {
        return false;
    }
    return !member(v, "omit_amounts", m) ||
           get_bool(c, *m, "download.omit_amounts", out.omit_amounts);
}

// Serves both install and discard; where names the section in errors and warnings.
bool parse_simple(Ctx& c, const ojson& v, const std::string& where, SimplePlan& out) {
    if (!v.is_object()) {
        return c.fail(where, "must be an object");
    }
    warn_unknown(c, v, where + ".", {"status", "delay_ms"});
    const ojson* m = nullptr;
    if (member(v, "status", m) &&
        !get_int(c, *m, where + ".status", kIntMin, kIntMax, out.status)) {
        return false;
    }
    return !member(v, "delay_ms", m) ||
           get_int64(c, *m, where + ".delay_ms", 0, kMaxDelayMs, out.delay_ms);
}

}  // namespace

std::optional<Scenario> parse_scenario(const std::string& text, std::string& error,
                                       std::vector<std::string>* warnings) {
    // Only the nesting is bounded before parsing (the service bounds the size): well
    // above the three levels the format has, far below what would exhaust the stack.
    constexpr std::size_t kAny = std::numeric_limits<std::size_t>::max();
    constexpr JsonLimits kScenarioLimits{
        .max_bytes = kAny, .max_depth = 16, .max_text = kAny, .max_members = kAny};
    if (std::string fault = json_bounds_fault(text, kScenarioLimits); !fault.empty()) {
        error = "scenario: " + fault;
        return std::nullopt;
    }
    ojson root;
    try {
        root = ojson::parse(text);
    } catch (const ojson::parse_error& e) {
        error = std::string("not valid JSON (") + e.what() + ")";
        return std::nullopt;
    }
    Ctx c{"", warnings};
    // Starts with the defaults of the structures, so an empty object {} is a valid scenario, with
    // an empty name.
    Scenario s;
    if (!root.is_object()) {
        error = "scenario: must be a JSON object";
        return std::nullopt;
    }
    warn_unknown(c, root, "", {"name", "check", "download", "install", "discard"});
    const ojson* m = nullptr;
    bool ok = true;
    if (member(root, "name", m)) {
        if (m->is_string()) {
            s.name = m->get<std::string>();
        } else {
            ok = c.fail("name", "must be a text");
        }
    }
    // After the first failure the remaining sections are not read, so their unknown members bring
    // no warnings either.
    ok = ok && (!member(root, "check", m) || parse_check(c, *m, s.check));
    ok = ok && (!member(root, "download", m) || parse_download(c, *m, s.download));
    ok = ok && (!member(root, "install", m) || parse_simple(c, *m, "install", s.install));
    ok = ok && (!member(root, "discard", m) || parse_simple(c, *m, "discard", s.discard));
    if (!ok) {
        error = c.error;
        return std::nullopt;
    }
    return s;
}

std::optional<Scenario> load_scenario(const std::string& path, std::string& error,
                                      std::vector<std::string>* warnings) {
    std::string text;
    std::string why;
    if (read_file_bounded(path, kMaxScenarioFile, text, why) != ReadResult::kOk) {
        error = why;  // names the path
        return std::nullopt;
    }
    auto s = parse_scenario(text, why, warnings);
    if (!s) {
        // Gives for example "a.json: download.steps: out of range 1..100000".
        error = path + ": " + why;
    }
    return s;
}

// With the defaults for the rest, the check is answered after 200 ms, and a download sends dw_per
// 1 to 8 of total_dw 8, the last one 8 s after the command.
Scenario default_scenario() {
    Scenario s;
    s.name = "default";
    s.check.cur_ver = "1.4.2";
    s.check.new_ver = "1.5.0";
    s.check.chang = ojson::array(
        {"Faster DTC read", "Live data refreshed every second", "Fixes in the settings page"});
    return s;
}

}  // namespace fota
