// The update client's decisions as tables: which version box, the downloaded percentage,
// what a download reply asks for and how a download takes a series of them, the what's-new text and
// the commands' wire form.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "common/json_text.h"
#include "ui/update/update_client.h"

namespace {

// Lets the tables keep plain C strings and write nullptr for a version that is not known. The null
// check comes first because building a std::string from a null pointer is undefined.
std::optional<std::string> opt(const char* text) {
    return text == nullptr ? std::nullopt : std::optional<std::string>(text);
}

// Verdicts are compared by these words so that a failed check prints a name and not a number. The
// switch has no default, which lets a compiler warn about an enumerator without a case; such a
// value would read "?".
const char* verdict_name(VersionVerdict v) {
    switch (v) {
        case VersionVerdict::Unreachable:
            return "unreachable";
        case VersionVerdict::Latest:
            return "latest";
        case VersionVerdict::UpToDate:
            return "up to date";
        case VersionVerdict::Upgrade:
            return "upgrade";
        case VersionVerdict::Downgrade:
            return "downgrade";
    }
    return "?";
}

// One call of decide_versions with the outcome expected of it. parse_error tells only whether an
// error text is expected; its wording is checked in ParseErrorNamesThePart.
struct VersionCase {
    const char* why;
    const char* installed;  // nullptr: not known
    // As for installed, nullptr means not known. With an installed version and no offer the
    // verdict is Latest; with neither it is Unreachable.
    const char* offered;
    VersionVerdict verdict;
    bool parse_error;
};

const VersionCase kVersionCases[] = {
    {"10 after 9 in the last part", "1.2.10", "1.2.9", VersionVerdict::Downgrade, false},
    {"leading zero", "1.02", "1.2", VersionVerdict::UpToDate, false},
    {"longer list is greater", "1.2", "1.2.0", VersionVerdict::Upgrade, false},
    {"shorter list is smaller", "1.2.0", "1.2", VersionVerdict::Downgrade, false},
    {"letter in a part: both 0.0.0", "1.2a", "1.3", VersionVerdict::UpToDate, true},
    {"letter in the offer", "1.3", "2.x", VersionVerdict::UpToDate, true},
    {"installed unknown", nullptr, "2.0", VersionVerdict::Upgrade, false},
    {"installed unknown, offer unreadable", nullptr, "junk", VersionVerdict::Upgrade, false},
    {"neither known", nullptr, nullptr, VersionVerdict::Unreachable, false},
    {"nothing offered", "1.4.2", nullptr, VersionVerdict::Latest, false},
    {"blanks and signs", " 1 .+2. 03 ", "1.2.3", VersionVerdict::UpToDate, false},
    {"negative part", "1.-1", "1.0", VersionVerdict::Upgrade, false},
    {"minus zero is zero", "1.-0", "1.0", VersionVerdict::UpToDate, false},
    {"first part decides", "2.0.0", "10.0", VersionVerdict::Upgrade, false},
    {"numbers past 64 bits", "99999999999999999999.1", "99999999999999999999.0",
     VersionVerdict::Downgrade, false},
    {"empty part", "1..2", "1.2", VersionVerdict::UpToDate, true},
    {"trailing dot", "1.2", "1.2.", VersionVerdict::UpToDate, true},
    {"sign alone", "+", "1", VersionVerdict::UpToDate, true},
    {"blank between sign and digits", "- 1", "1", VersionVerdict::UpToDate, true},
    {"blank inside a number", "1 2", "12", VersionVerdict::UpToDate, true},
    {"blank only", " ", "1", VersionVerdict::UpToDate, true},
};

TEST(UpdateVersions, Table) {
    for (const VersionCase& c : kVersionCases) {
        const VersionDecision d = decide_versions(opt(c.installed), opt(c.offered));
        EXPECT_STREQ(verdict_name(d.verdict), verdict_name(c.verdict)) << c.why;
        // Checked in both directions: a row that expects no error also fails when one is reported,
        // and then its text is printed.
        EXPECT_EQ(!d.parse_error.empty(), c.parse_error) << c.why << ": " << d.parse_error;
    }
}

// The message quotes both the part that failed and the whole version it came from, so the reader
// can tell which of the two versions was bad.
TEST(UpdateVersions, ParseErrorNamesThePart) {
    const VersionDecision d = decide_versions("1.2a", "1.3");
    EXPECT_EQ(d.parse_error, "invalid number '2a' in version '1.2a'");
}

// Parts are held as digit strings without blanks, plus sign or leading zeros, so " 007" becomes
// "7". Zero is an empty digit string with the flag false, also when written -0, which makes every
// spelling of zero equal. Keeping digits and not an integer is what lets the table compare numbers
// past 64 bits.
TEST(UpdateVersions, PartsAsRead) {
    const auto parts = parse_version(" 007.-0.+12");
    // Stops the test here on failure, since reading an empty optional below would be undefined.
    ASSERT_TRUE(parts.has_value());
    const std::vector<VersionPart> expected{{false, "7"}, {false, ""}, {false, "12"}};
    EXPECT_EQ(*parts, expected);
}

// A reply as JSON text and the version expected from its cur_ver field; nullopt stands for not
// known, the same form in which decide_versions takes it.
struct FieldCase {
    const char* why;
    const char* reply;
    std::optional<std::string> value;
};

// A number is accepted and turned into its text, so 2 becomes "2". A missing field, null and an
// array all give nullopt and do not throw, so an odd reply ends up as an unknown version.
TEST(UpdateVersions, VersionFields) {
    const FieldCase cases[] = {
        {"text", R"({"cur_ver": "1.4.2"})", "1.4.2"},
        {"empty", R"({"cur_ver": ""})", std::nullopt},
        {"absent", R"({})", std::nullopt},
        {"null", R"({"cur_ver": null})", std::nullopt},
        {"number", R"({"cur_ver": 2})", "2"},
        {"array", R"({"cur_ver": [1, 2]})", std::nullopt},
    };
    for (const FieldCase& c : cases) {
        EXPECT_EQ(version_field(ojson::parse(c.reply), "cur_ver"), c.value) << c.why;
    }
}

// The whole text is compared, so the padding that lines up the two colons and the blank lines
// between the blocks count. A missing installed version is shown as "unknown", and the last
// argument becomes the verb of the closing question.
TEST(UpdateOffer, TextWithAndWithoutInstalledVersion) {
    EXPECT_EQ(offer_text("1.4.2", "1.5.0", "  1. Faster", "upgrade"),
              "Current Version : 1.4.2\nNew Version     : 1.5.0\n\nWhat's New:\n  1. Faster"
              "\n\nDo you want to upgrade?");
    EXPECT_EQ(offer_text(std::nullopt, "2.0", "No changelog available.", "upgrade"),
              "Current Version : unknown\nNew Version     : 2.0\n\nWhat's New:\n"
              "No changelog available.\n\nDo you want to upgrade?");
}

// An array becomes a numbered list from 1, indented by two blanks, with line breaks between
// entries but none after the last. Entries that are not text are written as JSON, so 5 gives "2.
// 5" as the second entry. A single text is passed on without a number, and null or an empty array
// gives the fixed sentence.
TEST(UpdateOffer, WhatsNew) {
    const struct {
        const char* why;
        const char* chang;  // JSON; "null" when absent
        const char* text;
    } cases[] = {
        {"two texts", R"(["Faster DTC read", "New PIDs"])", "  1. Faster DTC read\n  2. New PIDs"},
        {"one entry", R"(["Only"])", "  1. Only"},
        {"entry that is not text", R"(["a", 5])", "  1. a\n  2. 5"},
        {"one text", R"("Bug fixes")", "Bug fixes"},
        {"absent", "null", "No changelog available."},
        {"empty text", R"("")", "No changelog available."},
        {"empty array", "[]", "No changelog available."},
        {"a number", "3", "3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(whats_new_text(ojson::parse(c.chang)), c.text) << c.why;
    }
}

// An exact half goes to the even neighbour: 1 of 8 is 12.5 and gives 12, while 3 of 8 is 37.5 and
// gives 38. Rounding halves up would give 13 for the first. There is no percentage for a total of
// 0, nor for 1e300 of 1e-300, whose quotient overflows to infinity.
TEST(UpdateDownload, PercentHalvesToEven) {
    const struct {
        double done, total;
        std::optional<int> percent;
    } cases[] = {
        {1, 8, 12},  // 12.5
        {3, 8, 38},  // 37.5
        {5, 8, 62},  // 62.5
        {7, 8, 88},  // 87.5
        {1, 3, 33},
        {2, 3, 67},
        {0, 8, 0},
        {8, 8, 100},
        {1, 200, 0},  // 0.5
        {3, 200, 2},  // 1.5
        {1, 0, std::nullopt},
        {1e300, 1e-300, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(download_percent(c.done, c.total), c.percent) << c.done << " of " << c.total;
    }
}

// Names for the failure output, as verdict_name gives for verdicts. A new kind needs its case
// here, or it would print as "?".
const char* kind_name(DownloadStep::Kind k) {
    using K = DownloadStep::Kind;
    switch (k) {
        case K::Complete:
            return "complete";
        case K::Progress:
            return "progress";
        case K::Failed:
            return "failed";
        case K::Invalid:
            return "invalid";
        case K::Unsolicited:
            return "unsolicited";
        case K::Backwards:
            return "backwards";
    }
    return "?";
}

// The rows fix an order of decisions. The status comes first: anything but the number 200 is
// Failed, even with equal or bad amounts. A 200 with neither amount is Complete, but a null amount
// counts as present and is Invalid. Valid amounts are then compared with each other and not by
// their rounded share, so 999 of 1000 is still Progress although 99.9 rounds to 100. The upper
// bound is 2^53, included; the row past it uses 2^53 + 2 because a double cannot hold 2^53 + 1.
TEST(UpdateDownload, ReplyKinds) {
    using K = DownloadStep::Kind;
    const struct {
        const char* why;
        const char* reply;
        K kind;
        // Compared for Progress rows only; the 0 in the other rows is a filler.
        int percent;
    } cases[] = {
        {"neither amount present counts as complete", R"({"cmd": 2, "status": 200})", K::Complete,
         0},
        {"last reply", R"({"cmd": 2, "status": 200, "dw_per": 8, "total_dw": 8})", K::Complete, 0},
        {"amounts equal as numbers", R"({"cmd": 2, "status": 200, "dw_per": 8.0, "total_dw": 8})",
         K::Complete, 0},
        {"fractional amounts", R"({"cmd": 2, "status": 200, "dw_per": 2.5, "total_dw": 10})",
         K::Progress, 25},
        {"at the bound",
         R"({"cmd": 2, "status": 200, "dw_per": 9007199254740992, "total_dw": 9007199254740992})",
         K::Complete, 0},
        {"1 of 8", R"({"cmd": 2, "status": 200, "dw_per": 1, "total_dw": 8})", K::Progress, 12},
        {"3 of 8", R"({"cmd": 2, "status": 200, "dw_per": 3, "total_dw": 8})", K::Progress, 38},
        {"0 of 8", R"({"cmd": 2, "status": 200, "dw_per": 0, "total_dw": 8})", K::Progress, 0},
        {"just short of the end", R"({"cmd": 2, "status": 200, "dw_per": 999, "total_dw": 1000})",
         K::Progress, 100},
        // Amounts that are no download's.
        {"-5 of -5", R"({"cmd": 2, "status": 200, "dw_per": -5, "total_dw": -5})", K::Invalid, 0},
        {"1e308 of 1e308", R"({"cmd": 2, "status": 200, "dw_per": 1e308, "total_dw": 1e308})",
         K::Invalid, 0},
        {"past the bound",
         R"({"cmd": 2, "status": 200, "dw_per": 1, "total_dw": 9007199254740994})", K::Invalid, 0},
        {"NaN as a text", R"({"cmd": 2, "status": 200, "dw_per": "NaN", "total_dw": "NaN"})",
         K::Invalid, 0},
        {"more than the total", R"({"cmd": 2, "status": 200, "dw_per": 9, "total_dw": 8})",
         K::Invalid, 0},
        {"negative amount", R"({"cmd": 2, "status": 200, "dw_per": -1, "total_dw": 8})", K::Invalid,
         0},
        {"total 0 with 0", R"({"cmd": 2, "status": 200, "dw_per": 0, "total_dw": 0})", K::Invalid,
         0},
        {"total 0", R"({"cmd": 2, "status": 200, "dw_per": 3, "total_dw": 0})", K::Invalid, 0},
        {"total absent", R"({"cmd": 2, "status": 200, "dw_per": 3})", K::Invalid, 0},
        {"amount absent", R"({"cmd": 2, "status": 200, "total_dw": 8})", K::Invalid, 0},
        {"both null", R"({"cmd": 2, "status": 200, "dw_per": null, "total_dw": null})", K::Invalid,
         0},
        {"amount null", R"({"cmd": 2, "status": 200, "dw_per": null, "total_dw": 8})", K::Invalid,
         0},
        {"amount as text", R"({"cmd": 2, "status": 200, "dw_per": "3", "total_dw": 8})", K::Invalid,
         0},
        {"amount as boolean", R"({"cmd": 2, "status": 200, "dw_per": true, "total_dw": true})",
         K::Invalid, 0},
        {"failure", R"({"cmd": 2, "status": 303})", K::Failed, 0},
        {"failure with equal amounts", R"({"cmd": 2, "status": 201, "dw_per": 8, "total_dw": 8})",
         K::Failed, 0},
        {"failure with bad amounts", R"({"cmd": 2, "status": 304, "dw_per": -5, "total_dw": -5})",
         K::Failed, 0},
        {"status absent", R"({"cmd": 2, "dw_per": 8, "total_dw": 8})", K::Failed, 0},
        {"status as text", R"({"cmd": 2, "status": "200"})", K::Failed, 0},
        {"status as float", R"({"cmd": 2, "status": 200.0})", K::Complete, 0},
    };
    for (const auto& c : cases) {
        const DownloadStep step = classify_download(ojson::parse(c.reply));
        EXPECT_STREQ(kind_name(step.kind), kind_name(c.kind)) << c.why;
        if (c.kind == K::Progress) {
            EXPECT_EQ(step.percent, c.percent) << c.why;
        }
        // Every refusal says why; nothing else does.
        EXPECT_EQ(step.why.empty(), c.kind != K::Invalid) << c.why << ": " << step.why;
    }
}

// Such values slip through ordinary comparisons: NaN is neither below nor above a limit, and
// infinity equals infinity, which would look like a finished download. Each row puts one into at
// least one of the amounts.
TEST(UpdateDownload, NotFiniteIsRefused) {
    // JSON text has neither NaN nor infinity (the parser refuses 1e400), but a value made in
    // code can hold them.
    const double nan = std::nan("");
    const double inf = HUGE_VAL;
    const struct {
        double done, total;
    } cases[] = {{nan, 8}, {nan, nan}, {4, nan}, {inf, inf}, {-inf, 8}, {4, inf}};
    for (const auto& c : cases) {
        const ojson reply = {
            {"cmd", 2}, {"status", 200}, {"dw_per", c.done}, {"total_dw", c.total}};
        const DownloadStep step = classify_download(reply);
        EXPECT_EQ(step.kind, DownloadStep::Kind::Invalid) << c.done << " of " << c.total;
        // The reason is checked as well as the kind, so that a refusal by the range check alone
        // would not pass this test.
        EXPECT_NE(step.why.find("not finite"), std::string::npos) << step.why;
    }
}

// 1e308 must appear in its short form, since written out it has 309 digits. Both amounts are too
// large here, and the reason names the range that total_dw broke.
TEST(UpdateDownload, RefusalNamesTheAmountsShortly) {
    const DownloadStep step = classify_download(
        ojson::parse(R"({"cmd": 2, "status": 200, "dw_per": 1e308, "total_dw": 1e308})"));
    EXPECT_EQ(step.why, "dw_per 1e+308, total_dw 1e+308: total_dw outside 0 (excluded) to 2^53");
}

// A download as the replies see it: each row is a series of replies fed to one watch, and
// what each one comes out as.
TEST(UpdateDownload, WatchSeries) {
    using K = DownloadStep::Kind;
    // One reply, the step that take must return for it, and the state the watch must be in
    // afterwards.
    struct Step {
        const char* reply;
        K kind;
        int percent;      // Progress and Backwards: the reply's share
        bool under_way;   // after the reply
        int watch_share;  // after the reply
    };
    // The watch keeps the highest share seen. After 5 of 10, a reply of 2 of 10 comes back as
    // Backwards with its own 20 while the watch stays at 50; an equal share, 80 after 80, is still
    // Progress. Invalid and Backwards leave the download under way, whereas Complete and Failed
    // end it and keep the last share, so the watch reads 80 and not 100 after 10 of 10. Once
    // ended, or before any start, every reply is Unsolicited, a failure included.
    const struct {
        const char* why;
        // False leaves the watch as constructed, which must behave as idle.
        bool started;
        std::vector<Step> steps;
    } series[] = {
        {"unsolicited 200 while idle (home page)",
         false,
         {{R"({"cmd": 2, "status": 200})", K::Unsolicited, 0, false, 0},
          {R"({"cmd": 2, "status": 200, "dw_per": 8, "total_dw": 8})", K::Unsolicited, 0, false, 0},
          {R"({"cmd": 2, "status": 303})", K::Unsolicited, 0, false, 0}}},
        {"5, 2, 8, 3 of 10 then the end: the share never falls",
         true,
         {{R"({"cmd": 2, "status": 200, "dw_per": 5, "total_dw": 10})", K::Progress, 50, true, 50},
          {R"({"cmd": 2, "status": 200, "dw_per": 2, "total_dw": 10})", K::Backwards, 20, true, 50},
          {R"({"cmd": 2, "status": 200, "dw_per": 8, "total_dw": 10})", K::Progress, 80, true, 80},
          {R"({"cmd": 2, "status": 200, "dw_per": 3, "total_dw": 10})", K::Backwards, 30, true, 80},
          {R"({"cmd": 2, "status": 200, "dw_per": 8, "total_dw": 10})", K::Progress, 80, true, 80},
          {R"({"cmd": 2, "status": 200, "dw_per": 10, "total_dw": 10})", K::Complete, 0, false, 80},
          // Over: a second completion is no longer ours.
          {R"({"cmd": 2, "status": 200, "dw_per": 10, "total_dw": 10})", K::Unsolicited, 0, false,
           80}}},
        {"bad amounts leave the download going",
         true,
         {{R"({"cmd": 2, "status": 200, "dw_per": -5, "total_dw": -5})", K::Invalid, 0, true, 0},
          {R"({"cmd": 2, "status": 200, "dw_per": 1e308, "total_dw": 1e308})", K::Invalid, 0, true,
           0},
          {R"({"cmd": 2, "status": 200, "dw_per": 9, "total_dw": 8})", K::Invalid, 0, true, 0},
          {R"({"cmd": 2, "status": 200, "dw_per": 4, "total_dw": 8})", K::Progress, 50, true, 50},
          {R"({"cmd": 2, "status": 200, "dw_per": 8, "total_dw": 8})", K::Complete, 0, false, 50}}},
        {"a failure ends it",
         true,
         {{R"({"cmd": 2, "status": 200, "dw_per": 1, "total_dw": 8})", K::Progress, 12, true, 12},
          {R"({"cmd": 2, "status": 304})", K::Failed, 0, false, 12},
          {R"({"cmd": 2, "status": 200, "dw_per": 8, "total_dw": 8})", K::Unsolicited, 0, false,
           12}}},
    };
    for (const auto& s : series) {
        // A new watch for each row, so no share or state carries over from the series before.
        DownloadWatch watch;
        if (s.started) {
            watch.start();
        }
        std::size_t i = 0;
        for (const Step& step : s.steps) {
            // The replies must be taken in order, and the watch is read only after take, because
            // the expected state is the one the reply leaves behind.
            const DownloadStep got = watch.take(ojson::parse(step.reply));
            const std::string where = std::string(s.why) + ", reply " + std::to_string(i++);
            EXPECT_STREQ(kind_name(got.kind), kind_name(step.kind)) << where;
            if (step.kind == K::Progress || step.kind == K::Backwards) {
                EXPECT_EQ(got.percent, step.percent) << where;
            }
            EXPECT_EQ(watch.under_way(), step.under_way) << where;
            EXPECT_EQ(watch.percent(), step.watch_share) << where;
        }
    }
}

// The second start comes while the first download is still under way, so start itself must clear
// the share. Without that, 1 of 8 would give 12 against the old 88 and come out as Backwards.
TEST(UpdateDownload, WatchRestartsAtZeroAndEnds) {
    DownloadWatch watch;
    watch.start();
    EXPECT_EQ(
        watch.take(ojson::parse(R"({"cmd": 2, "status": 200, "dw_per": 7, "total_dw": 8})")).kind,
        DownloadStep::Kind::Progress);
    EXPECT_EQ(watch.percent(), 88);
    // Retry: a new download starts from 0 %, so its first low share moves the bar.
    watch.start();
    EXPECT_EQ(watch.percent(), 0);
    EXPECT_EQ(
        watch.take(ojson::parse(R"({"cmd": 2, "status": 200, "dw_per": 1, "total_dw": 8})")).kind,
        DownloadStep::Kind::Progress);
    // Cancelled by the operator: the completion that follows is not ours.
    watch.end();
    EXPECT_FALSE(watch.under_way());
    // The same bare 200 would be Complete with a download under way; only the call of end makes it
    // Unsolicited.
    EXPECT_EQ(watch.take(ojson::parse(R"({"cmd": 2, "status": 200})")).kind,
              DownloadStep::Kind::Unsolicited);
}

// The messages are compared as text, so the order TYP, CMD, MSG and the blanks after colons and
// commas are part of what is checked. CMD 2 is also the number that the download replies in these
// tests carry as cmd.
TEST(UpdateCommands, WireForm) {
    EXPECT_EQ(to_wire(ota_command_message(kOtaCheck)), R"({"TYP": 4, "CMD": 1, "MSG": "CHKVER"})");
    EXPECT_EQ(to_wire(ota_command_message(kOtaDownload)),
              R"({"TYP": 4, "CMD": 2, "MSG": "STRTDOWNLD"})");
    EXPECT_EQ(to_wire(ota_command_message(kOtaInstall)),
              R"({"TYP": 4, "CMD": 3, "MSG": "INSTALL"})");
    EXPECT_EQ(to_wire(ota_command_message(kOtaDiscard)),
              R"({"TYP": 4, "CMD": 4, "MSG": "DELINSTALL"})");
}

// The field must be a JSON number equal to the value: 1.0 matches 1, while 1.5 is not cut down to
// it. The boolean true and the text "1" do not match, and a missing field gives false and does not
// throw. The download rows follow the same rule, taking status 200.0 but not "200".
TEST(UpdateReplies, FieldIsANumberTest) {
    const ojson reply = ojson::parse(R"({"a": 1, "b": 1.0, "c": true, "d": "1", "e": 1.5})");
    EXPECT_TRUE(field_is(reply, "a", 1));
    EXPECT_TRUE(field_is(reply, "b", 1));
    EXPECT_FALSE(field_is(reply, "c", 1));
    EXPECT_FALSE(field_is(reply, "d", 1));
    EXPECT_FALSE(field_is(reply, "e", 1));
    EXPECT_FALSE(field_is(reply, "missing", 1));
}

}  // namespace
