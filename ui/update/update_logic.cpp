/*
 * Turns reply fields and version texts into decisions and display texts, without touching a
 * widget, timer or connection. One path parses two versions into signed digit strings, compares
 * them part by part and yields a verdict. The other classifies a download reply by its status and
 * amounts, then passes it through a watch that remembers whether a download is under way and the
 * highest percent accepted so far. That watch holds the only state kept between calls, and it must
 * be started before it accepts a reply.
 */
#include "ui/update/update_logic.h"

#include <climits>
#include <cmath>
#include <cstdio>

namespace {

constexpr char kNoChangelog[] = "No changelog available.";
constexpr std::string_view kBlanks = " \t\n\v\f\r";

std::string_view trim_blanks(std::string_view s) {
    const auto first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = s.find_last_not_of(kBlanks);
    return s.substr(first, last - first + 1);
}

// Allows blanks around the number and one sign directly before the digits. Leading zeros are
// dropped, so "007" gives "7" and zero becomes an empty string. Keeping the digits as text means
// that a long part cannot overflow.
std::optional<VersionPart> parse_part(std::string_view raw) {
    std::string_view s = trim_blanks(raw);
    VersionPart part;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        part.negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) {
        return std::nullopt;
    }
    for (const char c : s) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    const auto nonzero = s.find_first_not_of('0');
    part.digits =
        nonzero == std::string_view::npos ? std::string() : std::string(s.substr(nonzero));
    if (part.digits.empty()) {
        part.negative = false;  // -0 is 0
    }
    return part;
}

// Without leading zeros, the longer digit string is the larger number: 10 beats 9 by two digits to
// one. Equal lengths compare as text. For two negative parts the result is flipped, so -3 is below
// -2.
int compare_parts(const VersionPart& a, const VersionPart& b) {
    if (a.negative != b.negative) {
        return a.negative ? -1 : 1;
    }
    int magnitude = 0;
    if (a.digits.size() != b.digits.size()) {
        magnitude = a.digits.size() < b.digits.size() ? -1 : 1;
    } else {
        const int c = a.digits.compare(b.digits);
        magnitude = c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    return a.negative ? -magnitude : magnitude;
}

// Text of a JSON value as shown in a box: a text as it is, anything else as JSON.
std::string shown_text(const ojson& value) {
    return value.is_string() ? value.get<std::string>() : to_wire(value);
}

bool is_empty_value(const ojson& value) {
    return value.is_null() || (value.is_string() && value.get<std::string>().empty()) ||
           (value.is_array() && value.empty()) || (value.is_object() && value.empty());
}

}  // namespace

ojson ota_command_message(const OtaCommand& command) {
    return ojson{{"TYP", 4}, {"CMD", command.cmd}, {"MSG", command.msg}};
}

// Splits at each dot and needs a number in each piece, so "1..2", "1." and an empty text fail.
// error may be null and is written only on failure.
std::optional<std::vector<VersionPart>> parse_version(std::string_view text, std::string* error) {
    std::vector<VersionPart> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view raw = text.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        auto part = parse_part(raw);
        if (!part) {
            if (error != nullptr) {
                *error = "invalid number '" + std::string(raw) + "' in version '" +
                         std::string(text) + "'";
            }
            return std::nullopt;
        }
        parts.push_back(std::move(*part));
        if (dot == std::string_view::npos) {
            return parts;
        }
        start = dot + 1;
    }
}

// The first differing part decides. If the common parts are equal, the version with more parts is
// the newer one: 1.2 is below 1.2.0.
int compare_versions(const std::vector<VersionPart>& a, const std::vector<VersionPart>& b) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (const int c = compare_parts(a[i], b[i]); c != 0) {
            return c;
        }
    }
    if (a.size() == b.size()) {
        return 0;
    }
    return a.size() < b.size() ? -1 : 1;
}

VersionDecision decide_versions(const std::optional<std::string>& installed,
                                const std::optional<std::string>& offered) {
    if (!installed && !offered) {
        return {VersionVerdict::Unreachable, {}};
    }
    if (!offered) {
        return {VersionVerdict::Latest, {}};
    }
    if (!installed) {
        return {VersionVerdict::Upgrade, {}};
    }
    std::string error;
    auto have = parse_version(*installed, &error);
    // The offered version is parsed only if the installed one was readable, so error describes the
    // first failure.
    auto want = have ? parse_version(*offered, &error) : std::nullopt;
    if (!have || !want) {
        // Both count as 0.0.0: equal.
        return {VersionVerdict::UpToDate, error};
    }
    // The offered version goes first, so a positive result means upgrade: 1.10 offered over 1.9
    // gives 1.
    const int c = compare_versions(*want, *have);
    if (c == 0) {
        return {VersionVerdict::UpToDate, {}};
    }
    return {c > 0 ? VersionVerdict::Upgrade : VersionVerdict::Downgrade, {}};
}

// An empty text counts as missing, just like an absent key or a value of another type. A number is
// accepted and returned as its JSON text.
std::optional<std::string> version_field(const ojson& reply, const char* key) {
    const auto it = reply.find(key);
    if (it == reply.end()) {
        return std::nullopt;
    }
    if (it->is_string()) {
        std::string text = it->get<std::string>();
        if (text.empty()) {
            return std::nullopt;
        }
        return text;
    }
    if (it->is_number()) {
        return to_wire(*it);
    }
    return std::nullopt;
}

