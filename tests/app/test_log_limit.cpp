// The repeat log on a fake clock: a failure's first line, its summaries at most every
// 10 s with their counts, its end line, and a fresh start after the end.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/base/log_limit.h"

namespace {

using std::chrono::milliseconds;

// Time as the repeat log sees it. It moves only when a test or run() sets it, so the 10 s periods
// pass without any sleeping.
LogClock::time_point g_now{};
LogClock::time_point fake_now() {
    return g_now;
}

// Installs fake_now before each test and withdraws it afterwards, so a later test does not go on
// reading a clock that stands still.
class RepeatLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // One hour past the clock's epoch, so the first occurrence does not fall on the value of a
        // default time_point.
        g_now = LogClock::time_point(std::chrono::hours(1));
        set_log_clock(fake_now);
    }
    void TearDown() override { set_log_clock(nullptr); }
};

// One step of a case: at a time (ms from the start) the failure happens again (its text
// carries the number n of the occurrence), or it ends.
struct Step {
    long at_ms;
    bool ends;
};

struct Case {
    const char* what;
    std::vector<Step> steps;
    std::string log;  // everything printed
};

// Plays the steps on the fake clock and returns everything printed to stdout. The clock stays at
// the last step, so the next case starts from there; only differences in time matter.
std::string run(RepeatLog& log, const std::vector<Step>& steps) {
    // Taken once, because at_ms counts from the start of the case and not from the step before.
    const LogClock::time_point start = g_now;
    ::testing::internal::CaptureStdout();
    int n = 0;
    for (const Step& s : steps) {
        g_now = start + milliseconds(s.at_ms);
        if (s.ends) {
            log_repeat_end(log);
        } else {
            // Only failures use up a number. In the case that fails again after an end, the steps
            // 0 and 1 come first, the end takes none, and the next line shows [2].
            log_repeat(log, stdout, "AREA_ERROR : step failed [%d]\n", n++);
        }
    }
    return ::testing::internal::GetCapturedStdout();
}

