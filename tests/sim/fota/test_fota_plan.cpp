// The replies the simulated update service plans for each command, with their delays, the
// commands it recognises, and the texts of its state topic.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/fota/fota_plan.h"
#include "sim/fota/fota_scenario.h"

namespace {

using fota::PlannedReply;
using Plan = std::vector<PlannedReply>;

// Turns a table's scenario text into a parsed scenario. The check is EXPECT_TRUE rather than
// ASSERT_TRUE because gtest's ASSERT macros return without a value and so only compile in void
// functions.
fota::Scenario scenario(const std::string& text) {
    std::string error;
    auto s = fota::parse_scenario(text, error);
    EXPECT_TRUE(s) << text << ": " << error;
    // A text that fails to parse is already reported above. Returning a default-constructed
    // scenario avoids dereferencing an empty result and lets the remaining cases of the table run.
    return s ? *s : fota::Scenario{};
}

// Builds the exact text expected of a progress reply. Payloads are compared as strings, so member
// order and the blanks after colons and commas count: progress(3, 10) gives {"cmd": 2, "status":
// 200, "dw_per": 3, "total_dw": 10}. The amounts are long long because one case uses a total of
// 1000000000000, which does not fit in 32 bits.
std::string progress(long long dw, long long total, int status = 200) {
    return R"({"cmd": 2, "status": )" + std::to_string(status) + R"(, "dw_per": )" +
           std::to_string(dw) + R"(, "total_dw": )" + std::to_string(total) + "}";
}

// Expected text of a reply that ends a failed download: the same cmd as a progress reply, but with
// neither dw_per nor total_dw.
std::string failure(int status) {
    return R"({"cmd": 2, "status": )" + std::to_string(status) + "}";
}

// Spells out a plan for failure messages, one reply per line with its delay. An empty plan reads
// "(none)", so that a missing reply is not mistaken for a blank message.
std::string describe(const Plan& plan) {
    std::string out;
    for (const PlannedReply& r : plan) {
        out += "\n  +" + std::to_string(r.delay_ms) + " ms " + r.payload;
    }
    return out.empty() ? " (none)" : out;
}

// One row of a table. Each expected entry is a delay in milliseconds and a payload, and the delay
// counts from the reply before it, not from the command. In the rows, "{}" in quotes is a scenario
// without members, while a bare {} as the last value is an empty plan, meaning that nothing is
// sent.
struct PlanCase {
    const char* what;
    const char* scenario;
    Plan expected;
};

// Runs a whole table against one command. The plans are compared as vectors, so a reply too many,
// too few or out of order fails the row. EXPECT_EQ lets later rows run after a failure, and `what`
// tells which row it was.
void expect_plans(int command, const std::vector<PlanCase>& cases) {
    for (const PlanCase& c : cases) {
        const Plan got = fota::plan_replies(scenario(c.scenario), command);
        EXPECT_EQ(got, c.expected)
            << c.what << "\n got:" << describe(got) << "\n expected:" << describe(c.expected);
    }
}

// Pins the check reply: cmd, status, cur_ver, new_ver, chang, in that order, with a member left
// out when the scenario lacks it. Absent and null differ: {"new_ver": null} sends null, {} sends
// no new_ver. Values keep their JSON type, so the number 2 is not turned into a text. Without a
// delay_ms of its own the reply waits 200 ms.
TEST(FotaPlan, CheckCopiesTheVersionMembersThatArePresent) {
    expect_plans(
        fota::kCmdCheck,
        {
            {"nothing given: only cmd and status", "{}", {{200, R"({"cmd": 1, "status": 200})"}}},
            {"the built-in default's members",
             R"({"check": {"cur_ver": "1.4.2", "new_ver": "1.5.0", "chang": ["a", "b", "c"]}})",
             {{200, R"({"cmd": 1, "status": 200, "cur_ver": "1.4.2", "new_ver": "1.5.0", )"
                    R"("chang": ["a", "b", "c"]})"}}},
            {"empty and non-text values are copied as they stand",
             R"({"check": {"cur_ver": "", "new_ver": 2, "chang": "one text"}})",
             {{200, R"({"cmd": 1, "status": 200, "cur_ver": "", "new_ver": 2, )"
                    R"("chang": "one text"})"}}},
            {"null is a value too",
             R"({"check": {"new_ver": null, "chang": null}})",
             {{200, R"({"cmd": 1, "status": 200, "new_ver": null, "chang": null})"}}},
            {"only new_ver",
             R"({"check": {"new_ver": "2.0"}})",
             {{200, R"({"cmd": 1, "status": 200, "new_ver": "2.0"})"}}},
            {"cmd and status lead whatever the scenario's order",
             R"({"check": {"chang": [], "delay_ms": 0, "new_ver": "1", "status": 304, )"
             R"("cur_ver": "2"}})",
             {{0, R"({"cmd": 1, "status": 304, "cur_ver": "2", "new_ver": "1", "chang": []})"}}},
            {"non-ASCII goes out escaped",
             R"({"check": {"chang": ["Über", "日本"]}})",
             {{200, R"({"cmd": 1, "status": 200, "chang": ["\u00dcber", "\u65e5\u672c"]})"}}},
            {"own delay",
             R"({"check": {"delay_ms": 3500, "status": 305}})",
             {{3500, R"({"cmd": 1, "status": 305})"}}},
            {"silent: no reply at all", R"({"check": {"silent": true, "cur_ver": "1"}})", {}},
            {"silent false answers",
             R"({"check": {"silent": false}})",
             {{200, R"({"cmd": 1, "status": 200})"}}},
        });
}

// The amount expected in reply i is total_dw * i / steps, rounded down. For a total of 10 in 3
// steps that is 3, 6 and 10; for a total of 2 in 3 steps it is 0, 1 and 2, so a first reply of 0
// is valid. A total of 0 still yields a reply for each step. With omit_amounts the step count no
// longer matters: steps is 5, yet one reply goes out after a single interval.
TEST(FotaPlan, DownloadStepsAndAmounts) {
    expect_plans(fota::kCmdDownload,
                 {
                     {"defaults: eight steps of one, one second apart",
                      "{}",
                      {{1000, progress(1, 8)},
                       {1000, progress(2, 8)},
                       {1000, progress(3, 8)},
                       {1000, progress(4, 8)},
                       {1000, progress(5, 8)},
                       {1000, progress(6, 8)},
                       {1000, progress(7, 8)},
                       {1000, progress(8, 8)}}},
                     {"amounts round down, the last is total_dw",
                      R"({"download": {"total_dw": 10, "steps": 3, "interval_ms": 50}})",
                      {{50, progress(3, 10)}, {50, progress(6, 10)}, {50, progress(10, 10)}}},
                     {"fewer units than steps",
                      R"({"download": {"total_dw": 2, "steps": 3, "interval_ms": 5}})",
                      {{5, progress(0, 2)}, {5, progress(1, 2)}, {5, progress(2, 2)}}},
                     {"a total that would round to nothing",
                      R"({"download": {"total_dw": 0, "steps": 2, "interval_ms": 5}})",
                      {{5, progress(0, 0)}, {5, progress(0, 0)}}},
                     {"one step",
                      R"({"download": {"total_dw": 700, "steps": 1}})",
                      {{1000, progress(700, 700)}}},
                     {"large totals stay exact",
                      R"({"download": {"total_dw": 1000000000000, "steps": 3, "interval_ms": 0}})",
                      {{0, progress(333333333333, 1000000000000)},
                       {0, progress(666666666666, 1000000000000)},
                       {0, progress(1000000000000, 1000000000000)}}},
                     {"status of the progress replies",
                      R"({"download": {"status": 201, "steps": 2, "total_dw": 4}})",
                      {{1000, progress(2, 4, 201)}, {1000, progress(4, 4, 201)}}},
                     {"omit_amounts: one reply without amounts",
                      R"({"download": {"omit_amounts": true, "steps": 5, "interval_ms": 300}})",
                      {{300, R"({"cmd": 2, "status": 200})"}}},
                 });
}

// stall_after is the number of progress replies sent before the stall. Without stall_ms the plan
// ends there; with it, the next reply takes stall_ms as its delay instead of interval_ms. With 4
// steps, stall_after 2 and a 4000 ms pause, the delays are 100, 100, 4000 and 100, so the last
// reply comes 4300 ms after the command. A stall needs a reply left to hold back, hence no effect
// when stall_after equals steps.
TEST(FotaPlan, DownloadStalls) {
    expect_plans(
        fota::kCmdDownload,
        {
            {"stall_after without stall_ms: nothing after the first",
             R"({"download": {"steps": 4, "total_dw": 4, "interval_ms": 100, "stall_after": 1}})",
             {{100, progress(1, 4)}}},
            {"stall_after 0 without stall_ms: no reply at all",
             R"({"download": {"stall_after": 0}})",
             {}},
            {"stall_ms: the pause stands in for one interval, then the rest",
             R"({"download": {"steps": 4, "total_dw": 4, "interval_ms": 100, "stall_after": 2, )"
             R"("stall_ms": 4000}})",
             {{100, progress(1, 4)},
              {100, progress(2, 4)},
              {4000, progress(3, 4)},
              {100, progress(4, 4)}}},
            {"stall_after 0 with stall_ms: the first reply waits",
             R"({"download": {"steps": 2, "total_dw": 2, "interval_ms": 100, "stall_after": 0, )"
             R"("stall_ms": 25000}})",
             {{25000, progress(1, 2)}, {100, progress(2, 2)}}},
            {"stall_ms alone does nothing",
             R"({"download": {"steps": 2, "total_dw": 2, "interval_ms": 100, "stall_ms": 9000}})",
             {{100, progress(1, 2)}, {100, progress(2, 2)}}},
            {"stall_after at or beyond the last step does nothing",
             R"({"download": {"steps": 2, "total_dw": 2, "interval_ms": 100, "stall_after": 2}})",
             {{100, progress(1, 2)}, {100, progress(2, 2)}}},
        });
}

// fail_after is the number of progress replies sent before the failure, which then ends the plan;
// its status is 303 unless fail_status is given. With 4 steps, a total of 8 and fail_after 2, the
// amounts are 2 and 4, then the failure. Unlike a stall, a failure still takes effect when
// fail_after equals steps. When stall and failure fall on the same point, the failure waits for
// stall_ms; an endless stall at an earlier point means that the failure is never sent.
TEST(FotaPlan, DownloadFailures) {
    expect_plans(
        fota::kCmdDownload,
        {
            {"fail_after 0: the failure at once, after one interval",
             R"({"download": {"fail_after": 0, "interval_ms": 250}})",
             {{250, failure(303)}}},
            {"fail_after N with its own status",
             R"({"download": {"steps": 4, "total_dw": 8, "interval_ms": 100, "fail_after": 2, )"
             R"("fail_status": 305}})",
             {{100, progress(2, 8)}, {100, progress(4, 8)}, {100, failure(305)}}},
            {"fail_after equal to steps: the failure follows the last step",
             R"({"download": {"steps": 2, "total_dw": 2, "interval_ms": 100, "fail_after": 2, )"
             R"("fail_status": 304}})",
             {{100, progress(1, 2)}, {100, progress(2, 2)}, {100, failure(304)}}},
            {"fail_after beyond steps is never reached",
             R"({"download": {"steps": 2, "total_dw": 2, "interval_ms": 100, "fail_after": 3}})",
             {{100, progress(1, 2)}, {100, progress(2, 2)}}},
            {"a failure after a pause",
             R"({"download": {"steps": 4, "total_dw": 4, "interval_ms": 100, "stall_after": 1, )"
             R"("stall_ms": 3000, "fail_after": 1}})",
             {{100, progress(1, 4)}, {3000, failure(303)}}},
            {"a stall without end comes before a later failure",
             R"({"download": {"steps": 4, "total_dw": 4, "interval_ms": 100, "stall_after": 1, )"
             R"("fail_after": 2}})",
             {{100, progress(1, 4)}}},
            {"omit_amounts with fail_after 0: only the failure",
             R"({"download": {"omit_amounts": true, "fail_after": 0, "fail_status": 304}})",
             {{1000, failure(304)}}},
        });
}

// The rows mix commands, so each carries its own instead of going through expect_plans, which
// takes one command for the whole table. Commands 0 and 5, just outside the four that are
// answered, must plan nothing rather than fall through to some reply.
TEST(FotaPlan, InstallAndDiscard) {
    const struct {
        const char* scenario;
        int command;
        Plan expected;
    } cases[] = {
        {"{}", fota::kCmdInstall, {{500, R"({"cmd": 3, "status": 200})"}}},
        {"{}", fota::kCmdDiscard, {{100, R"({"cmd": 4, "status": 200})"}}},
        {R"({"install": {"status": 201, "delay_ms": 0}})",
         fota::kCmdInstall,
         {{0, R"({"cmd": 3, "status": 201})"}}},
        {R"({"install": {"delay_ms": 1500}})",
         fota::kCmdInstall,
         {{1500, R"({"cmd": 3, "status": 200})"}}},
        {R"({"discard": {"status": 401}})",
         fota::kCmdDiscard,
         {{100, R"({"cmd": 4, "status": 401})"}}},
        // One section does not change the other.
        {R"({"install": {"status": 201}})",
         fota::kCmdDiscard,
         {{100, R"({"cmd": 4, "status": 200})"}}},
        {"{}", 0, {}},
        {"{}", 5, {}},
    };
    // The delay and the payload are both part of the comparison, so a changed default delay (500
    // ms for install, 100 ms for discard) fails here as well.
    for (const auto& c : cases) {
        const Plan got = fota::plan_replies(scenario(c.scenario), c.command);
        EXPECT_EQ(got, c.expected)
            << c.scenario << " command " << c.command << "\n got:" << describe(got);
    }
}

// A command is told by TYP and CMD alone: member order does not matter, MSG may be missing, and
// its text is not matched against the command. Numbers are not coerced, so "1" and 1.5 are both
// unknown. In the first size case 29 bytes before the letters, 256 letters and 2 after them make
// 287. The row of 200000 brackets breaks the nesting limit too, but must be refused for its size.
// Texts of 64 and 65 letters stand on either side of the text limit.
TEST(FotaPlan, CommandsRecognised) {
    const struct {
        // A std::string rather than a const char*, because the long payloads are put together at
        // run time.
        std::string payload;
        int command;
        const char* why;  // when not recognised
    } cases[] = {
        {R"({"TYP": 4, "CMD": 1, "MSG": "CHKVER"})", fota::kCmdCheck, ""},
        {R"({"TYP": 4, "CMD": 2, "MSG": "STRTDOWNLD"})", fota::kCmdDownload, ""},
        {R"({"TYP": 4, "CMD": 3, "MSG": "INSTALL"})", fota::kCmdInstall, ""},
        {R"({"TYP": 4, "CMD": 4, "MSG": "DELINSTALL"})", fota::kCmdDiscard, ""},
        {R"({"CMD": 1, "TYP": 4})", fota::kCmdCheck, ""},
        {"not json", fota::kCmdNone, "not JSON"},
        {"", fota::kCmdNone, "not JSON"},
        {"[4, 1]", fota::kCmdNone, "not a JSON object"},
        {"4", fota::kCmdNone, "not a JSON object"},
        {R"({"CMD": 1})", fota::kCmdNone, "no TYP"},
        {R"({"TYP": 1, "CMD": 1})", fota::kCmdNone, "TYP 1 is not an update command"},
        {R"({"TYP": "4", "CMD": 1})", fota::kCmdNone, "TYP \"4\" is not an update command"},
        {R"({"TYP": 4})", fota::kCmdNone, "no CMD"},
        {R"({"TYP": 4, "CMD": 0})", fota::kCmdNone, "unknown CMD 0"},
        {R"({"TYP": 4, "CMD": 5})", fota::kCmdNone, "unknown CMD 5"},
        {R"({"TYP": 4, "CMD": "1"})", fota::kCmdNone, "unknown CMD \"1\""},
        {R"({"TYP": 4, "CMD": 1.5})", fota::kCmdNone, "unknown CMD 1.5"},
        // Bounded before it is parsed: size, nesting, texts, list entries.
        {R"({"TYP": 4, "CMD": 1, "MSG": ")" + std::string(256, 'M') + "\"}", fota::kCmdNone,
         "287 bytes, at most 256"},
        {R"({"TYP": 4, "CMD": 1, "MSG": [[[[]]]]})", fota::kCmdNone, "nested deeper than 4"},
        {std::string(100000, '[') + std::string(100000, ']'), fota::kCmdNone,
         "200000 bytes, at most 256"},
        {R"({"TYP": 4, "CMD": 1, "MSG": ")" + std::string(65, 'M') + "\"}", fota::kCmdNone,
         "a text longer than 64 bytes"},
        {R"({"TYP": 4, "CMD": 1, "MSG": [1,2,3,4,5,6,7,8,9,0,1,2,3,4,5,6,7]})", fota::kCmdNone,
         "more than 16 entries in a list"},
        {R"({"TYP": 4, "CMD": 1, "MSG": ")" + std::string(64, 'M') + "\"}", fota::kCmdCheck, ""},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that a reason left by one payload cannot satisfy the check
        // of the next.
        std::string why;
        EXPECT_EQ(fota::command_of(c.payload, why), c.command) << c.payload;
        // The reason is compared only for refused payloads; the empty strings in the other rows
        // are placeholders. It is compared whole, including the offending value as JSON writes it,
        // which keeps the text "4" apart from the number 4.
        if (c.command == fota::kCmdNone) {
            EXPECT_EQ(why, c.why) << c.payload;
        }
    }
}

// The state texts are compared as strings, so member order and spacing are fixed here too.
TEST(FotaPlan, StateTexts) {
    EXPECT_EQ(fota::state_ok_text("upgrade", true),
              R"({"ok": true, "scenario": "upgrade", "ready": true})");
    // Without readiness the ready member is left out, not sent as false, while an empty scenario
    // name is still sent.
    EXPECT_EQ(fota::state_ok_text("", false), R"({"ok": true, "scenario": ""})");
    // The argument holds a real quote and a real line break. In the raw string expected below,
    // both are two-character JSON escapes, so the message stays valid JSON on a single line.
    EXPECT_EQ(fota::state_error_text("download.steps: \"x\"\n"),
              R"({"ok": false, "error": "download.steps: \"x\"\n"})");
}

}  // namespace
