// Replay of a recorded session: logs that are refused with the line at fault, and the answers
// of the recorded ECUs, frame by frame under a fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "frames.h"
#include "sim/ecu/replay.h"

namespace {

using Frames = std::vector<std::string>;
using ecu_test::frame_of;
using ecu_test::texts_of;

// One log that has to be refused. The message must begin with error_start and contain error_part
// somewhere; name becomes the last part of the test's name, so it must be unique in the suite and
// made of letters, digits or underscores.
struct BadLog {
    const char* name;
    const char* text;
    const char* error_start;  // "line N: "
    const char* error_part;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of BadLog. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const BadLog& c, std::ostream* os) {
    *os << c.name;
}

const char* const kGoodHead =
    "(1767000000.000000) can0 7DF#02010C5555555555\n"
    "(1767000000.005000) can0 7E8#04410C0BB8AAAAAA\n";

// Adds nothing to the base class; it is the name that ties the TEST_P body to the table of cases
// below.
class Malformed : public ::testing::TestWithParam<BadLog> {};

TEST_P(Malformed, OneErrorLineNamingTheLine) {
    const BadLog& c = GetParam();
    std::string error;
    std::optional<ecu::Recording> rec;
    // A log can be refused at either stage: by parse_log, when a line can't be read, or by build,
    // when the frames are readable but make no session. Both write to the same string, so a case
    // doesn't say which stage it expects to fail.
    if (auto log = ecu::parse_log(c.text, error)) {
        rec = ecu::Recording::build(log->frames, error);
    }
    // Fatal, because the checks on the message below mean nothing for a log that was accepted.
    ASSERT_FALSE(rec.has_value());
    EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << error;
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    // The message has to stay on one line even when it quotes a piece of the log.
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
        BadLog{"OnlyForeignIdentifiers", "(1.000000) can0 123#0102\n(1.1) can0 18FEF100#0102\n",
               "line 2: ", "no OBD-II tester or ECU frame in the log (2 frames"},
        BadLog{"ForeignIdentifiersAndAnUnansweredRequest",
               "(1.000000) can0 7DF#02010C5555555555\n(1.1) can0 123#0102\n",
               "line 2: ", "no ECU answers"},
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
               "line 3: ", "consecutive frame 2 where 1 was due"},
        // ELM327 logs.
        BadLog{"ElmUnknownLine", ">01 0C\n7E8 04 41 0C 0B B8 00 00 00\nHELLO THERE\n",
               "line 3: ", "not an ELM327 command, answer or message"},
        BadLog{"ElmHeadersOff", "ATZ\nATH0\n>01 0C\n41 0C 0B B8\n",
               "line 4: ", "headers were turned off"},
        BadLog{"ElmTimeStampAfterLinesWithout",
               ">01 0C\n12:00:00.045 7E8 04 41 0C 0B B8 00 00 00\n",
               "line 2: ", "a time stamp where the lines before had none"},
        BadLog{"ElmAnswerCut", ">01 0C\n7E8 04 41 0C 0B B\n", "line 2: ", "answer byte \"B\""},
        BadLog{"ElmRequestTooLong", ">01 0C 0D 05 0F 11 42 46\n", "line 1: ", "not 1 to 7 bytes"},
        BadLog{"ElmBadHeader", "ATSH 7E\n", "line 1: ", "not 3, 6 or 8 hex digits"},
        BadLog{"ElmOnlyMessages", "ELM327 v1.5\nOK\n>\n", "line 3: ", "no frames"},
        // CSV exports.
        BadLog{"CsvWithoutIdColumn", "Time,Channel,Data\n0.1,1,02010C\n",
               "line 1: ", "names no time, identifier or data column"},
        BadLog{"CsvRowCut", "Time,ID,Data\n0.000,7DF,02010C5555555555\n0.005,7E8\n",
               "line 3: ", "a row of 2 cells where 3 are needed"},
        BadLog{"CsvBadIdentifier", "Time;ID;Data\n0.000;7XF;02010C\n",
               "line 2: ", "identifier \"7XF\" is not hexadecimal"},
        BadLog{"CsvNineBytes", "Time,ID,Data\n0.000,7DF,02010C555555555555\n",
               "line 2: ", "not 0 to 8 hex bytes"},
        BadLog{"CsvLengthBeyondTheBytes", "Time,ID,LEN,D1,D2,D3\n0.000,7DF,8,02,01,0C\n",
               "line 2: ", "length \"8\" is not a number up to the 3 data bytes"},
        BadLog{"CsvBadTime", "Time,ID,Data\nnoon,7DF,02010C\n",
               "line 2: ", "malformed time \"noon\""}),
    [](const ::testing::TestParamInfo<BadLog>& i) { return std::string(i.param.name); });

// Builds the recording for tests whose log must be accepted. It uses EXPECT rather than ASSERT
// because the fatal macros return without a value and so don't compile in a function that returns
// one.
ecu::Recording recording_of(const std::string& text) {
    std::string error;
    auto log = ecu::parse_log(text, error);
    EXPECT_TRUE(log.has_value()) << error;
    std::optional<ecu::Recording> rec;
    // After a failed parse there are no frames to hand on, and dereferencing the empty optional
    // would be undefined; rec then stays empty and the next check reports it too.
    if (log) {
        rec = ecu::Recording::build(log->frames, error);
    }
    EXPECT_TRUE(rec.has_value()) << error;
    // A refused log gives an empty Recording, so the calling test runs on, already marked as
    // failed with the parser's message.
    return rec ? std::move(*rec) : ecu::Recording{};
}

