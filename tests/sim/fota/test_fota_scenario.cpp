// Reading scenarios of the simulated update service: the shipped files, the defaults, the
// members that are refused with their place, and the members that are ignored.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/fota/fota_plan.h"
#include "sim/fota/fota_scenario.h"
#include "temp_files.h"

namespace {

// Takes the bare scenario name, without directory or extension. SIM_FOTA_SCENARIO_DIR has to
// expand to a C string for this to compile.
std::string scenario_path(const std::string& name) {
    return std::string(SIM_FOTA_SCENARIO_DIR) + "/" + name + ".json";
}

// Each entry serves both as the file name and as the name the file must give itself. The load test
// below walks this list, so a scenario file that is not entered here is not covered by it.
const char* const kShipped[] = {"default",
                                "upgrade",
                                "up_to_date",
                                "downgrade",
                                "silent",
                                "check_fail_303",
                                "check_fail_304",
                                "check_fail_305",
                                "download_fail_303",
                                "download_fail_304",
                                "download_fail_305",
                                "stall",
                                "stall_then_complete",
                                "install_fail",
                                "discard_fail"};

// Asking for warnings makes the test stricter than a plain load: a misspelt member in a shipped
// file would only be ignored when loading, but fails here.
TEST(FotaScenario, ShippedFilesLoadWithoutWarningsUnderTheirName) {
    for (const char* name : kShipped) {
        std::string error;
        std::vector<std::string> warnings;
        auto s = fota::load_scenario(scenario_path(name), error, &warnings);
        // ASSERT rather than EXPECT, since the next line dereferences the result. The first file
        // that does not load therefore ends the test.
        ASSERT_TRUE(s) << name << ": " << error;
        EXPECT_EQ(s->name, name);
        // front() on an empty vector would be undefined, but gtest evaluates the streamed message
        // only when the check fails, and then there is at least one warning.
        EXPECT_TRUE(warnings.empty()) << name << ": " << warnings.front();
    }
}

// Ties the shipped file to the defaults compiled into the program: a change to one without the
// other fails the test.
TEST(FotaScenario, DefaultFileIsTheBuiltInDefault) {
    std::string error;
    auto s = fota::load_scenario(scenario_path("default"), error);
    ASSERT_TRUE(s) << error;
    EXPECT_EQ(*s, fota::default_scenario());
    // What the built-in default promises: an upgrade with a three-entry changelog, eight
    // steps one second apart, install and discard accepted.
    const fota::Scenario d = fota::default_scenario();
    EXPECT_EQ(d.check.cur_ver, fota::ojson("1.4.2"));
    EXPECT_EQ(d.check.new_ver, fota::ojson("1.5.0"));
    // Checks that the list is there and is an array before the next line takes its size; on
    // failure ASSERT_TRUE leaves the test.
    ASSERT_TRUE(d.check.chang && d.check.chang->is_array());
    EXPECT_EQ(d.check.chang->size(), 3u);
    EXPECT_EQ(d.download.steps, 8);
    EXPECT_EQ(d.download.interval_ms, 1000);
    EXPECT_EQ(d.install.status, 200);
    EXPECT_EQ(d.discard.status, 200);
}

// The defaults of every member, from an empty object.
TEST(FotaScenario, EmptyObjectTakesEveryDefault) {
    std::string error;
    auto s = fota::parse_scenario("{}", error);
    ASSERT_TRUE(s) << error;
    EXPECT_EQ(s->name, "");
    EXPECT_EQ(s->check.status, 200);
    EXPECT_EQ(s->check.delay_ms, 200);
    EXPECT_FALSE(s->check.silent);
    // Unset is not the same as empty or null here: an unset member is left out of the check reply,
    // while a null one is sent.
    EXPECT_FALSE(s->check.cur_ver || s->check.new_ver || s->check.chang);
    EXPECT_EQ(s->download.status, 200);
    EXPECT_EQ(s->download.total_dw, 8);
    EXPECT_EQ(s->download.steps, 8);
    EXPECT_EQ(s->download.interval_ms, 1000);
    // Tests that the members are unset, which differs from being 0: a stall_after of 0 holds back
    // the first reply, and a fail_after of 0 fails at once.
    EXPECT_FALSE(s->download.stall_after || s->download.stall_ms || s->download.fail_after);
    EXPECT_FALSE(s->download.omit_amounts);
    // The values are status, then delay in milliseconds. The extra parentheses keep the
    // preprocessor from taking the comma inside the braces as a separator between macro arguments.
    EXPECT_EQ(s->install, (fota::SimplePlan{200, 500}));
    EXPECT_EQ(s->discard, (fota::SimplePlan{200, 100}));
}

// Each shipped scenario does what its name says, seen in the replies it plans.
TEST(FotaScenario, ShippedScenariosPlanWhatTheirNameSays) {
    // Each row gives the number of replies and the text of the last one, which is enough to tell
    // how the exchange ends. A failed download, for example, plans three replies of which the last
    // carries the failure status, while "stall" stops after 1 of 8.
    const struct {
        const char* file;
        int command;
        size_t replies;
        const char* last;  // the last reply planned
    } cases[] = {
        {"up_to_date", fota::kCmdCheck, 1,
         R"({"cmd": 1, "status": 200, "cur_ver": "1.5.0", "new_ver": "1.5.0", "chang": []})"},
        {"downgrade", fota::kCmdCheck, 1,
         R"({"cmd": 1, "status": 200, "cur_ver": "1.2.10", "new_ver": "1.2.9", )"
         R"("chang": ["Returns to the previous release"]})"},
        {"silent", fota::kCmdCheck, 0, ""},
        {"check_fail_303", fota::kCmdCheck, 1, R"({"cmd": 1, "status": 303})"},
        {"check_fail_304", fota::kCmdCheck, 1, R"({"cmd": 1, "status": 304})"},
        {"check_fail_305", fota::kCmdCheck, 1, R"({"cmd": 1, "status": 305})"},
        {"upgrade", fota::kCmdDownload, 10,
         R"({"cmd": 2, "status": 200, "dw_per": 52428800, "total_dw": 52428800})"},
        {"download_fail_303", fota::kCmdDownload, 3, R"({"cmd": 2, "status": 303})"},
        {"download_fail_304", fota::kCmdDownload, 3, R"({"cmd": 2, "status": 304})"},
        {"download_fail_305", fota::kCmdDownload, 3, R"({"cmd": 2, "status": 305})"},
        {"stall", fota::kCmdDownload, 1,
         R"({"cmd": 2, "status": 200, "dw_per": 1, "total_dw": 8})"},
        {"stall_then_complete", fota::kCmdDownload, 8,
         R"({"cmd": 2, "status": 200, "dw_per": 8, "total_dw": 8})"},
        {"install_fail", fota::kCmdInstall, 1, R"({"cmd": 3, "status": 201})"},
        {"discard_fail", fota::kCmdDiscard, 1, R"({"cmd": 4, "status": 201})"},
    };
    for (const auto& c : cases) {
        std::string error;
        auto s = fota::load_scenario(scenario_path(c.file), error);
        ASSERT_TRUE(s) << c.file << ": " << error;
        const auto plan = fota::plan_replies(*s, c.command);
        ASSERT_EQ(plan.size(), c.replies) << c.file;
        // An empty plan has no back(), so for the silent scenario the count of 0 is the whole
        // check.
        if (c.replies > 0) {
            EXPECT_EQ(plan.back().payload, c.last) << c.file;
        }
    }
    std::string error;
    auto s = fota::load_scenario(scenario_path("stall_then_complete"), error);
    ASSERT_TRUE(s) << error;
    // Looks at the pause itself, which the table cannot show: the second reply waits 4000 ms.
    // Index 1 exists because the loop above has already asserted eight replies for this scenario.
    EXPECT_EQ(fota::plan_replies(*s, fota::kCmdDownload)[1].delay_ms, 4000);
}

// Covers types, ranges and nesting. 200.0 is refused although its value is whole, because it is
// written as a floating-point number. 3000000000 is above the 32-bit signed maximum of 2147483647,
// and 18446744073709551615 is above the 64-bit signed one; both must be reported rather than
// wrapped. Seventeen brackets are one level past the limit of 16.
TEST(FotaScenario, RefusedWithThePlaceOfTheFault) {
    const struct {
        std::string text;
        // Only a part of the message has to match, so a row may give just the place, as
        // "check.status" does in the row with two faults.
        const char* error;
    } cases[] = {
        {"not json", "not valid JSON"},
        {"", "not valid JSON"},
        {"[]", "scenario: must be a JSON object"},
        {R"("upgrade")", "scenario: must be a JSON object"},
        {R"({"name": 5})", "name: must be a text"},
        {R"({"download": {"interval_ms": 20001}})", "download.interval_ms: out of range 0..20000"},
        {R"({"download": {"interval_ms": -1}})", "download.interval_ms: out of range 0..20000"},
        {R"({"download": {"steps": 0}})", "download.steps: out of range 1..100000"},
        {R"({"download": {"steps": "8"}})", "download.steps: must be a whole number"},
        {R"({"download": {"steps": 2.5}})", "download.steps: must be a whole number"},
        {R"({"download": {"total_dw": -1}})", "download.total_dw: out of range"},
        {R"({"download": {"total_dw": 18446744073709551615}})", "download.total_dw: out of range"},
        {R"({"download": {"stall_after": -1}})", "download.stall_after: out of range"},
        {R"({"download": {"stall_ms": true}})", "download.stall_ms: must be a whole number"},
        {R"({"download": {"fail_after": null}})", "download.fail_after: must be a whole number"},
        {R"({"download": {"fail_status": "303"}})", "download.fail_status: must be a whole number"},
        {R"({"download": {"omit_amounts": "yes"}})",
         "download.omit_amounts: must be true or false"},
        {R"({"download": []})", "download: must be an object"},
        {R"({"check": []})", "check: must be an object"},
        {R"({"check": {"silent": 1}})", "check.silent: must be true or false"},
        {R"({"check": {"status": "200"}})", "check.status: must be a whole number"},
        {R"({"check": {"status": 3000000000}})", "check.status: out of range"},
        {R"({"check": {"delay_ms": -5}})", "check.delay_ms: out of range"},
        {R"({"install": {"delay_ms": "500"}})", "install.delay_ms: must be a whole number"},
        {R"({"install": {"status": 200.0}})", "install.status: must be a whole number"},
        {R"({"discard": 200})", "discard: must be an object"},
        // The first fault is the one named.
        {R"({"check": {"status": "x"}, "download": {"steps": 0}})", "check.status"},
        // Nesting is refused before the text is parsed.
        {std::string(17, '[') + std::string(17, ']'), "scenario: nested deeper than 16"},
        {R"({"check": {"chang": )" + std::string(100000, '[') + std::string(100000, ']') + "}}",
         "scenario: nested deeper than 16"},
    };
    for (const auto& c : cases) {
        std::string error;
        // Asking for 80 characters from position 0 is valid for shorter texts too, the empty one
        // included.
        EXPECT_FALSE(fota::parse_scenario(c.text, error)) << c.text.substr(0, 80);
        EXPECT_NE(error.find(c.error), std::string::npos)
            << c.text << " gave \"" << error << "\", expected \"" << c.error << "\"";
    }
}

// The counterpart of the refusals: the limits belong to the permitted range. A status may be
// negative, unlike a delay, and zeros for the stall and failure members must be read as set
// values.
TEST(FotaScenario, BoundsThemselvesAreTaken) {
    std::string error;
    auto s = fota::parse_scenario(
        R"({"download": {"interval_ms": 20000, "steps": 1, "total_dw": 0, "stall_after": 0,
            "stall_ms": 0, "fail_after": 0}, "check": {"delay_ms": 0, "status": -1}})",
        error);
    ASSERT_TRUE(s) << error;
    EXPECT_EQ(s->download.interval_ms, 20000);
    EXPECT_EQ(s->download.steps, 1);
    EXPECT_EQ(s->download.stall_after, 0);
    EXPECT_EQ(s->download.stall_ms, 0);
    EXPECT_EQ(s->download.fail_after, 0);
    EXPECT_EQ(s->check.status, -1);
    // interval_ms can hold only one value per scenario, so its lower bound needs a second parse.
    ASSERT_TRUE(fota::parse_scenario(R"({"download": {"interval_ms": 0}})", error)) << error;
}