// The seconds in a summary run from the last printed line, not from the first. In the fourth case
// lines go out at 0 s and 10 s; the failures at 15, 19.999 and 21 s then give "3 times in 11 s",
// with 5 in all.
TEST_F(RepeatLogTest, FirstSummariesAndEnd) {
    const Case cases[] = {
        {"once, then success: the line alone",
         {{0, false}, {100, true}},
         "AREA_ERROR : step failed [0]\n"},
        {"repeats within 10 s are only counted",
         {{0, false}, {100, false}, {5000, false}, {9999, false}},
         "AREA_ERROR : step failed [0]\n"},
        {"at 10 s one summary with the latest line and the counts",
         {{0, false}, {100, false}, {5000, false}, {10000, false}},
         "AREA_ERROR : step failed [0]\n"
         "AREA_ERROR : step failed [3] (repeated 3 times in 10 s, 4 in all)\n"},
        {"the next summary counts from the last one",
         {{0, false}, {10000, false}, {15000, false}, {19999, false}, {21000, false}},
         "AREA_ERROR : step failed [0]\n"
         "AREA_ERROR : step failed [1] (repeated 1 times in 10 s, 2 in all)\n"
         "AREA_ERROR : step failed [4] (repeated 3 times in 11 s, 5 in all)\n"},
        {"its end with the count and how long it lasted",
         {{0, false}, {1000, false}, {2500, true}},
         "AREA_ERROR : step failed [0]\n"
         "AREA_INFO : step failure ended after 2 times in 2.5 s\n"},
        {"after its end the next failure is logged in full again",
         {{0, false}, {1000, false}, {2000, true}, {3000, false}, {4000, false}, {5000, true}},
         "AREA_ERROR : step failed [0]\n"
         "AREA_INFO : step failure ended after 2 times in 2.0 s\n"
         "AREA_ERROR : step failed [2]\n"
         "AREA_INFO : step failure ended after 2 times in 2.0 s\n"},
        {"an end without a failure prints nothing", {{0, true}, {10, true}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh log for each case, so no count carries over. Its text is the beginning of the
        // end line, to which the log adds " ended after ...".
        RepeatLog log{"AREA_INFO : step failure"};
        EXPECT_EQ(run(log, c.steps), c.log);
        // Only a case whose last step is an end must leave the log inactive; the others stop in
        // the middle of a failure.
        EXPECT_FALSE(repeat_active(log) && c.steps.back().ends);
    }
}

TEST_F(RepeatLogTest, SteadyFailureAtTenPerSecondStaysBelowOneLineASecond) {
    RepeatLog log{"AREA_INFO : step failure"};
    std::vector<Step> steps;
    // Runs from 0 to 599900 ms, which makes 6000 failures numbered 0 to 5999.
    for (long ms = 0; ms < 600000; ms += 100) {  // 10 min of a 100 ms retry
        steps.push_back({ms, false});
    }
    steps.push_back({600000, true});
    const std::string out = run(log, steps);
    std::vector<std::string> lines;
    // Each pass cuts out one line without its line end. Text after the last line end would not be
    // counted.
    for (std::size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
        lines.push_back(out.substr(at, nl - at));
    }
    // The first line, one summary every 10 s (at 10 s to 590 s: 59 of them), the end.
    ASSERT_EQ(lines.size(), 61U) << out;
    EXPECT_EQ(lines.front(), "AREA_ERROR : step failed [0]");
    EXPECT_EQ(lines[1], "AREA_ERROR : step failed [100] (repeated 100 times in 10 s, 101 in all)");
    // The 59th summary, at 590 s: 590000 / 100 = occurrence 5900, which is the 5901st as numbering
    // starts at 0. At 600 s the end comes instead of another summary.
    EXPECT_EQ(lines[59],
              "AREA_ERROR : step failed [5900] (repeated 100 times in 10 s, 5901 in all)");
    // The duration reaches to the end step at 600 s, not to the last failure at 599.9 s.
    EXPECT_EQ(lines.back(), "AREA_INFO : step failure ended after 6000 times in 600.0 s");
}

// log_repeat returns 1 when it printed and 0 when it only counted. repeat_silenced tells the same
// about the latest occurrence, so a caller can hold back lines that belong to it.
TEST_F(RepeatLogTest, SilencedFollowsTheLatestOccurrence) {
    RepeatLog log{"AREA_INFO : step failure"};
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(repeat_active(log));
    EXPECT_EQ(log_repeat(log, stdout, "first\n"), 1);
    EXPECT_TRUE(repeat_active(log));
    EXPECT_FALSE(repeat_silenced(log));  // its lines go with it
    g_now += milliseconds(500);
    EXPECT_EQ(log_repeat(log, stdout, "again\n"), 0);
    EXPECT_TRUE(repeat_silenced(log));
    // Now 10.5 s after the first line, so this occurrence prints a summary and the failure is no
    // longer silenced.
    g_now += std::chrono::seconds(10);
    EXPECT_EQ(log_repeat(log, stdout, "summary\n"), 1);
    EXPECT_FALSE(repeat_silenced(log));
    log_repeat_end(log);
    EXPECT_FALSE(repeat_active(log));
    EXPECT_FALSE(repeat_silenced(log));
    ::testing::internal::GetCapturedStdout();
}

TEST_F(RepeatLogTest, ForgottenFailureStartsAfreshWithoutAnEndLine) {
    RepeatLog log{"AREA_INFO : step failure"};
    ::testing::internal::CaptureStdout();
    log_repeat(log, stdout, "first\n");
    log_repeat(log, stdout, "second\n");
    // Takes no log as argument, yet the log above is inactive afterwards.
    forget_repeats();
    EXPECT_FALSE(repeat_active(log));
    // With nothing active this prints nothing, which is why the expected text has no end line.
    log_repeat_end(log);
    // Printed in full although the clock has not moved since "first": forgetting also drops the 10
    // s wait.
    log_repeat(log, stdout, "third\n");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "first\nthird\n");
}

TEST_F(RepeatLogTest, LinesAreBoundedAndEndWithOneLineEnd) {
    RepeatLog log{"AREA_INFO : step failure"};
    const std::string huge(5000, 'z');
    ::testing::internal::CaptureStdout();
    log_repeat(log, stdout, "no line end");
    // Exactly 10 s, so that the next occurrence is printed as a summary and not just counted.
    g_now += std::chrono::seconds(10);
    // The cut at kRepeatLineMax - 1 characters also drops this text's own line end; the one in the
    // expected summary follows the counts.
    log_repeat(log, stdout, "%s\n", huge.c_str());
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::size_t nl = out.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(out.substr(0, nl + 1), "no line end\n");
    const std::string summary = out.substr(nl + 1);
    // Cut to the longest line, then the counts.
    EXPECT_EQ(summary,
              std::string(kRepeatLineMax - 1, 'z') + " (repeated 1 times in 10 s, 2 in all)\n");
}

}  // namespace