// An array becomes a numbered list: ["a", "b"] gives "  1. a" and "  2. b" on two lines. Other
// non-empty values are shown as one text.
std::string whats_new_text(const ojson& chang) {
    if (is_empty_value(chang)) {
        return kNoChangelog;
    }
    if (!chang.is_array()) {
        return shown_text(chang);
    }
    std::string text;
    for (std::size_t i = 0; i < chang.size(); ++i) {
        if (i > 0) {
            text += '\n';
        }
        text += "  " + std::to_string(i + 1) + ". " + shown_text(chang[i]);
    }
    return text;
}

std::string offer_text(const std::optional<std::string>& installed, const std::string& offered,
                       const std::string& whats_new, const std::string& action) {
    return "Current Version : " + installed.value_or(kUnknownVersion) +
           "\nNew Version     : " + offered + "\n\nWhat's New:\n" + whats_new +
           "\n\nDo you want to " + action + "?";
}

// Rounds to the nearest whole percent, and a tie to the even one: 1 of 8 is 12.5 and gives 12, 3
// of 8 is 37.5 and gives 38. A result outside the range of int gives nullopt, because casting it
// would be undefined.
std::optional<int> download_percent(double done, double total) {
    if (total == 0) {
        return std::nullopt;
    }
    const double share = done / total * 100.0;
    if (!std::isfinite(share)) {
        return std::nullopt;
    }
    double whole = std::floor(share);
    const double rest = share - whole;
    if (rest > 0.5 || (rest == 0.5 && std::fmod(whole, 2.0) != 0.0)) {
        whole += 1.0;
    }
    if (whole < static_cast<double>(INT_MIN) || whole > static_cast<double>(INT_MAX)) {
        return std::nullopt;
    }
    return static_cast<int>(whole);
}

bool field_is(const ojson& reply, const char* key, long long value) {
    const auto it = reply.find(key);
    if (it == reply.end()) {
        return false;
    }
    // Unsigned is asked first because is_number_integer() is true for unsigned values too, and a
    // large one would not fit a long long.
    if (it->is_number_unsigned()) {
        return value >= 0 &&
               it->get<unsigned long long>() == static_cast<unsigned long long>(value);
    }
    if (it->is_number_integer()) {
        return it->get<long long>() == value;
    }
    if (it->is_number_float()) {
        return it->get<double>() == static_cast<double>(value);
    }
    return false;
}

namespace {

// An amount for a log line: short, whatever the number.
std::string amount_text(double v) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.6g", v);
    return text;
}

}  // namespace

DownloadStep classify_download(const ojson& reply) {
    using Kind = DownloadStep::Kind;
    // Judged before the amounts, so a reply without a status, or with one other than success, is
    // Failed even if its amounts are valid.
    if (!field_is(reply, "status", ECODE_SUCCESS)) {
        return {Kind::Failed, 0, {}};
    }
    const auto done_it = reply.find("dw_per");
    const auto total_it = reply.find("total_dw");
    if (done_it == reply.end() && total_it == reply.end()) {
        return {Kind::Complete, 0, {}};  // the short form of the last reply
    }
    const auto invalid = [](std::string why) {
        return DownloadStep{Kind::Invalid, 0, std::move(why)};
    };
    if (done_it == reply.end() || total_it == reply.end()) {
        return invalid("dw_per and total_dw must come together");
    }
    if (!done_it->is_number() || !total_it->is_number()) {
        return invalid("dw_per and total_dw must be numbers");
    }
    const double done = done_it->get<double>();
    const double total = total_it->get<double>();
    const std::string amounts = "dw_per " + amount_text(done) + ", total_dw " + amount_text(total);
    if (!std::isfinite(done) || !std::isfinite(total)) {
        return invalid(amounts + ": not finite");
    }
    // Up to 2^53 a double holds whole numbers exactly, which the test for done == total below
    // depends on.
    if (!(total > 0) || total > kMaxDownloadAmount) {
        return invalid(amounts + ": total_dw outside 0 (excluded) to 2^53");
    }
    if (!(done >= 0) || done > total) {
        return invalid(amounts + ": dw_per outside 0 to total_dw");
    }
    // Completion needs the exact match, not a rounded 100: 997 of 1000 is shown as 100 % but stays
    // Progress.
    if (done == total) {
        return {Kind::Complete, 0, {}};
    }
    // 0 <= done < total: the share lies in 0 to 100.
    return {Kind::Progress, download_percent(done, total).value_or(0), {}};
}

void DownloadWatch::start() {
    under_way_ = true;
    percent_ = 0;
}

void DownloadWatch::end() {
    under_way_ = false;
}

DownloadStep DownloadWatch::take(const ojson& reply) {
    using Kind = DownloadStep::Kind;
    if (!under_way_) {
        return {Kind::Unsolicited, 0, {}};
    }
    DownloadStep step = classify_download(reply);
    switch (step.kind) {
        case Kind::Complete:
        case Kind::Failed:
            // Ended here, so a repeated final reply comes back as Unsolicited and brings no second
            // box.
            under_way_ = false;
            break;
        case Kind::Progress:
            // An equal percent still passes as Progress. A lower one leaves percent_ alone, and
            // the step carries the refused value for the caller's log line.
            if (step.percent < percent_) {
                step.kind = Kind::Backwards;
            } else {
                percent_ = step.percent;
            }
            break;
        case Kind::Invalid:
        case Kind::Unsolicited:
        case Kind::Backwards:
            break;
    }
    return step;
}
