// Live data service: the live request list from the configured names and the live reply
// text, byte for byte.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/base/globals.h"
#include "app/link/transport.h"
#include "app/services/live_service.h"
#include "test_engine_peer.h"

namespace {

void configure_live(const std::vector<std::string>& names) {
    g_live_sensor_count = static_cast<int>(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::snprintf(g_live_sensor_names[i].data(), g_live_sensor_names[i].size(), "%s",
                      names[i].c_str());
    }
}

class LiveService : public ::testing::Test {
protected:
    void SetUp() override {
        g_can_padding = 0;
        json_output.fill('\0');
    }
    void TearDown() override {
        g_live_sensor_count = 0;
        g_supported_pid_count = 0;
    }
};

TEST_F(LiveService, PidListKeepsConfiguredOrderSkipsUnknownNamesAndKeepsDuplicates) {
    configure_live({"ENGRPM", "bogus", "engine_rpm", "SPD", "ENGRPM"});
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_pid_list(1), 1);
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_EQ(g_supported_pid_count, 3);
    EXPECT_EQ(supported_pids[0].pid, 0x0C);
    EXPECT_STREQ(supported_pids[0].name.data(), "ENGRPM");
    EXPECT_EQ(supported_pids[1].pid, 0x0D);
    EXPECT_STREQ(supported_pids[1].name.data(), "SPD");
    EXPECT_EQ(supported_pids[2].pid, 0x0C);
    EXPECT_EQ(log,
              "Supported PIDs (3):\nPID: 0x0C, Name: ENGRPM\nPID: 0x0D, Name: SPD\n"
              "PID: 0x0C, Name: ENGRPM\n");

    // A rebuild replaces the list.
    configure_live({"nothing", "known"});
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_pid_list(2), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Supported PIDs (0):\n");
    EXPECT_EQ(g_supported_pid_count, 0);
}

struct LiveCase {
    const char* name;
    std::vector<std::string> sensors;
    std::vector<PeerStep> script;
    const char* reply;  // nullptr: no reply text
};

std::vector<LiveCase> live_cases() {
    return {
        {"EngineSpeedAnsweredSpeedNot",
         {"ENGRPM", "SPD"},
         {expect_frame(), send_frame(kEcu11, "04 41 0C 0B B8 55 55 55"), expect_frame()},
         "{\n  \"TYP\": 1,\n  \"CMD\": 2,\n  \"DATA\": {\n    \"ENGRPM\": 750.00,\n"
         "    \"SPD\": \"--\"\n  }\n}"},
        {"OnlySecondOfThreeAnswered",
         {"COLTMP", "ENGRPM", "SPD"},
         {expect_frame(), expect_frame(), send_frame(kEcu11, "04 41 0C 0B B8 55 55 55"),
          expect_frame()},
         "{\n  \"TYP\": 1,\n  \"CMD\": 2,\n  \"DATA\": {\n    \"COLTMP\": \"--\",\n"
         "    \"ENGRPM\": 750.00,\n    \"SPD\": \"--\"\n  }\n}"},
        {"NegativeAnswerLeavesDashesAndCycleGoesOn",
         {"SPD", "COLTMP", "ENGRPM"},
         {expect_frame(), send_frame(kEcu11, "03 7F 01 12 55 55 55 55"), expect_frame(),
          send_frame(kEcu11, "03 41 05 00 55 55 55 55"), expect_frame(),
          send_frame(kEcu11, "04 41 0C FF FF 55 55 55")},
         "{\n  \"TYP\": 1,\n  \"CMD\": 2,\n  \"DATA\": {\n    \"SPD\": \"--\",\n"
         "    \"COLTMP\": -40.00,\n    \"ENGRPM\": 16383.75\n  }\n}"},
        {"AnswerShorterThanThreeBytesHasNoValue",
         {"SPD", "COLTMP"},
         {expect_frame(), send_frame(kEcu11, "01 41"), expect_frame(),
          send_frame(kEcu11, "03 41 05 7B 55 55 55 55")},
         "{\n  \"TYP\": 1,\n  \"CMD\": 2,\n  \"DATA\": {\n    \"SPD\": \"--\",\n"
         "    \"COLTMP\": 83.00\n  }\n}"},
        // A padded single frame without the data bytes of its PID: no value, like no answer.
        {"PaddedAnswerWithoutDataBytesHasNoValue",
         {"ENGRPM", "SPD", "COLTMP"},
         {expect_frame(), send_frame(kEcu11, "02 41 0C AA AA AA AA AA"), expect_frame(),
          send_frame(kEcu11, "02 41 0D AA AA AA AA AA"), expect_frame(),
          send_frame(kEcu11, "03 41 05 7B AA AA AA AA")},
         "{\n  \"TYP\": 1,\n  \"CMD\": 2,\n  \"DATA\": {\n    \"ENGRPM\": \"--\",\n"
         "    \"SPD\": \"--\",\n    \"COLTMP\": 83.00\n  }\n}"},
        {"NothingAnsweredGivesNoText",
         {"ENGRPM", "SPD"},
         {expect_frame(), expect_frame()},
         nullptr},
        {"EmptyListGivesNoText", {"bogus"}, {}, nullptr},
    };
}

// Test names carry the case name; the parameter itself is not printed.
void PrintTo(const LiveCase& c, std::ostream* os) {
    *os << c.name;
}

class LiveCycle : public LiveService, public ::testing::WithParamInterface<LiveCase> {};

TEST_P(LiveCycle, ReplyTextByteForByte) {
    const LiveCase& c = GetParam();
    configure_live(c.sensors);
    get_pid_list(1);
    CanPeer peer(0);
    peer.run(c.script);
    char* text = nullptr;
    const long long ms = elapsed_ms([&] { text = handle_live_mode(0, 1); });
    peer.finish();
    if (c.reply == nullptr) {
        EXPECT_EQ(text, nullptr);
        for (char ch : json_output) {
            ASSERT_EQ(ch, '\0');
        }
    } else {
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text, json_output.data());
        EXPECT_EQ(std::string(text), c.reply);
    }
    // One request per entry, each followed by its 100 ms pause.
    const auto sent = peer.sent_by_daemon();
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(g_supported_pid_count));
    for (int i = 0; i < g_supported_pid_count; ++i) {
        char want[40];
        std::snprintf(want, sizeof(want), "7DF#02 01 %02X 00 00 00 00 00", supported_pids[i].pid);
        EXPECT_EQ(frame_text(sent[static_cast<std::size_t>(i)]), want);
    }
    EXPECT_GE(ms, 100LL * g_supported_pid_count);
}

INSTANTIATE_TEST_SUITE_P(Replies, LiveCycle, ::testing::ValuesIn(live_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LiveService, RequestsGoToThe29BitLinkInMode2) {
    configure_live({"SPD"});
    get_pid_list(2);
    CanPeer peer(1);
    peer.run({expect_frame(), send_frame(kEcu29, "03 41 0D 3C 55 55 55 55")});
    char* text = handle_live_mode(0, 2);
    peer.finish();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text),
              "{\n  \"TYP\": 1,\n  \"CMD\": 2,\n  \"DATA\": {\n    \"SPD\": 60.00\n  }\n}");
    ASSERT_EQ(peer.sent_by_daemon().size(), 1u);
    EXPECT_EQ(frame_text(peer.sent_by_daemon()[0]), "98DB33F1#02 01 0D 00 00 00 00 00");
}

}  // namespace
