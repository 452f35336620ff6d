// Replay of a recorded session: logs that are refused with the line at fault, and the answers
// of the recorded ECUs, frame by frame under a fake clock.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "frames.h"
#include "replay.h"

namespace {

using Frames = std::vector<std::string>;
using ecu_test::frame_of;
using ecu_test::texts_of;

struct BadLog {
    const char* name;
    const char* text;
    const char* error_start;  // "line N: "
    const char* error_part;
};

void PrintTo(const BadLog& c, std::ostream* os) {
    *os << c.name;
}

const char* const kGoodHead =
    "(1767000000.000000) can0 7DF#02010C5555555555\n"
    "(1767000000.005000) can0 7E8#04410C0BB8AAAAAA\n";

class Malformed : public ::testing::TestWithParam<BadLog> {};

TEST_P(Malformed, OneErrorLineNamingTheLine) {
    const BadLog& c = GetParam();
    std::string error;
    std::optional<ecu::Recording> rec;
    if (auto frames = ecu::parse_candump(c.text, error)) {
        rec = ecu::Recording::build(*frames, error);
    }
    ASSERT_FALSE(rec.has_value());
    EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << error;
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Replay, Malformed,
    ::testing::Values(
        BadLog{"Empty", "", "line 1: ", "no frames"},
        BadLog{"OnlyBlankLines", "\n\n", "line 2: ", "no frames"},
        BadLog{"CutInTheTime", "(1767000000.000000) can0 7DF#02010C5555555555\n(17670",
               "line 2: ", "expected"},
        BadLog{"CutInTheData",
               "(1767000000.000000) can0 7DF#02010C5555555555\n(1767000000.005000) can0 "
               "7E8#04410C0",
               "line 2: ", "odd number"},
        BadLog{"CutAtAByteBoundary",
               "(1767000000.000000) can0 7DF#02010C5555555555\n(1767000000.005000) can0 "
               "7E8#04410C0B",
               "line 2: ", "single frame of 4 bytes in a frame of 4"},
        BadLog{"CutInTheIdentifier",
               "(1767000000.000000) can0 7DF#02010C5555555555\n(1767000000.005000) can0 7E",
               "line 2: ", "no '#'"},
        BadLog{"CutConsecutiveFrame",
               "(1.000000) can0 7E0#0209025555555555\n(1.005000) can0 7E8#1014490201314731\n"
               "(1.006000) can0 7E0#3000000000000000\n(1.007000) can0 7E8#2148"
               "\n",
               "line 4: ", "consecutive frame of 2 bytes where 8 were due"},
        BadLog{"WrongIdentifier", "(1.000000) can0 7DF#02010C5555555555\n(1.1) can0 123#0102\n",
               "line 2: ", "identifier 123 is not an OBD-II"},
        BadLog{"Wrong29BitIdentifier", "(1.000000) can0 18FEF100#0102\n",
               "line 1: ", "identifier 18FEF100"},
        BadLog{"FiveDigitIdentifier", "(1.000000) can0 7E8A1#0102\n", "line 1: ", "5 digits"},
        BadLog{"ErrorFrame", "(1.000000) can0 20000004#0000000000000000\n",
               "line 1: ", "error frame"},
        BadLog{"CanFd", "(1.000000) can0 7DF#02010C5555555555\n(1.000100) can0 7E8##1044410C0BB8\n",
               "line 2: ", "CAN FD"},
        BadLog{"RemoteFrame", "(1.000000) can0 7DF#R\n", "line 1: ", "remote frame"},
        BadLog{"NoEcuAnswers", "(1.000000) can0 7DF#02010C5555555555\n",
               "line 1: ", "no ECU answers"},
        BadLog{"BothModes",
               "(1.0) can0 7DF#0201005555555555\n(1.1) can0 7E8#064100BE3EB813AA\n"
               "(1.2) can0 18DAF110#064100BE3EB813AA\n",
               "line 3: ", "one mode per log"},
        BadLog{"ConsecutiveFrameOutOfSequence",
               "(1.0) can0 7E0#0209025555555555\n(1.1) can0 7E8#1014490201314731\n"
               "(1.2) can0 7E8#2248484E4B4D3244\n",
               "line 3: ", "consecutive frame 2 where 1 was due"}),
    [](const ::testing::TestParamInfo<BadLog>& i) { return std::string(i.param.name); });

ecu::Recording recording_of(const std::string& text) {
    std::string error;
    auto frames = ecu::parse_candump(text, error);
    EXPECT_TRUE(frames.has_value()) << error;
    std::optional<ecu::Recording> rec;
    if (frames) {
        rec = ecu::Recording::build(*frames, error);
    }
    EXPECT_TRUE(rec.has_value()) << error;
    return rec ? std::move(*rec) : ecu::Recording{};
}

// EcuSim replaying a recording under a fake clock that starts at 0 (microseconds).
class ReplayHarness {
public:
    explicit ReplayHarness(const std::string& log)
        : rec_(recording_of(log)),
          sim_(rec_, 0, [this](const std::string& s) { logs.push_back(s); }) {}

