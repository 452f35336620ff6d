// DTC clearing: the sequences of answers an ECU gives to service 0x04.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/base/globals.h"
#include "app/link/transport.h"
#include "app/services/dtc_clear_service.h"
#include "test_engine_peer.h"

namespace {

const char* kClearRequest = "7DF#01 04 EE EE EE EE EE EE";
const char* kBusy = "03 7F 04 78 55 55 55 55";

struct ClearCase {
    const char* name;
    // One per request; nullptr: the ECU stays silent; '|' separates frames of one answer.
    std::vector<const char*> answers;
    int result;
    std::size_t requests;
    long long min_ms;  // pauses the sequence must contain
    long long max_ms;
    std::vector<std::string> log_lines;
};

std::vector<ClearCase> clear_cases() {
    return {
        {"PositiveAtOnce",
         {"01 44 55 55 55 55 55 55"},
         1,
         1,
         0,
         500,
         {"RESPONSE FOR CLEAR DTC : \n[01] [44] [55] [55] [55] [55] [55] [55] \n\n",
          "OBD2: DTCs cleared successfully.\n"}},
        {"BusyTwiceThenPositive",
         {kBusy, kBusy, "01 44 55 55 55 55 55 55"},
         1,
         3,
         600,
         1200,
         {"OBD2: ECU busy clearing DTCs (NRC=0x78). Retrying...\n",
          "OBD2: DTCs cleared successfully.\n"}},
        {"SixBusyAnswers",
         {kBusy, kBusy, kBusy, kBusy, kBusy, kBusy},
         0,
         6,
         1500,
         2200,
         {"OBD2: Retry limit reached. Clear DTC failed.\n"}},
        {"OtherNegativeCode",
         {"03 7F 04 22 55 55 55 55"},
         0,
         1,
         0,
         500,
         {"OBD2: Negative Response. NRC=0x22\n"}},
        // An answer of another service is no answer to the clearing: it waits on.
        {"WrongServiceSkipped",
         {"02 41 00 55 55 55 55 55|01 44 55 55 55 55 55 55"},
         1,
         1,
         0,
         500,
         {"OBD2 WARN: frame skipped, single frame answers another request\n",
          "OBD2: DTCs cleared successfully.\n"}},
        {"TooShortAnswersThreeTimes",
         {"01 44", "01 44", "01 44"},
         0,
         3,
         0,
         500,
         {"OBD2: No response to Clear DTC request after 3 attempts.\n"}},
        {"ShortAnswerThenPositive",
         {"01 44", "01 44 55 55 55 55 55 55"},
         1,
         2,
         0,
         500,
         {"OBD2: DTCs cleared successfully.\n"}},
        {"Silence",
         {nullptr, nullptr, nullptr},
         0,
         3,
         30000,
         31000,
         {"Timeout: No CAN frame received\n",
          "OBD2: No response to Clear DTC request after 3 attempts.\n"}},
    };
}

// Test names carry the case name; the parameter itself is not printed.
void PrintTo(const ClearCase& c, std::ostream* os) {
    *os << c.name;
}

class ClearSequence : public ::testing::TestWithParam<ClearCase> {
protected:
    void SetUp() override { g_can_padding = 0xEE; }
    void TearDown() override { g_can_padding = 0; }
};

TEST_P(ClearSequence, ResultRequestsAndLog) {
    const ClearCase& c = GetParam();
    std::vector<PeerStep> script;
    for (const char* answer : c.answers) {
        script.push_back(expect_frame());
        if (answer == nullptr) {
            continue;
        }
        std::string frames = answer;
        for (std::size_t start = 0, bar = 0; start <= frames.size(); start = bar + 1) {
            bar = frames.find('|', start);
            if (bar == std::string::npos) {
                bar = frames.size();
            }
            script.push_back(send_frame(kEcu11, frames.substr(start, bar - start)));
        }
    }
    CanPeer peer(0);
    peer.run(script);
    int result = -1;
    testing::internal::CaptureStdout();
    const long long ms = elapsed_ms([&] { result = handle_clear_dtc_command(1); });
    const std::string log = testing::internal::GetCapturedStdout();
    peer.finish();

    EXPECT_EQ(result, c.result);
    const auto sent = peer.sent_by_daemon();
    EXPECT_EQ(sent.size(), c.requests) << "no request beyond the sequence";
    for (const auto& f : sent) {
        EXPECT_EQ(frame_text(f), kClearRequest);
    }
    EXPECT_GE(ms, c.min_ms);
    EXPECT_LT(ms, c.max_ms);
    for (const std::string& line : c.log_lines) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, ClearSequence, ::testing::ValuesIn(clear_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClearSequenceLog, SixBusyAnswersLogBusySixTimes) {
    g_can_padding = 0;
    std::vector<PeerStep> script;
    for (int i = 0; i < 6; ++i) {
        script.push_back(expect_frame());
        script.push_back(send_frame(kEcu11, kBusy));
    }
    CanPeer peer(0);
    peer.run(script);
    testing::internal::CaptureStdout();
    EXPECT_EQ(handle_clear_dtc_command(1), 0);
    const std::string log = testing::internal::GetCapturedStdout();
    peer.finish();
    std::size_t count = 0;
    const std::string busy = "OBD2: ECU busy clearing DTCs (NRC=0x78). Retrying...\n";
    for (std::size_t pos = log.find(busy); pos != std::string::npos;
         pos = log.find(busy, pos + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 6u);
    EXPECT_GT(log.rfind("OBD2: Retry limit reached. Clear DTC failed.\n"), log.rfind(busy));
}

}  // namespace
