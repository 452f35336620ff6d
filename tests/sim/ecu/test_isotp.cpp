// ISO 15765-2 sending under a fake clock: pacing by STmin, block size, WAIT, overflow and the
// flow-control timeout.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "frames.h"
#include "sim/ecu/isotp_sender.h"

namespace {

using ecu_test::frame_of;
using ecu_test::Harness;
using ecu_test::text_of;
using Timed = std::vector<std::pair<int64_t, std::string>>;

// Feeds flow-control frames and clock times to the ISO-TP sender by hand and compares the frames
// it sends, as text and where it matters with their times. Most tests drive a bare sender:
// starting a long message puts out its first frame, a flow control releases consecutive frames,
// and the clock jumps from one deadline to the next. The last two go through the whole ECU
// simulator instead. No real time passes; times are in microseconds and are chosen by the test.
TEST(IsoTp, StminBytes) {
    // The bytes lie on both sides of each range edge. Up to 0x7F they are milliseconds, and 0xF1
    // to 0xF9 are steps of 100 microseconds. The reserved bytes between and above count as the
    // longest gap, 127 ms.
    const struct {
        uint8_t byte;
        int64_t us;
    } cases[] = {{0x00, 0},      {0x01, 1000}, {0x14, 20000}, {0x7F, 127000}, {0x80, 127000},
                 {0xF0, 127000}, {0xF1, 100},  {0xF9, 900},   {0xFA, 127000}, {0xFF, 127000}};
    for (const auto& c : cases) {
        // Cast to int because a uint8_t would be printed as a character.
        EXPECT_EQ(ecu::stmin_us(c.byte), c.us) << "STmin 0x" << std::hex << int(c.byte);
    }
}

// A 30-byte answer: the first frame carries 6 bytes, then 7 + 7 + 7 + 3.
std::vector<uint8_t> message30() {
    std::vector<uint8_t> m;
    for (int i = 0; i < 30; ++i) {
        // Byte i is 0xA0 + i, up to 0xBD, so a frame's text shows which part of the message it
        // carries: the third consecutive frame starts at byte 20, which is B4.
        m.push_back(static_cast<uint8_t>(0xA0 + i));
    }
    return m;
}

struct Sender {
    std::vector<std::string> logs;
    // Answers go out on 0x7E8, padded with 0xCC, and flow control may take 200 ms. The log
    // callback holds this object's address, so a Sender must not be copied or moved.
    ecu::IsoTpSender tx{0x7E8, 0xCC, 200000, [this](const std::string& s) { logs.push_back(s); }};
    std::vector<can_frame> out;

    // Runs the clock to `to_us`, waking at every deadline; returns frames with their times.
    Timed run_until(int64_t to_us) {
        Timed t;
        for (;;) {
            auto d = tx.deadline();
            // A deadline equal to to_us is still served; a later one is left for the next call.
            if (!d || *d > to_us) {
                return t;
            }
            out.clear();
            // Called at the deadline itself and not at to_us, so the noted time is the moment the
            // frame falls due.
            tx.on_time(*d, out);
            for (const can_frame& f : out) {
                t.emplace_back(*d, text_of(f));
            }
        }
    }
    // Returns only the frames this flow control releases at once. Deadlines before at_us are not
    // served here; a test that needs them calls run_until first.
    std::vector<std::string> fc(const char* frame, int64_t at_us) {
        out.clear();
        tx.on_flow_control(frame_of(frame), at_us, out);
        return ecu_test::texts_of(out);
    }
};

TEST(IsoTp, SingleFrameIsPaddedWithTheFillByte) {
    Sender s;
    ASSERT_TRUE(s.tx.start({0x41, 0x0C, 0x0B, 0xB8}, 0, s.out));
    // The length 04 leaves three bytes to fill. A single frame needs no flow control, so the
    // sender is free again at once.
    EXPECT_EQ(ecu_test::texts_of(s.out), std::vector<std::string>{"7E8: 04 41 0C 0B B8 CC CC CC"});
    EXPECT_FALSE(s.tx.busy());
}

TEST(IsoTp, StminSpacesTheConsecutiveFrames) {
    Sender s;
    ASSERT_TRUE(s.tx.start(message30(), 0, s.out));
    // 10 1E is the first-frame type with the 12-bit length 0x01E, which is 30.
    EXPECT_EQ(text_of(s.out.at(0)), "7E8: 10 1E A0 A1 A2 A3 A4 A5");
    // STmin 10 ms: the first consecutive frame goes at once, each next one 10 ms later.
    EXPECT_EQ(s.fc("7E0: 30 00 0A 00 00 00 00 00", 5000),
              std::vector<std::string>{"7E8: 21 A6 A7 A8 A9 AA AB AC"});
    EXPECT_TRUE(s.run_until(14999).empty());
    // The gaps count from the flow control at 5000. The last frame has three bytes left to carry
    // and is filled up with four CC.
    EXPECT_EQ(s.run_until(100000), (Timed{{15000, "7E8: 22 AD AE AF B0 B1 B2 B3"},
                                          {25000, "7E8: 23 B4 B5 B6 B7 B8 B9 BA"},
                                          {35000, "7E8: 24 BB BC BD CC CC CC CC"}}));
    EXPECT_FALSE(s.tx.busy());
}

TEST(IsoTp, StminInHundredsOfMicroseconds) {
    Sender s;
    ASSERT_TRUE(s.tx.start(message30(), 0, s.out));
    // 0xF5 is 500 microseconds. The first consecutive frame leaves at 1000 inside this call, so
    // three remain for the clock.
    s.fc("7E0: 30 00 F5", 1000);
    const Timed t = s.run_until(100000);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].first, 1500);
    EXPECT_EQ(t[1].first, 2000);
    EXPECT_EQ(t[2].first, 2500);
}