    // Feeds a tester frame at `at_us` and returns what was sent at once.
    Frames send(const std::string& frame, int64_t at_us) {
        std::vector<can_frame> out;
        run_to(at_us, out);
        sim_.on_frame(frame_of(frame), at_us, out);
        return texts_of(out);
    }

    // Frames sent up to `to_us` with the time each went out.
    std::vector<std::pair<int64_t, std::string>> advance_timed(int64_t to_us) {
        std::vector<std::pair<int64_t, std::string>> out;
        for (;;) {
            auto d = sim_.deadline();
            if (!d || *d > to_us) {
                break;
            }
            now_ = std::max(now_, *d);
            std::vector<can_frame> frames;
            sim_.on_time(now_, frames);
            for (const std::string& t : texts_of(frames)) {
                out.emplace_back(now_, t);
            }
        }
        now_ = std::max(now_, to_us);
        return out;
    }

    Frames advance(int64_t to_us) {
        Frames out;
        for (auto& [t, f] : advance_timed(to_us)) {
            out.push_back(f);
        }
        return out;
    }

    ecu::Recording& recording() { return rec_; }
    std::vector<std::string> logs;

private:
    void run_to(int64_t to_us, std::vector<can_frame>& out) {
        for (;;) {
            auto d = sim_.deadline();
            if (!d || *d > to_us) {
                break;
            }
            now_ = std::max(now_, *d);
            sim_.on_time(now_, out);
        }
        now_ = std::max(now_, to_us);
    }