// Known members beside an unknown one are still read, so steps is 2 despite "stepz". What counts
// as known depends on the section: silent belongs to check and is therefore unknown under install.
TEST(FotaScenario, UnknownMembersAreIgnoredWithAWarning) {
    std::string error;
    std::vector<std::string> warnings;
    auto s = fota::parse_scenario(
        R"({"comment": "x", "download": {"stepz": 3, "steps": 2}, "install": {"silent": true}})",
        error, &warnings);
    ASSERT_TRUE(s) << error;
    EXPECT_EQ(s->download.steps, 2);
    // Compares the full list in order, each member with the section it stands in; a top-level one
    // has no prefix.
    EXPECT_EQ(warnings, (std::vector<std::string>{"unknown member comment ignored",
                                                  "unknown member download.stepz ignored",
                                                  "unknown member install.silent ignored"}));
}

TEST(FotaScenario, FileErrorsNameTheFile) {
    TempDir dir("fota-scenario");
    std::string error;
    EXPECT_FALSE(fota::load_scenario(dir.file("missing.json"), error));
    EXPECT_NE(error.find(dir.file("missing.json")), std::string::npos) << error;

    const std::string bad = dir.file("bad.json");
    // This file is valid JSON with a value out of range, so its error comes from checking the
    // members rather than from opening the file.
    write_file(bad, R"({"download": {"steps": 0}})");
    // Empties the text of the first load, so that what is compared below can come only from the
    // second.
    error.clear();
    EXPECT_FALSE(fota::load_scenario(bad, error));
    // The whole message is fixed: the path, a colon and a blank, then the place and the range.
    EXPECT_EQ(error, bad + ": download.steps: out of range 1..100000");
}

}  // namespace