// EcuSim replaying a recording under a fake clock that starts at 0 (microseconds).
class ReplayHarness : public ecu_test::Harness {
public:
    // The log is parsed and built before the base class is constructed, so a faulty log shows up
    // as a failure of the test that creates the harness.
    explicit ReplayHarness(const std::string& log) : Harness(recording_of(log)) {}
};

// A VIN of 20 bytes in three frames; the tester's flow control in between is not part of it.
const char* const kVinLog =
    "(1767000000.000000) can0 7DF#0209025555555555\n"
    "(1767000000.004000) can0 7E8#1014490201314731\n"
    "(1767000000.005000) can0 7E0#3000000055555555\n"
    "(1767000000.005200) can0 7E8#2148484E4B4D3244\n"
    "(1767000000.005400) can0 7E8#2234313233343536\n";

TEST(Replay, MultiFrameAnswerIsReassembledAndSentWithFlowControl) {
    // The first frame announces 0x014 = 20 bytes and carries 6 of them; the two consecutive frames
    // bring 7 each, 6 + 7 + 7 = 20.
    ReplayHarness h(kVinLog);
    ASSERT_EQ(h.recording().scenario().ecus.size(), 1u);
    // With 11-bit identifiers the address is the offset from 7E8, so 7E8 itself is address 0.
    EXPECT_EQ(h.recording().scenario().ecus[0].address, 0);
    // Times are absolute microseconds of the fake clock. send returns what goes out at the moment
    // of the request, which is nothing here because the recorded answer took 4 ms.
    EXPECT_EQ(h.send("7DF: 02 09 02 55 55 55 55 55", 1'000'000), Frames{});
    // The first frame after the recorded 4 ms, then nothing until the tester's flow control.
    EXPECT_EQ(h.advance(1'004'000), Frames{"7E8: 10 14 49 02 01 31 47 31"});
    // Each advance returns just the frames sent since the call before, so the first frame isn't
    // seen again here.
    EXPECT_EQ(h.advance(1'500'000), Frames{});
    // Flow control 30 00 00 means go on, with no block limit and no gap between frames. Both
    // consecutive frames therefore leave at once and come back from send itself, without moving
    // the clock.
    EXPECT_EQ(h.send("7E0: 30 00 00 00 00 00 00 00", 1'500'000),
              (Frames{"7E8: 21 48 48 4E 4B 4D 32 44", "7E8: 22 34 31 32 33 34 35 36"}));
    // Without flow control the transfer is given up, as in the scenario mode.
    h.send("7DF: 02 09 02 55 55 55 55 55", 2'000'000);
    // The log holds this request once, yet it is answered a second time. Two seconds without flow
    // control bring the first frame and nothing after it.
    EXPECT_EQ(h.advance(4'000'000), Frames{"7E8: 10 14 49 02 01 31 47 31"});
}