TEST(IsoTp, BlockSizeWaitsForTheNextFlowControl) {
    Sender s;
    ASSERT_TRUE(s.tx.start(message30(), 0, s.out));
    EXPECT_EQ(s.fc("7E0: 30 02 00", 1000).size(), 2u);  // two frames, then a wait
    EXPECT_TRUE(s.tx.busy());
    EXPECT_EQ(s.tx.deadline(), 1000 + 200000);  // waiting for flow control again
    EXPECT_TRUE(s.run_until(150000).empty());
    // The frame counter runs on across blocks, 23 following 22, and the remaining 10 bytes fit in
    // 7 + 3.
    EXPECT_EQ(
        s.fc("7E0: 30 02 00", 150000),
        (std::vector<std::string>{"7E8: 23 B4 B5 B6 B7 B8 B9 BA", "7E8: 24 BB BC BD CC CC CC CC"}));
    EXPECT_FALSE(s.tx.busy());
}

TEST(IsoTp, WaitFlowControlRestartsTheTimerUpToALimit) {
    Sender s;
    ASSERT_TRUE(s.tx.start(message30(), 0, s.out));
    for (int i = 1; i <= ecu::kMaxFcWait; ++i) {
        EXPECT_TRUE(s.fc("7E0: 31 00 00", i * 150000).empty());
        EXPECT_TRUE(s.tx.busy()) << "after WAIT " << i;
        // The time limit is counted anew from each WAIT: the first one, at 150000, moves the
        // deadline from 200000 to 350000.
        EXPECT_EQ(s.tx.deadline(), i * 150000 + 200000);
    }
    EXPECT_TRUE(s.fc("7E0: 31 00 00", 2000000).empty());
    EXPECT_FALSE(s.tx.busy());
}

TEST(IsoTp, OverflowOrInvalidStatusGivesUp) {
    // Status 2 is overflow and 5 is not a defined status; both end the transfer at once.
    for (const char* fc : {"7E0: 32 00 00", "7E0: 35 00 00"}) {
        Sender s;
        ASSERT_TRUE(s.tx.start(message30(), 0, s.out));
        EXPECT_TRUE(s.fc(fc, 1000).empty()) << fc;
        EXPECT_FALSE(s.tx.busy()) << fc;
        // Runs far past the timeout to show that nothing is sent later either.
        EXPECT_TRUE(s.run_until(1000000).empty()) << fc;
    }
}

TEST(IsoTp, NoFlowControlGivesUpAfterTheTimeout) {
    Sender s;
    ASSERT_TRUE(s.tx.start(message30(), 0, s.out));
    EXPECT_TRUE(s.run_until(199999).empty());
    EXPECT_TRUE(s.tx.busy());
    // The timeout acts exactly at its deadline; one microsecond earlier the sender is still
    // waiting.
    EXPECT_TRUE(s.run_until(200000).empty());
    EXPECT_FALSE(s.tx.busy());
    ASSERT_FALSE(s.logs.empty());
    EXPECT_NE(s.logs.back().find("no flow control within 200 ms"), std::string::npos);
    // A flow control that comes too late starts nothing.
    EXPECT_TRUE(s.fc("7E0: 30 00 00", 250000).empty());
    EXPECT_FALSE(s.tx.busy());
}

TEST(IsoTp, RefusesEmptyOrTooLongMessagesAndASecondStart) {
    Sender s;
    EXPECT_FALSE(s.tx.start({}, 0, s.out));
    // 4095 is 0xFFF, the most a 12-bit length can hold, so 4096 is the first size refused. A
    // refused start puts out no frame.
    EXPECT_FALSE(s.tx.start(std::vector<uint8_t>(4096, 0x11), 0, s.out));
    EXPECT_TRUE(s.out.empty());
    EXPECT_TRUE(s.tx.start(std::vector<uint8_t>(4095, 0x11), 0, s.out));
    EXPECT_EQ(text_of(s.out.at(0)), "7E8: 1F FF 11 11 11 11 11 11");
    // Refused although it would fit in a single frame, because the long message is still waiting
    // for its flow control.
    EXPECT_FALSE(s.tx.start({0x41}, 0, s.out));
}