    ecu::Recording rec_;
    ecu::EcuSim sim_;
    int64_t now_ = 0;
};

// A VIN of 20 bytes in three frames; the tester's flow control in between is not part of it.
const char* const kVinLog =
    "(1767000000.000000) can0 7DF#0209025555555555\n"
    "(1767000000.004000) can0 7E8#1014490201314731\n"
    "(1767000000.005000) can0 7E0#3000000055555555\n"
    "(1767000000.005200) can0 7E8#2148484E4B4D3244\n"
    "(1767000000.005400) can0 7E8#2234313233343536\n";

TEST(Replay, MultiFrameAnswerIsReassembledAndSentWithFlowControl) {
    ReplayHarness h(kVinLog);
    ASSERT_EQ(h.recording().scenario().ecus.size(), 1u);
    EXPECT_EQ(h.recording().scenario().ecus[0].address, 0);
    EXPECT_EQ(h.send("7DF: 02 09 02 55 55 55 55 55", 1'000'000), Frames{});
    // The first frame after the recorded 4 ms, then nothing until the tester's flow control.
    EXPECT_EQ(h.advance(1'004'000), Frames{"7E8: 10 14 49 02 01 31 47 31"});
    EXPECT_EQ(h.advance(1'500'000), Frames{});
    EXPECT_EQ(h.send("7E0: 30 00 00 00 00 00 00 00", 1'500'000),
              (Frames{"7E8: 21 48 48 4E 4B 4D 32 44", "7E8: 22 34 31 32 33 34 35 36"}));
    // Without flow control the transfer is given up, as in the scenario mode.
    h.send("7DF: 02 09 02 55 55 55 55 55", 2'000'000);
    EXPECT_EQ(h.advance(4'000'000), Frames{"7E8: 10 14 49 02 01 31 47 31"});
}

// The tester never let this answer go on: replayed, it goes as far as it went on the bus.
TEST(Replay, UnfinishedTransferIsReplayedAsFarAsItWent) {
    ReplayHarness h(
        "(1.000000) can0 7DF#02090A5555555555\n"
        "(1.015000) can0 7E9#1017490A0154434D\n"
        "(3.000000) can0 7DF#0201005555555555\n"
        "(3.005000) can0 7E9#0641008000000000\n");
    h.send("7DF: 02 09 0A 55 55 55 55 55", 0);
    EXPECT_EQ(h.advance(100'000), Frames{"7E9: 10 17 49 0A 01 54 43 4D"});
    // Let go on, the rest of the message is pad bytes.
    EXPECT_EQ(h.send("7E1: 30 00 00 00 00 00 00 00", 200'000),
              (Frames{"7E9: 21 00 00 00 00 00 00 00", "7E9: 22 00 00 00 00 00 00 00",
                      "7E9: 23 00 00 00 00 00 00 00"}));
    h.send("7DF: 02 01 00 55 55 55 55 55", 300'000);
    EXPECT_EQ(h.advance(400'000), Frames{"7E9: 06 41 00 80 00 00 00 00"});
}

TEST(Replay, NegativeBusyAndPendingAnswersKeepTheirOrderAndTime) {
    ReplayHarness h(
        // A clearing that was busy twice, the tester asking again each time.
        "(10.000000) can0 7DF#0104555555555555\n"
        "(10.005000) can0 7E8#037F0478AAAAAAAA\n"
        "(10.105000) can0 7DF#0104555555555555\n"
        "(10.110000) can0 7E8#037F0478AAAAAAAA\n"
        "(10.210000) can0 7DF#0104555555555555\n"
        "(10.215000) can0 7E8#0144AAAAAAAAAAAA\n"
        // One request, response pending, then the answer 1.5 s later.
        "(11.000000) can0 7DF#0103555555555555\n"
        "(11.005000) can0 7E8#037F0378AAAAAAAA\n"
        "(12.505000) can0 7E8#06430103010420AA\n"
        // A negative answer to a physical request.
        "(13.000000) can0 7E0#0201115555555555\n"
        "(13.005000) can0 7E8#037F0131AAAAAAAA\n");
    // The same clearing twice: busy, busy, done, then the recorded sequence again.
    for (int round = 0; round < 2; ++round) {
        const int64_t t = round * 1'000'000;
        h.send("7DF: 01 04 55 55 55 55 55 55", t);
        EXPECT_EQ(h.advance(t + 5'000), Frames{"7E8: 03 7F 04 78 AA AA AA AA"});
        h.send("7DF: 01 04 55 55 55 55 55 55", t + 100'000);
        EXPECT_EQ(h.advance(t + 105'000), Frames{"7E8: 03 7F 04 78 AA AA AA AA"});
        h.send("7DF: 01 04 55 55 55 55 55 55", t + 200'000);
        EXPECT_EQ(h.advance(t + 205'000), Frames{"7E8: 01 44 AA AA AA AA AA AA"});
    }
    h.send("7DF: 01 03 55 55 55 55 55 55", 3'000'000);
    const auto timed = h.advance_timed(6'000'000);
    ASSERT_EQ(timed.size(), 2u);
    EXPECT_EQ(timed[0],
              std::make_pair(int64_t{3'005'000}, std::string("7E8: 03 7F 03 78 AA AA AA AA")));
    EXPECT_EQ(timed[1],
              std::make_pair(int64_t{4'505'000}, std::string("7E8: 06 43 01 03 01 04 20 AA")));
    h.send("7E0: 02 01 11 55 55 55 55 55", 7'000'000);
    EXPECT_EQ(h.advance(7'100'000), Frames{"7E8: 03 7F 01 31 AA AA AA AA"});
}

TEST(Replay, ChangingLiveValuesComeInTheirOrderAndLoop) {
    ReplayHarness h(
        "(1.000000) can0 7DF#02010C5555555555\n"
        "(1.005000) can0 7E8#04410C0C80AAAAAA\n"
        "(1.100000) can0 7DF#02010D5555555555\n"
        "(1.105000) can0 7E8#03410D10AAAAAAAA\n"
        "(2.000000) can0 7DF#02010C5555555555\n"
        "(2.005000) can0 7E8#04410C0D00AAAAAA\n"
        "(3.000000) can0 7DF#02010C5555555555\n"
        "(3.005000) can0 7E8#04410C0D80AAAAAA\n");
    const Frames expected = {"7E8: 04 41 0C 0C 80 AA AA AA", "7E8: 04 41 0C 0D 00 AA AA AA",
                             "7E8: 04 41 0C 0D 80 AA AA AA"};
    Frames got;
    for (int i = 0; i < 7; ++i) {
        const int64_t t = i * 1'000'000;
        h.send("7DF: 02 01 0C 55 55 55 55 55", t);
        for (const std::string& f : h.advance(t + 500'000)) {
            got.push_back(f);
        }
    }
    ASSERT_EQ(got.size(), 7u);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i], expected[i % expected.size()]) << "answer " << i;
    }
}

TEST(Replay, RequestsTheLogDoesNotHoldGetNoAnswer) {
    ReplayHarness h(
        "(1.000000) can0 7DF#0201005555555555\n"
        "(1.005000) can0 7E8#064100BE3EB813AA\n"
        "(1.015000) can0 7E9#0641008000000000\n"
        "(1.100000) can0 7E1#0201055555555555\n"
        "(1.110000) can0 7E9#0341057800000000\n");
    ASSERT_EQ(h.recording().scenario().ecus.size(), 2u);
    // Both ECUs answer the functional request, each with its own delay and pad byte.
    h.send("7DF: 02 01 00 55 55 55 55 55", 0);
    EXPECT_EQ(h.advance(100'000),
              (Frames{"7E8: 06 41 00 BE 3E B8 13 AA", "7E9: 06 41 00 80 00 00 00 00"}));
    // Recorded physically to 7E9 only: functionally or to 7E8 it was never asked.
    h.send("7DF: 02 01 05 55 55 55 55 55", 200'000);
    h.send("7E0: 02 01 05 55 55 55 55 55", 300'000);
    h.send("7DF: 02 01 0C 55 55 55 55 55", 400'000);
    EXPECT_EQ(h.advance(1'000'000), Frames{});
    h.send("7E1: 02 01 05 55 55 55 55 55", 1'000'000);
    EXPECT_EQ(h.advance(1'100'000), Frames{"7E9: 03 41 05 78 00 00 00 00"});
}

// The second ECU answers after the tester has gone on to its next request.
TEST(Replay, LateAnswerOfASecondEcuBelongsToItsOwnRequest) {
    ReplayHarness h(
        "(1.000000) can0 7DF#0201005555555555\n"
        "(1.005000) can0 7E8#064100BE3EB813AA\n"
        "(1.006000) can0 7DF#02010C5555555555\n"
        "(1.011000) can0 7E8#04410C0BB8AAAAAA\n"
        "(1.015000) can0 7E9#0641008000000000\n");
    h.send("7DF: 02 01 00 55 55 55 55 55", 0);
    const auto timed = h.advance_timed(100'000);
    ASSERT_EQ(timed.size(), 2u);
    EXPECT_EQ(timed[1],
              std::make_pair(int64_t{15'000}, std::string("7E9: 06 41 00 80 00 00 00 00")));
    h.send("7DF: 02 01 0C 55 55 55 55 55", 200'000);
    EXPECT_EQ(h.advance(300'000), Frames{"7E8: 04 41 0C 0B B8 AA AA AA"});
}

TEST(Replay, TwentyNineBitEcusKeepTheirAddresses) {
    ReplayHarness h(
        // The tester's 11-bit probe, unanswered, then the 29-bit session.
        "(1.000000) can0 7DF#0201005555555555\n"
        "(1.200000) can0 18DB33F1#0201005555555555\n"
        "(1.205000) can0 18DAF110#064100BE3EB813AA\n"
        "(1.300000) can0 18DA10F1#0201005555555555\n"
        "(1.305000) can0 18DAF110#064100BE3EB813AA\n");
    const ecu::Scenario& s = h.recording().scenario();
    EXPECT_EQ(s.addressing, ecu::Addressing::k29Bit);
    ASSERT_EQ(s.ecus.size(), 1u);
    EXPECT_EQ(s.ecus[0].address, 0x10);
    h.send("18DB33F1: 02 01 00 55 55 55 55 55", 0);
    EXPECT_EQ(h.advance(100'000), Frames{"18DAF110: 06 41 00 BE 3E B8 13 AA"});
    h.send("18DA10F1: 02 01 00 55 55 55 55 55", 200'000);
    EXPECT_EQ(h.advance(300'000), Frames{"18DAF110: 06 41 00 BE 3E B8 13 AA"});
    h.send("7DF: 02 01 00 55 55 55 55 55", 400'000);
    EXPECT_EQ(h.advance(500'000), Frames{});
}

}  // namespace
