// The update client's decisions as tables: which version box, the downloaded percentage,
// what a download reply asks for, the what's-new text and the commands' wire form.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json_text.h"
#include "update_client.h"

namespace {

std::optional<std::string> opt(const char* text) {
    return text == nullptr ? std::nullopt : std::optional<std::string>(text);
}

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

struct VersionCase {
    const char* why;
    const char* installed;  // nullptr: not known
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
        EXPECT_EQ(!d.parse_error.empty(), c.parse_error) << c.why << ": " << d.parse_error;
    }
}

TEST(UpdateVersions, ParseErrorNamesThePart) {
    const VersionDecision d = decide_versions("1.2a", "1.3");
    EXPECT_EQ(d.parse_error, "invalid number '2a' in version '1.2a'");
}

TEST(UpdateVersions, PartsAsRead) {
    const auto parts = parse_version(" 007.-0.+12");
    ASSERT_TRUE(parts.has_value());
    const std::vector<VersionPart> expected{{false, "7"}, {false, ""}, {false, "12"}};
    EXPECT_EQ(*parts, expected);
}

struct FieldCase {
    const char* why;
    const char* reply;
    std::optional<std::string> value;
};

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

TEST(UpdateOffer, TextWithAndWithoutInstalledVersion) {
    EXPECT_EQ(offer_text("1.4.2", "1.5.0", "  1. Faster", "upgrade"),
              "Current Version : 1.4.2\nNew Version     : 1.5.0\n\nWhat's New:\n  1. Faster"
              "\n\nDo you want to upgrade?");
    EXPECT_EQ(offer_text(std::nullopt, "2.0", "No changelog available.", "upgrade"),
              "Current Version : unknown\nNew Version     : 2.0\n\nWhat's New:\n"
              "No changelog available.\n\nDo you want to upgrade?");
}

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

TEST(UpdateDownload, ReplyKinds) {
    using K = DownloadStep::Kind;
    const struct {
        const char* why;
        const char* reply;
        K kind;
        int percent;
    } cases[] = {
        {"neither amount present counts as complete", R"({"cmd": 2, "status": 200})", K::Complete,
         0},
        {"last reply", R"({"cmd": 2, "status": 200, "dw_per": 8, "total_dw": 8})", K::Complete, 0},
        {"amounts equal as numbers", R"({"cmd": 2, "status": 200, "dw_per": 8.0, "total_dw": 8})",
         K::Complete, 0},
        {"both null", R"({"cmd": 2, "status": 200, "dw_per": null, "total_dw": null})", K::Complete,
         0},
        {"1 of 8", R"({"cmd": 2, "status": 200, "dw_per": 1, "total_dw": 8})", K::Progress, 12},
        {"3 of 8", R"({"cmd": 2, "status": 200, "dw_per": 3, "total_dw": 8})", K::Progress, 38},
        {"total absent", R"({"cmd": 2, "status": 200, "dw_per": 3})", K::Nothing, 0},
        {"amount null", R"({"cmd": 2, "status": 200, "dw_per": null, "total_dw": 8})", K::Nothing,
         0},
        {"amount as text", R"({"cmd": 2, "status": 200, "dw_per": "3", "total_dw": 8})", K::Nothing,
         0},
        {"failure", R"({"cmd": 2, "status": 303})", K::Failed, 0},
        {"failure with equal amounts", R"({"cmd": 2, "status": 201, "dw_per": 8, "total_dw": 8})",
         K::Failed, 0},
        {"status absent", R"({"cmd": 2, "dw_per": 8, "total_dw": 8})", K::Failed, 0},
        {"status as text", R"({"cmd": 2, "status": "200"})", K::Failed, 0},
        {"status as float", R"({"cmd": 2, "status": 200.0})", K::Complete, 0},
    };
    for (const auto& c : cases) {
        const DownloadStep step = classify_download(ojson::parse(c.reply));
        EXPECT_EQ(static_cast<int>(step.kind), static_cast<int>(c.kind)) << c.why;
        if (c.kind == K::Progress) {
            EXPECT_EQ(step.percent, c.percent) << c.why;
        }
    }
}

TEST(UpdateCommands, WireForm) {
    EXPECT_EQ(to_wire(ota_command_message(kOtaCheck)), R"({"TYP": 4, "CMD": 1, "MSG": "CHKVER"})");
    EXPECT_EQ(to_wire(ota_command_message(kOtaDownload)),
              R"({"TYP": 4, "CMD": 2, "MSG": "STRTDOWNLD"})");
    EXPECT_EQ(to_wire(ota_command_message(kOtaInstall)),
              R"({"TYP": 4, "CMD": 3, "MSG": "INSTALL"})");
    EXPECT_EQ(to_wire(ota_command_message(kOtaDiscard)),
              R"({"TYP": 4, "CMD": 4, "MSG": "DELINSTALL"})");
}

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