// Through the whole ECU: the answer waits for the sender; flow control on an ECU's physical
// identifier (0x7E0+n, 0x18DAxxF1) reaches that ECU only.
TEST(IsoTp, FlowControlReachesOnlyItsEcu) {
    // The answer is 3 header bytes and a VIN of 17, 20 in all (0x14). The first frame takes 6 and
    // leaves 14, which fill two consecutive frames without padding.
    const struct {
        const char* name;
        const char* scenario;
        const char* request;
        const char* flow_control;
        std::vector<std::string> first_frames;
        std::vector<std::string> consecutive;
        const char* given_up;
    } cases[] = {
        {"11-bit",
         R"({"ecus": [{"vin": "MA1TEST0000000001"}, {"vin": "MA1TEST0000000002"}]})",
         "7DF: 02 09 02",
         "7E1: 30 00 00",
         {"7E8: 10 14 49 02 01 4D 41 31", "7E9: 10 14 49 02 01 4D 41 31"},
         {"7E9: 21 54 45 53 54 30 30 30", "7E9: 22 30 30 30 30 30 30 32"},
         "ECU 7E8: transfer of 20 bytes given up after 6: no flow control"},
        {"29-bit",
         R"({"addressing": "29bit", "ecus": [{"address": "0x10", "vin": "MA1TEST0000000001"},
                                              {"address": "0x18", "vin": "MA1TEST0000000002"}]})",
         "18DB33F1: 02 09 02",
         "18DA18F1: 30 00 00",
         {"18DAF110: 10 14 49 02 01 4D 41 31", "18DAF118: 10 14 49 02 01 4D 41 31"},
         {"18DAF118: 21 54 45 53 54 30 30 30", "18DAF118: 22 30 30 30 30 30 30 32"},
         "ECU 18DAF110: transfer of 20 bytes given up after 6: no flow control"},
    };
    for (const auto& c : cases) {
        Harness h(c.scenario);
        EXPECT_EQ(h.send(c.request, 0), c.first_frames) << c.name;
        // Only the second ECU is addressed, so frames from the first one here would mean that it
        // took a flow control meant for its neighbour.
        EXPECT_EQ(h.send(c.flow_control, 1000), c.consecutive) << c.name;
        // The other ECU never got its flow control and gives up after the default second.
        EXPECT_TRUE(h.advance(999999).empty()) << c.name;
        // The silent ECU sent its first frame at 0, so its second runs out exactly here. Giving up
        // sends nothing and shows only in the log.
        EXPECT_TRUE(h.advance(1000000).empty()) << c.name;
        EXPECT_TRUE(h.logged(c.given_up)) << c.name;
    }
}

// An ECU slow to begin its consecutive frames: another ECU's first frame comes between its
// first frame (and the tester's flow control) and its consecutive frames.
TEST(IsoTp, FirstConsecutiveFrameDelayLetsAnotherEcuIn) {
    Harness h(R"({"ecus": [{"vin": "MA1TEST0000000001", "first_cf_delay_ms": 30},
                           {"vin": "MA1TEST0000000002", "answer_delay_ms": 10}]})");
    EXPECT_EQ(h.send("7DF: 02 09 02", 0), std::vector<std::string>{"7E8: 10 14 49 02 01 4D 41 31"});
    // The 30 ms count from this flow control at 1000, not from the first frame, so the consecutive
    // frames fall due at 31000.
    EXPECT_TRUE(h.send("7E0: 30 00 00", 1000).empty());
    EXPECT_EQ(h.advance(10000), std::vector<std::string>{"7E9: 10 14 49 02 01 4D 41 31"});
    EXPECT_TRUE(h.advance(30999).empty());
    // Both frames come together, as the flow control asked for no gap and set no block size.
    EXPECT_EQ(h.advance(31000), (std::vector<std::string>{"7E8: 21 54 45 53 54 30 30 30",
                                                          "7E8: 22 30 30 30 30 30 30 31"}));
    // A later block after a flow control follows at once: only the first waits.
    Harness b(R"({"ecus": [{"vin": "MA1TEST0000000001", "first_cf_delay_ms": 30}]})");
    b.send("7DF: 02 09 02", 0);
    // A block size of 1 splits the two remaining frames, so the second needs a flow control of its
    // own.
    EXPECT_TRUE(b.send("7E0: 30 01 00", 1000).empty());
    EXPECT_EQ(b.advance(31000), std::vector<std::string>{"7E8: 21 54 45 53 54 30 30 30"});
    EXPECT_EQ(b.send("7E0: 30 01 00", 40000),
              std::vector<std::string>{"7E8: 22 30 30 30 30 30 30 31"});
}

}  // namespace