// The tester never let this answer go on: replayed, it goes as far as it went on the bus.
TEST(Replay, UnfinishedTransferIsReplayedAsFarAsItWent) {
    // The first frame announces 0x017 = 23 bytes and carries 6, so 17 were never recorded. A
    // transfer that stops between two frames is accepted, unlike a consecutive frame that is
    // itself cut short, which the Malformed cases refuse.
    ReplayHarness h(
        "(1.000000) can0 7DF#02090A5555555555\n"
        "(1.015000) can0 7E9#1017490A0154434D\n"
        "(3.000000) can0 7DF#0201005555555555\n"
        "(3.005000) can0 7E9#0641008000000000\n");
    h.send("7DF: 02 09 0A 55 55 55 55 55", 0);
    // The frame keeps the announced length of 23 bytes although the log holds just the first 6.
    EXPECT_EQ(h.advance(100'000), Frames{"7E9: 10 17 49 0A 01 54 43 4D"});
    // Let go on, the rest of the message is pad bytes.
    EXPECT_EQ(h.send("7E1: 30 00 00 00 00 00 00 00", 200'000),
              (Frames{"7E9: 21 00 00 00 00 00 00 00", "7E9: 22 00 00 00 00 00 00 00",
                      "7E9: 23 00 00 00 00 00 00 00"}));
    h.send("7DF: 02 01 00 55 55 55 55 55", 300'000);
    // The next request is answered normally, so the filled-up transfer leaves nothing behind that
    // blocks the ECU.
    EXPECT_EQ(h.advance(400'000), Frames{"7E9: 06 41 00 80 00 00 00 00"});
}

TEST(Replay, NegativeBusyAndPendingAnswersKeepTheirOrderAndTime) {
    // The two groups look alike but must be stored differently. The three 01 04 requests each have
    // one answer of their own and form a sequence of three. The single 01 03 request has two
    // answers, and both must be sent for one request.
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
        // The second round starts at 1 s, long after the first has ended at 205 ms, so it begins
        // with the sequence back at its first answer.
        const int64_t t = round * 1'000'000;
        h.send("7DF: 01 04 55 55 55 55 55 55", t);
        EXPECT_EQ(h.advance(t + 5'000), Frames{"7E8: 03 7F 04 78 AA AA AA AA"});
        h.send("7DF: 01 04 55 55 55 55 55 55", t + 100'000);
        EXPECT_EQ(h.advance(t + 105'000), Frames{"7E8: 03 7F 04 78 AA AA AA AA"});
        h.send("7DF: 01 04 55 55 55 55 55 55", t + 200'000);
        EXPECT_EQ(h.advance(t + 205'000), Frames{"7E8: 01 44 AA AA AA AA AA AA"});
    }
    h.send("7DF: 01 03 55 55 55 55 55 55", 3'000'000);
    // advance_timed returns the time with each frame; the gap between the two answers is what
    // matters here, not just their order.
    const auto timed = h.advance_timed(6'000'000);
    ASSERT_EQ(timed.size(), 2u);
    // Recorded 5 ms after the request, so 3'000'000 + 5'000.
    EXPECT_EQ(timed[0],
              std::make_pair(int64_t{3'005'000}, std::string("7E8: 03 7F 03 78 AA AA AA AA")));
    // The delay counts from the request and not from the pending answer: 12.505 - 11.000 = 1.505
    // s, which gives 3'000'000 + 1'505'000.
    EXPECT_EQ(timed[1],
              std::make_pair(int64_t{4'505'000}, std::string("7E8: 06 43 01 03 01 04 20 AA")));
    // The request goes to 7E0, the physical identifier of the ECU that answers on 7E8.
    h.send("7E0: 02 01 11 55 55 55 55 55", 7'000'000);
    EXPECT_EQ(h.advance(7'100'000), Frames{"7E8: 03 7F 01 31 AA AA AA AA"});
}

TEST(Replay, ChangingLiveValuesComeInTheirOrderAndLoop) {
    // The 01 0D exchange sits between the first two 01 0C requests. Each request has its own
    // sequence, so it must not use up a step of the one tested here.
    ReplayHarness h(
        "(1.000000) can0 7DF#02010C5555555555\n"
        "(1.005000) can0 7E8#04410C0C80AAAAAA\n"
        "(1.100000) can0 7DF#02010D5555555555\n"
        "(1.105000) can0 7E8#03410D10AAAAAAAA\n"
        "(2.000000) can0 7DF#02010C5555555555\n"
        "(2.005000) can0 7E8#04410C0D00AAAAAA\n"
        "(3.000000) can0 7DF#02010C5555555555\n"
        "(3.005000) can0 7E8#04410C0D80AAAAAA\n");
    // The values in recorded order; the 01 0D answer isn't among them.
    const Frames expected = {"7E8: 04 41 0C 0C 80 AA AA AA", "7E8: 04 41 0C 0D 00 AA AA AA",
                             "7E8: 04 41 0C 0D 80 AA AA AA"};
    Frames got;
    // Seven requests against three recorded answers run twice through the sequence and one step
    // into a third pass: 0 1 2 0 1 2 0.
    for (int i = 0; i < 7; ++i) {
        // One request a second leaves ample room for the 5 ms answer, so no two exchanges overlap.
        const int64_t t = i * 1'000'000;
        h.send("7DF: 02 01 0C 55 55 55 55 55", t);
        for (const std::string& f : h.advance(t + 500'000)) {
            got.push_back(f);
        }
    }
    // One answer for each request. A missing or extra one would shift the indices below and make
    // every later comparison misleading.
    ASSERT_EQ(got.size(), 7u);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i], expected[i % expected.size()]) << "answer " << i;
    }
}

TEST(Replay, RequestsTheLogDoesNotHoldGetNoAnswer) {
    // Two ECUs that differ in delay (5 and 15 ms) and in pad byte (AA and 00), so a mix-up of
    // their settings would show in the answers.
    ReplayHarness h(
        "(1.000000) can0 7DF#0201005555555555\n"
        "(1.005000) can0 7E8#064100BE3EB813AA\n"
        "(1.015000) can0 7E9#0641008000000000\n"
        "(1.100000) can0 7E1#0201055555555555\n"
        "(1.110000) can0 7E9#0341057800000000\n");
    // One ECU for each answering identifier, 7E8 and 7E9; the requests on 7DF and 7E1 add none.
    ASSERT_EQ(h.recording().scenario().ecus.size(), 2u);
    // Both ECUs answer the functional request, each with its own delay and pad byte.
    h.send("7DF: 02 01 00 55 55 55 55 55", 0);
    // The order follows the recorded delays: 7E8 after 5 ms, 7E9 after 15 ms.
    EXPECT_EQ(h.advance(100'000),
              (Frames{"7E8: 06 41 00 BE 3E B8 13 AA", "7E9: 06 41 00 80 00 00 00 00"}));
    // Recorded physically to 7E9 only: 7E8 was never asked, nor anyone 01 0C.
    h.send("7E0: 02 01 05 55 55 55 55 55", 200'000);
    h.send("7DF: 02 01 0C 55 55 55 55 55", 300'000);
    // One window covers both requests above, long enough that a late answer to either would be
    // caught.
    EXPECT_EQ(h.advance(1'000'000), Frames{});
    // The same request that 7E8 left unanswered, now sent to the ECU it was recorded for. This
    // shows that the silence above came from the address and not from the PID.
    h.send("7E1: 02 01 05 55 55 55 55 55", 1'000'000);
    EXPECT_EQ(h.advance(1'100'000), Frames{"7E9: 03 41 05 78 00 00 00 00"});
}

// The second ECU answers after the tester has gone on to its next request.
TEST(Replay, LateAnswerOfASecondEcuBelongsToItsOwnRequest) {
    // When 7E9 answers at 1.015 the latest request is 01 0C. Its data begins with 41 00, the
    // answer to service 01, PID 00, so it has to be filed under the earlier request.
    ReplayHarness h(
        "(1.000000) can0 7DF#0201005555555555\n"
        "(1.005000) can0 7E8#064100BE3EB813AA\n"
        "(1.006000) can0 7DF#02010C5555555555\n"
        "(1.011000) can0 7E8#04410C0BB8AAAAAA\n"
        "(1.015000) can0 7E9#0641008000000000\n");
    h.send("7DF: 02 01 00 55 55 55 55 55", 0);
    const auto timed = h.advance_timed(100'000);
    ASSERT_EQ(timed.size(), 2u);
    // The delay is taken from that earlier request, 1.015 - 1.000 = 15 ms. Counted from the 01 0C
    // request at 1.006 it would be 9 ms.
    EXPECT_EQ(timed[1],
              std::make_pair(int64_t{15'000}, std::string("7E9: 06 41 00 80 00 00 00 00")));
    h.send("7DF: 02 01 0C 55 55 55 55 55", 200'000);
    // 7E9 stays silent here, which shows that its late answer was not also stored for 01 0C.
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
    // The unanswered 7DF request neither decides the mode nor trips the rule of one mode per log;
    // in the BothModes case it is answers in both modes that do.
    EXPECT_EQ(s.addressing, ecu::Addressing::k29Bit);
    ASSERT_EQ(s.ecus.size(), 1u);
    // The last byte of 18DAF110 is the sender, 10, and the F1 before it is the tester.
    EXPECT_EQ(s.ecus[0].address, 0x10);
    h.send("18DB33F1: 02 01 00 55 55 55 55 55", 0);
    EXPECT_EQ(h.advance(100'000), Frames{"18DAF110: 06 41 00 BE 3E B8 13 AA"});
    h.send("18DA10F1: 02 01 00 55 55 55 55 55", 200'000);
    EXPECT_EQ(h.advance(300'000), Frames{"18DAF110: 06 41 00 BE 3E B8 13 AA"});
    // The log does hold this 11-bit request, but the ECU was recorded with 29-bit identifiers and
    // must not react to it.
    h.send("7DF: 02 01 00 55 55 55 55 55", 400'000);
    EXPECT_EQ(h.advance(500'000), Frames{});
}

// A scan tool that asked only the PIDs it shows: the bitmaps come from what the ECU answered,
// in both addressings, and one start line says so.
TEST(Replay, SupportedPidBitmapsAreDerivedWhenTheLogHoldsNone) {
    // No bitmap request (00, 20, 40) is recorded for service 01 or 09, so each one has to be
    // worked out. PID 11 was refused with 7F and must not be announced: its bit would be 80 in the
    // third byte of 01 00, which stays 00.
    ReplayHarness h(
        "(1.000) can0 7DF#02010C5555555555\n(1.005) can0 7E8#04410C0BB8AAAAAA\n"
        "(1.100) can0 7DF#02010D5555555555\n(1.104) can0 7E8#03410D28AAAAAAAA\n"
        "(1.200) can0 7DF#0201055555555555\n(1.203) can0 7E8#0341057BAAAAAAAA\n"
        "(1.300) can0 7DF#02012F5555555555\n(1.306) can0 7E8#03412F80AAAAAAAA\n"
        "(1.400) can0 7DF#0201425555555555\n(1.405) can0 7E8#04414236B0AAAAAA\n"
        // Not supported: answered negatively.
        "(1.500) can0 7DF#0201115555555555\n(1.505) can0 7E8#037F0131AAAAAAAA\n"
        "(2.000) can0 7DF#0209025555555555\n(2.004) can0 7E8#1014490201314731\n"
        "(2.005) can0 7E0#3000000055555555\n(2.006) can0 7E8#2148484E4B4D3244\n"
        "(2.007) can0 7E8#2234313233343536\n");
    // PIDs 05 0C 0D in the first range, 2F in the second, 42 in the third; the fastest
    // recorded answer took 3 ms.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"7DF: 02 01 00 55 55 55 55 55", "7E8: 06 41 00 08 18 00 01 AA"},
        {"7DF: 02 01 20 55 55 55 55 55", "7E8: 06 41 20 00 02 00 01 AA"},
        {"7E0: 02 01 40 55 55 55 55 55", "7E8: 06 41 40 40 00 00 00 AA"},
        {"7DF: 02 09 00 55 55 55 55 55", "7E8: 06 49 00 40 00 00 00 AA"},
    };
    // The clock runs on through the loop and into the request after it, as time must not go back.
    int64_t t = 0;
    // The top bit of the first byte is the range's first PID. In 01 00, PID 05 gives 08 in the
    // first byte, while 0C (10) and 0D (08) give 18 in the second; the 01 at the end announces PID
    // 20, the next range. In 01 20, 2F is the 15th PID, 02 in the second byte, and the last bit
    // leads on to 40. In 01 40, PID 42 gives 40 and nothing follows. InfoType 02 gives the same 40
    // in 09 00.
    for (const auto& [request, answer] : cases) {
        h.send(request, t);
        const auto timed = h.advance_timed(t + 100'000);
        ASSERT_EQ(timed.size(), 1u) << request;
        // A derived answer has no recorded delay and takes the ECU's shortest, 1.203 - 1.200 = 3
        // ms.
        EXPECT_EQ(timed[0], std::make_pair(t + 3'000, answer)) << request;
        t += 200'000;
    }
    // Beyond the last range, nothing.
    h.send("7DF: 02 01 60 55 55 55 55 55", t);
    // The 01 40 bitmap ends in a 0 bit, so a tester that follows the bitmaps would not ask for 01
    // 60.
    EXPECT_EQ(h.advance(t + 100'000), Frames{});
    // The refusal is still logged, as the latest line, so a user can tell a gap in the recording
    // from a fault.
    EXPECT_NE(h.logs.back().find("(not in the log)"), std::string::npos) << h.logs.back();
    const std::vector<std::string>& notes = h.recording().notes();
    ASSERT_EQ(notes.size(), 1u);
    // The five PIDs are 05, 0C, 0D, 2F and 42; the refused 11 isn't counted. One note covers both
    // services of the ECU.
    EXPECT_EQ(notes[0],
              "ECU 7E8: bitmaps the log does not hold, derived: 01 00, 20, 40 from the 5 PIDs "
              "answered in it; 09 00 from the 1 InfoTypes answered in it");
    // The line is searched for in the whole log, as later requests have added lines after it.
    bool logged = false;
    for (const std::string& l : h.logs) {
        logged = logged || l.find(
                               "request 01 00 (functional) -> 41 00 08 18 00 01 in 3 ms "
                               "(derived from the log)") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

TEST(Replay, ABitmapInTheLogIsReplayedAsRecordedNotDerived) {
    ReplayHarness h(
        "(1.000) can0 7DF#0201005555555555\n(1.005) can0 7E8#064100BE3EB813AA\n"
        "(1.100) can0 7DF#0201425555555555\n(1.105) can0 7E8#04414236B0AAAAAA\n");
    // One recorded bitmap is enough to switch the derivation off for service 01, even though PID
    // 42 lies in a range whose bitmap was never asked.
    EXPECT_TRUE(h.recording().notes().empty());
    h.send("7DF: 02 01 00 55 55 55 55 55", 0);
    EXPECT_EQ(h.advance(100'000), Frames{"7E8: 06 41 00 BE 3E B8 13 AA"});
    // The recorded 01 00 announces more ranges, but the log never asked 01 20 or 01 40.
    h.send("7DF: 02 01 40 55 55 55 55 55", 200'000);
    // Deriving 01 40 from PID 42 would mix invented data with the ECU's own bitmap, so the request
    // stays unanswered.
    EXPECT_EQ(h.advance(300'000), Frames{});
}

// Scan tools switch to physical requests after start-up: each request is answered from the
// addressing the log holds it in, and its own first.
TEST(Replay, ARequestIsAnsweredFromTheOtherAddressingOfTheSameEcu) {
    // 09 02 is held physically, 01 00 functionally and 01 0C in both, with different values (0B B8
    // and 0F A0) so that the test can tell which one was used.
    ReplayHarness h(
        "(1.000) can0 7DF#0201005555555555\n(1.005) can0 7E8#064100BE3EB813AA\n"
        "(1.015) can0 7E9#0641008000000000\n"
        "(2.000) can0 7E0#0209025555555555\n(2.004) can0 7E8#1014490201314731\n"
        "(2.005) can0 7E0#3000000055555555\n(2.006) can0 7E8#2148484E4B4D3244\n"
        "(2.007) can0 7E8#2234313233343536\n"
        "(3.000) can0 7DF#02010C5555555555\n(3.005) can0 7E8#04410C0BB8AAAAAA\n"
        "(3.100) can0 7E0#02010C5555555555\n(3.105) can0 7E8#04410C0FA0AAAAAA\n");
    h.send("7DF: 02 09 02 55 55 55 55 55", 0);
    EXPECT_EQ(h.advance(100'000), Frames{"7E8: 10 14 49 02 01 31 47 31"});
    // The log line shows the whole reassembled message and names the addressing it was taken from,
    // although just the first frame has been sent so far.
    EXPECT_TRUE(
        h.logged("ECU 7E8: request 09 02 (functional) -> 49 02 01 31 47 31 48 48 4E 4B 4D 32 44 "
                 "34 31 32 33 34 35 36 in 4 ms (replayed from the physical request in the log)"));
    // Lets the long answer finish before the next request; its frames are checked in other tests.
    h.send("7E0: 30 00 00 00 00 00 00 00", 200'000);
    // Physical 01 00 from the functional one; only 7E8 is asked.
    h.send("7E0: 02 01 00 55 55 55 55 55", 300'000);
    // 7E9 has a recorded answer to the functional 01 00 as well, but a request to 7E0 is not for
    // it.
    EXPECT_EQ(h.advance(400'000), Frames{"7E8: 06 41 00 BE 3E B8 13 AA"});
    EXPECT_TRUE(
        h.logged("request 01 00 (physical) -> 41 00 BE 3E B8 13 in 5 ms (replayed from "
                 "the functional request in the log)"));
    // Held in both: each addressing gets its own recorded answer.
    h.send("7DF: 02 01 0C 55 55 55 55 55", 500'000);
    EXPECT_EQ(h.advance(600'000), Frames{"7E8: 04 41 0C 0B B8 AA AA AA"});
    h.send("7E0: 02 01 0C 55 55 55 55 55", 600'000);
    // Had the functional recording been taken here, the value would be 0B B8.
    EXPECT_EQ(h.advance(700'000), Frames{"7E8: 04 41 0C 0F A0 AA AA AA"});
    // 7E9 has no 09 02 in either addressing.
    h.send("7E1: 02 09 02 55 55 55 55 55", 800'000);
    // The fallback goes from one addressing to the other, never from one ECU to another: the 09 02
    // answer belongs to 7E8.
    EXPECT_EQ(h.advance(900'000), Frames{});
}

TEST(Replay, ForeignIdentifiersAreSkippedWithOneSummary) {
    // Four foreign frames on three identifiers, as 0C9 comes twice. They stand before, between and
    // after the OBD-II exchange, which must still be paired up.
    ReplayHarness h(
        "(1.000) can0 0C9#8000000000000000\n(1.001) can0 1E5#0102\n"
        "(1.002) can0 7DF#02010C5555555555\n(1.003) can0 0C9#8000000000000001\n"
        "(1.005) can0 7E8#04410C0BB8AAAAAA\n(1.006) can0 18FEF100#0102030405060708\n");
    const std::vector<std::string>& notes = h.recording().notes();
    // At least one, since other notes may follow, such as the one on derived bitmaps: this log
    // holds no 01 00.
    ASSERT_GE(notes.size(), 1u);
    EXPECT_EQ(notes[0],
              "skipped 4 frames on 3 identifiers that are neither OBD-II tester nor ECU "
              "(0C9 1E5 18FEF100; the first on line 1)");
    h.send("7DF: 02 01 0C 55 55 55 55 55", 0);
    EXPECT_EQ(h.advance(100'000), Frames{"7E8: 04 41 0C 0B B8 AA AA AA"});
}

// One way of writing down the common session. The form text is compared in full, so rewording a
// description in the parser means changing it here as well.
struct FormCase {
    const char* name;
    const char* text;
    const char* form;
};

// Same purpose as the overload for BadLog: a failing case is shown by its name.
void PrintTo(const FormCase& c, std::ostream* os) {
    *os << c.name;
}

class Forms : public ::testing::TestWithParam<FormCase> {};

// The same short session (engine speed twice, the VIN in three frames, a negative answer) in
// each form a log comes in: the form is told, and the answers and their delays are the same.
TEST_P(Forms, EachFormReplaysTheSameSession) {
    const FormCase& c = GetParam();
    std::string error;
    const std::optional<ecu::ParsedLog> log = ecu::parse_log(c.text, error);
    ASSERT_TRUE(log.has_value()) << error;
    // Not fatal, so a wrong description doesn't hide whether the answers themselves are right.
    EXPECT_EQ(log->form, c.form);
    // Delay of the first answer: 45 ms in the logs with times on every line, one line (1 ms)
    // without them, none when only the commands carry a time.
    const int64_t first_delay =
        std::string(c.form).find("without time") != std::string::npos   ? 1'000
        : std::string(c.name).find("CommandsOnly") != std::string::npos ? 0
                                                                        : 45'000;
    // Parses the text a second time, through the same path as the other tests.
    ReplayHarness h(c.text);
    ASSERT_EQ(h.recording().scenario().ecus.size(), 1u);
    EXPECT_EQ(h.recording().scenario().ecus[0].address, 0);
    // An answer with a delay of 0 is returned by send, not by advance_timed, so both have to be
    // collected.
    const Frames at_once = h.send("7DF: 02 01 0C 55 55 55 55 55", 0);
    auto timed_frames = h.advance_timed(300'000);
    for (const std::string& f : at_once) {
        // Time 0 is the time of the request. Putting frames in front would reverse several of
        // them, which does no harm because exactly one is accepted below.
        timed_frames.insert(timed_frames.begin(), {0, f});
    }
    ASSERT_EQ(timed_frames.size(), 1u);
    EXPECT_EQ(timed_frames[0],
              std::make_pair(first_delay, std::string("7E8: 04 41 0C 0B B8 00 00 00")));
    // What a request gets, at once or until `until_us`.
    auto ask = [&h](const std::string& frame, int64_t at_us, int64_t until_us) {
        // Joins both sources in the order sent, so the checks below hold for forms with and
        // without a recorded delay.
        Frames got = h.send(frame, at_us);
        for (const std::string& f : h.advance(until_us)) {
            got.push_back(f);
        }
        return got;
    };
    // The second recorded value, 0F A0. The request at time 0 used up the first, so the order of
    // these calls matters.
    EXPECT_EQ(ask("7DF: 02 01 0C 55 55 55 55 55", 400'000, 700'000),
              Frames{"7E8: 04 41 0C 0F A0 00 00 00"});
    EXPECT_EQ(ask("7DF: 02 09 02 55 55 55 55 55", 800'000, 1'000'000),
              Frames{"7E8: 10 14 49 02 01 31 47 31"});
    // Several forms hold no flow control frame at all, yet the three recorded frames must have
    // been joined to one message for this to work.
    EXPECT_EQ(h.send("7E0: 30 00 00 00 00 00 00 00", 1'000'000),
              (Frames{"7E8: 21 48 48 4E 4B 4D 32 44", "7E8: 22 34 31 32 33 34 35 36"}));
    // Asked physically in the log (ATSH 7E0 in the ELM327 form).
    EXPECT_EQ(ask("7E0: 02 01 11 55 55 55 55 55", 1'100'000, 1'400'000),
              Frames{"7E8: 03 7F 01 31 00 00 00 00"});
}

INSTANTIATE_TEST_SUITE_P(
    Replay, Forms,
    ::testing::Values(
        FormCase{"Candump",
                 "(1767000000.000000) can0 7DF#02010C0000000000\n"
                 "(1767000000.045000) can0 7E8#04410C0BB8000000\n"
                 "(1767000001.000000) can0 7DF#02010C0000000000\n"
                 "(1767000001.045000) can0 7E8#04410C0FA0000000\n"
                 "(1767000002.000000) can0 7DF#0209020000000000\n"
                 "(1767000002.045000) can0 7E8#1014490201314731\n"
                 "(1767000002.046000) can0 7E0#3000000000000000\n"
                 "(1767000002.047000) can0 7E8#2148484E4B4D3244\n"
                 "(1767000002.048000) can0 7E8#2234313233343536\n"
                 "(1767000003.000000) can0 7E0#0201110000000000\n"
                 "(1767000003.045000) can0 7E8#037F013100000000\n",
                 "candump -L"},
        FormCase{"ElmWithClockTimes",
                 "[12:00:00.000] ATZ\n[12:00:00.900] ELM327 v1.5\n[12:00:01.000] ATH1\n"
                 "[12:00:01.010] OK\n"
                 "[12:00:02.000] >01 0C\n"
                 "[12:00:02.045] 7E8 04 41 0C 0B B8 00 00 00\n"
                 "[12:00:03.000] >010C\n[12:00:03.045] 7E8 04 41 0C 0F A0 00 00 00\n"
                 "[12:00:04.000] >09 02\n[12:00:04.045] 7E8 10 14 49 02 01 31 47 31\n"
                 "[12:00:04.047] 7E8 21 48 48 4E 4B 4D 32 44\n"
                 "[12:00:04.048] 7E8 22 34 31 32 33 34 35 36\n"
                 "[12:00:05.000] >ATSH 7E0\n[12:00:05.010] OK\n"
                 "[12:00:06.000] >01 11 1\n[12:00:06.045] 7E8 03 7F 01 31 00 00 00 00\n"
                 "[12:00:07.000] >01 0D\n[12:00:07.100] NO DATA\n",
                 "ELM327 log (headers on) with time stamps"},
        FormCase{"ElmWithSecondsAndCarriageReturns",
                 "1767000000.000 >010C\r\n1767000000.045 7E8 8 04 41 0C 0B B8 00 00 00\r\n"
                 "1767000001.000 >010C\r\n1767000001.045 7E804410C0FA0000000\r\n"
                 "1767000002.000 >0902\r\n1767000002.045 7E81014490201314731\r\n"
                 "1767000002.047 7E8 21 48 48 4E 4B 4D 32 44\r\n"
                 "1767000002.048 7E8 22 34 31 32 33 34 35 36\r\n"
                 "1767000003.000 >ATSH7E0\r\n"
                 "1767000003.000 >0111\r\n1767000003.045 7E8 03 7F 01 31 00 00 00 00\r\n",
                 "ELM327 log (headers on) with time stamps"},
        FormCase{"ElmWithTimesOnTheCommandsOnly",
                 "1767000000.000 >010C\n7E8 04 41 0C 0B B8 00 00 00\n"
                 "1767000001.000 >010C\n7E8 04 41 0C 0F A0 00 00 00\n"
                 "1767000002.000 >0902\n7E8 10 14 49 02 01 31 47 31\n"
                 "7E8 21 48 48 4E 4B 4D 32 44\n7E8 22 34 31 32 33 34 35 36\n"
                 "1767000003.000 >ATSH7E0\n"
                 "1767000003.000 >0111\n7E8 03 7F 01 31 00 00 00 00\n",
                 "ELM327 log (headers on) with time stamps"},
        FormCase{"ElmWithoutTimes",
                 ">ATH1\nOK\n>01 0C\n7E8 04 41 0C 0B B8 00 00 00\n"
                 ">01 0C\n7E8 04 41 0C 0F A0 00 00 00\n"
                 ">09 02\n7E8 10 14 49 02 01 31 47 31\n7E8 21 48 48 4E 4B 4D 32 44\n"
                 "7E8 22 34 31 32 33 34 35 36\n>ATSH7E0\nOK\n"
                 ">01 11\n7E8 03 7F 01 31 00 00 00 00\n\n>\n",
                 "ELM327 log (headers on) without time stamps: the recorded order, 1 ms a line"},
        FormCase{"CsvWithOneColumnPerByte",
                 "Time Stamp,ID,Extended,Dir,Bus,LEN,D1,D2,D3,D4,D5,D6,D7,D8\n"
                 "1767000000000000,000007DF,false,Tx,0,8,02,01,0C,00,00,00,00,00\n"
                 "1767000000045000,000007E8,false,Rx,0,8,04,41,0C,0B,B8,00,00,00\n"
                 "1767000001000000,000007DF,false,Tx,0,8,02,01,0C,00,00,00,00,00\n"
                 "1767000001045000,000007E8,false,Rx,0,8,04,41,0C,0F,A0,00,00,00\n"
                 "1767000002000000,000007DF,false,Tx,0,8,02,09,02,00,00,00,00,00\n"
                 "1767000002045000,000007E8,false,Rx,0,8,10,14,49,02,01,31,47,31\n"
                 "1767000002046000,000007E0,false,Tx,0,8,30,00,00,00,00,00,00,00\n"
                 "1767000002047000,000007E8,false,Rx,0,8,21,48,48,4E,4B,4D,32,44\n"
                 "1767000002048000,000007E8,false,Rx,0,8,22,34,31,32,33,34,35,36\n"
                 "1767000003000000,000007E0,false,Tx,0,8,02,01,11,00,00,00,00,00\n"
                 "1767000003045000,000007E8,false,Rx,0,8,03,7F,01,31,00,00,00,00\n",
                 "CSV export (',' separated, one column per data byte)"},
        FormCase{"CsvWithADataColumn",
                 "Timestamp [s];CAN-ID;DLC;Data\n"
                 "10.000;0x7DF;8;02 01 0C 00 00 00 00 00\n"
                 "10.045;0x7E8;8;04 41 0C 0B B8 00 00 00\n"
                 "11.000;0x7DF;8;02 01 0C 00 00 00 00 00\n"
                 "11.045;0x7E8;8;04410C0FA0000000\n"
                 "12.000;0x7DF;8;02 09 02 00 00 00 00 00\n"
                 "12.045;0x7E8;8;10 14 49 02 01 31 47 31\n"
                 "12.047;0x7E8;8;21 48 48 4E 4B 4D 32 44\n"
                 "12.048;0x7E8;8;22 34 31 32 33 34 35 36\n"
                 "13.000;0x7E0;8;02 01 11 00 00 00 00 00\n"
                 "13.045;0x7E8;8;03 7F 01 31 00 00 00 00\n",
                 "CSV export (';' separated, one data column)"}),
    [](const ::testing::TestParamInfo<FormCase>& i) { return std::string(i.param.name); });

// While an ELM327 searches for the protocol, the time until the answer is the adapter's.
TEST(Replay, ElmProtocolSearchIsNotTakenAsTheEcusAnswerTime) {
    // The first answer came 1.5 s after its command, with SEARCHING... in between; the second came
    // after a plain 45 ms.
    ReplayHarness h(
        "12:00:02.000 >0100\n12:00:02.010 SEARCHING...\n"
        "12:00:03.500 7E8 06 41 00 BE 3E B8 13 00\n"
        "12:00:04.000 >010C\n12:00:04.045 7E8 04 41 0C 0B B8 00 00 00\n");
    // The search time is dropped altogether: the delay is 0 and the answer comes straight from
    // send.
    EXPECT_EQ(h.send("7DF: 02 01 00 55 55 55 55 55", 0), Frames{"7E8: 06 41 00 BE 3E B8 13 00"});
    h.send("7DF: 02 01 0C 55 55 55 55 55", 100'000);
    const auto timed = h.advance_timed(1'000'000);
    ASSERT_EQ(timed.size(), 1u);
    // The exchange after the search keeps its measured delay, 100'000 + 45'000.
    EXPECT_EQ(timed[0],
              std::make_pair(int64_t{145'000}, std::string("7E8: 04 41 0C 0B B8 00 00 00")));
}

TEST(Replay, ElmLogOfA29BitEcuSendsItsRequestsOnThe29BitFunctionalIdentifier) {
    // Nothing before the first command tells the addressing; it shows in the answer that follows,
    // so the request can't be put on an identifier until then. The six digits of ATSH DA10F1 stand
    // for the identifier 18DA10F1. The two answers also differ in spacing and must read the same.
    ReplayHarness h(
        ">01 00\n18 DA F1 10 06 41 00 BE 3E B8 13 00\n"
        ">ATSH DA10F1\n>01 0C\n18DAF11004410C0BB8000000\n");
    const ecu::Scenario& s = h.recording().scenario();
    // Taken from the eight-digit identifiers of the answers, as no line of the log states the
    // mode.
    EXPECT_EQ(s.addressing, ecu::Addressing::k29Bit);
    ASSERT_EQ(s.ecus.size(), 1u);
    EXPECT_EQ(s.ecus[0].address, 0x10);
    h.send("18DB33F1: 02 01 00 55 55 55 55 55", 0);
    // The request came before any ATSH, so it has to be found under the functional identifier.
    EXPECT_EQ(h.advance(100'000), Frames{"18DAF110: 06 41 00 BE 3E B8 13 00"});
    h.send("18DA10F1: 02 01 0C 55 55 55 55 55", 200'000);
    EXPECT_EQ(h.advance(300'000), Frames{"18DAF110: 04 41 0C 0B B8 00 00 00"});
    // Without time stamps each line counts as 1 ms, and the answer stands on the line after its
    // command. "replayed" with no addition means it was found in the addressing it was asked in.
    EXPECT_TRUE(h.logged("request 01 0C (physical) -> 41 0C 0B B8 in 1 ms (replayed)"));
}

}  // namespace
