// Vehicle information, the ECU information file and the supported-PID scan.

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "app/base/globals.h"
#include "app/base/pid_catalogue.h"
#include "app/base/publish.h"
#include "app/link/transport.h"
#include "app/services/supported_pid.h"
#include "app/services/vehicle_info.h"
#include "publish_capture.h"
#include "temp_files.h"
#include "test_engine_peer.h"
#include "transport_request.h"

namespace {

// 17 characters, so the VIN answer is 3 + 17 = 20 bytes: 6 in the first frame and 7 in each of two
// consecutive frames. The JSON texts further down spell the same value out, and one log check
// expects its first character as 31, so a new value has to be changed there too.
const char* kVin = "1HGCM82633A004352";

// Builds the answer without any frame length byte: 0x49 is service 0x09 plus 0x40, then the
// InfoType and an item count of 1. Zeros asked for with fill_zeros belong to the message and count
// in its length: "ECM-EngineCtl" with 4 zeros gives 3 + 13 + 4 = 20 bytes.
std::vector<uint8_t> text_message(uint8_t info_type, const std::string& text,
                                  std::size_t fill_zeros = 0) {
    std::vector<uint8_t> msg{0x49, info_type, 0x01};
    for (char ch : text) {
        msg.push_back(static_cast<uint8_t>(ch));
    }
    msg.resize(msg.size() + fill_zeros, 0x00);
    return msg;
}

// Script for one InfoType answer, single or segmented.
void add_answer(std::vector<PeerStep>& script, const std::vector<uint8_t>& msg) {
    // The script waits for the request first, then sends frame 0. A message that fits one frame
    // ends there, because the daemon sends no flow control for it and a second wait would leave
    // the script hanging on a frame that does not come.
    const auto frames = segment_message(kEcu11, msg);
    script.push_back(expect_frame());
    script.push_back(send_frame(frames[0]));
    if (frames.size() > 1) {
        // One wait is enough for any length: the daemon's flow control is 30 00 00, whose block
        // size of 0 asks for all remaining frames without another flow control.
        script.push_back(expect_frame());
        for (std::size_t i = 1; i < frames.size(); ++i) {
            script.push_back(send_frame(frames[i]));
        }
    }
}

// Puts texts straight into the global table, with no bus exchange, for the tests that start after
// the reading. Order and duplicates are kept, so two entries of type 0x04 become two table rows.
// The list must fit g_vehicle_info, as nothing here checks its size.
void set_info(const std::vector<std::pair<uint8_t, std::string>>& entries) {
    g_vehicle_info_count = 0;
    for (const auto& [type, text] : entries) {
        // The old count is the index and the increment makes the row valid, so the count always
        // equals the rows written so far.
        auto& e = g_vehicle_info[static_cast<std::size_t>(g_vehicle_info_count++)];
        e.info_type = type;
        // Rows are reused from one case to the next; clearing the whole array keeps the tail of a
        // longer earlier text from staying behind a shorter new one.
        e.text.fill('\0');
        // Cuts a text that is too long and still ends it with a zero, which the readers of
        // text.data() as a C string rely on.
        std::snprintf(e.text.data(), e.text.size(), "%s", text.c_str());
    }
}

// get_vehicle_info(1) against an ECU that follows script: its result and log, the frames
// the daemon sent and whether the script ran to its end.
struct InfoRun {
    int rc = 0;
    std::string log;
    std::vector<can_frame> sent;
    bool completed = false;
};

// The peer gets its script before the daemon's call, since get_vehicle_info blocks on answers that
// come from the peer. Link 0 belongs to mode 1, the 11-bit bus.
InfoRun read_vehicle_info(const std::vector<PeerStep>& script) {
    CanPeer peer(0);
    peer.run(script);
    InfoRun run;
    // Between the start and the end of the capture there is no assertion that could return early,
    // so the capture is closed on each path and the next test can open its own.
    testing::internal::CaptureStdout();
    run.rc = get_vehicle_info(1);
    run.log = testing::internal::GetCapturedStdout();
    // The peer is finished before its records are read, so the sent frames and the completion flag
    // describe the whole exchange and not a moment within it.
    peer.finish();
    run.sent = peer.sent_by_daemon();
    run.completed = peer.script_completed();
    return run;
}

// The code under test works on globals, so the fixture gives each test an empty table, no protocol
// text, no known PID and a publish that works. Tests that change other globals, such as the ECU
// list, have to put them back themselves.
class VehicleInfo : public ::testing::Test {
protected:
    void SetUp() override {
        g_vehicle_info_count = 0;
        g_can_protocol.fill('\0');
        g_can_bitrate = 0;
        // Zero padding is what the expected frames are written for: a request for InfoType 02
        // appears as 02 09 02 00 00 00 00 00, and the flow control as 30 00 00 followed by zeros.
        g_can_padding = 0;
        g_pid_availability.fill(0);
        // The captured publishes outlive a test; without this the scan tests, which expect exactly
        // one message or none, would count those of an earlier test.
        reset_captured_publishes();
        set_publish_fails(false);
    }
    // Clears the entry count and the bit rate and turns the publish failure off, so that these do
    // not reach tests outside this fixture. SetUp clears the remaining values before the next test
    // here.
    void TearDown() override {
        g_vehicle_info_count = 0;
        g_can_bitrate = 0;
        set_publish_fails(false);
    }
};

// Covers the full round of four requests in the order 02, 04, 06, 0A, with two segmented and two
// single-frame answers.
TEST_F(VehicleInfo, ReadsVinCalIdCvnAndEcuName) {
    std::vector<PeerStep> script;
    add_answer(script, text_message(0x02, kVin));  // 20-byte message, three frames
    // Single frame shorter than the frame: the ECU's fill byte 0x55 ('U') stays.
    script.push_back(expect_frame());
    // The length 06 ends at 43 ('C'), yet the stored text is "ABCU": the transport hands over all
    // eight bytes of the frame and the text decoder does not cut at the length byte.
    script.push_back(send_frame(kEcu11, "06 49 04 01 41 42 43 55"));
    script.push_back(expect_frame());
    // The CVN is stored as hex digits and not as characters, and its item count byte is part of
    // the text: 01 12 34 AB CD becomes "011234ABCD". For the other InfoTypes the text starts after
    // that byte.
    script.push_back(send_frame(kEcu11, "07 49 06 01 12 34 AB CD"));
    add_answer(script, text_message(0x0A, "ECM-EngineCtl", 4));  // trailing 0x00 padding
    const InfoRun run = read_vehicle_info(script);
    const std::string& log = run.log;
    EXPECT_EQ(run.rc, 1);
    // Stops the test here on a wrong count, because the checks below index rows 0 to 3.
    ASSERT_EQ(g_vehicle_info_count, 4);
    EXPECT_EQ(g_vehicle_info[0].info_type, 0x02);
    EXPECT_STREQ(g_vehicle_info[0].text.data(), kVin);
    EXPECT_EQ(g_vehicle_info[1].info_type, 0x04);
    EXPECT_STREQ(g_vehicle_info[1].text.data(), "ABCU");
    EXPECT_EQ(g_vehicle_info[2].info_type, 0x06);
    EXPECT_STREQ(g_vehicle_info[2].text.data(), "011234ABCD");
    EXPECT_EQ(g_vehicle_info[3].info_type, 0x0A);
    EXPECT_STREQ(g_vehicle_info[3].text.data(), "ECM-EngineCtl");
    EXPECT_NE(log.find(std::string("InfoType 02 -> ") + kVin + "\n"), std::string::npos);
    EXPECT_NE(log.find("InfoType 06 -> 011234ABCD\n"), std::string::npos);
    // The logged answer starts with the length byte: 14 is 20 in decimal, then 49 02 01 and 31,
    // the '1' that begins the VIN.
    EXPECT_NE(log.find("RESPONSE [INFO] : [ 14 ] [ 49 ] [ 02 ] [ 01 ] [ 31 ] "), std::string::npos);
    // Six frames for four requests: the two 20-byte answers each draw a flow control to 7E0, which
    // is the answering 7E8 minus 8, and the two single frames draw none.
    EXPECT_EQ(
        frame_texts(run.sent),
        (std::vector<std::string>{"7DF#02 09 02 00 00 00 00 00", "7E0#30 00 00 00 00 00 00 00",
                                  "7DF#02 09 04 00 00 00 00 00", "7DF#02 09 06 00 00 00 00 00",
                                  "7DF#02 09 0A 00 00 00 00 00", "7E0#30 00 00 00 00 00 00 00"}));
}

TEST_F(VehicleInfo, NameWithZeroInsideEndsThereWhenPrinted) {
    std::vector<PeerStep> script;
    // The ECU refuses 02, 04 and 06 with 7F 09 31, so the name is the one text it gives.
    for (int i = 0; i < 3; ++i) {
        script.push_back(expect_frame());
        script.push_back(send_frame(kEcu11, "03 7F 09 31 00 00 00 00"));
    }
    script.push_back(expect_frame());
    // The text bytes are 45 00 43 4D. Read as a C string it ends after 'E', while index 2 of the
    // array still holds 43 ('C').
    script.push_back(send_frame(kEcu11, "07 49 0A 01 45 00 43 4D"));
    const InfoRun run = read_vehicle_info(script);
    const std::string& log = run.log;
    // Three refusals out of four do not make the reading fail. They also take no table row, which
    // is why the name is found at index 0.
    EXPECT_EQ(run.rc, 1);
    ASSERT_EQ(g_vehicle_info_count, 1);
    EXPECT_STREQ(g_vehicle_info[0].text.data(), "E");
    EXPECT_EQ(g_vehicle_info[0].text[2], 'C') << "bytes behind the zero stay as received";
    EXPECT_NE(log.find("OBD2 WARN: Failed to request InfoType 02\n"), std::string::npos);
}

// Answers the transport hands over that still carry no text: each row is an answer as
// delivered (length byte first), the InfoType asked for, and the line that says why.
TEST_F(VehicleInfo, UnusableAnswersStoreNothing) {
    // The answer is kept as hex text, so that a row can be shorter than a frame or empty; the
    // number of bytes listed is the length given to the decoder.
    struct Row {
        uint8_t info_type;
        const char* answer;
        const char* log;
    };
    // In order: the wrong InfoType echo (05), the wrong service (41), two answers that end right
    // after the InfoType, one whose text bytes FF 00 1F 00 all count as padding, and an empty one.
    // The row "07 49 06" claims 7 bytes but has 2 behind its length, so the delivered size has to
    // decide and not the length byte.
    const Row rows[] = {
        {0x02, "06 49 05 01 41 42 43 44", "OBD2 WARN: Invalid response for InfoType 02\n"},
        {0x02, "06 41 02 01 41 42 43 44", "OBD2 WARN: Invalid response for InfoType 02\n"},
        {0x04, "02 49 04", "OBD2 WARN: No payload for InfoType 04\n"},
        {0x06, "07 49 06", "OBD2 WARN: No payload for InfoType 06\n"},
        {0x0A, "07 49 0A 01 FF 00 1F 00",
         "OBD2 WARN: Payload contains only padding for InfoType 0A\n"},
        {0x0A, "", "OBD2 WARN: Empty response for InfoType 0A\n"},
    };
    for (const Row& row : rows) {
        // For the empty row the vector has size 0 and its data pointer may be null, so the decoder
        // must look at the length before it reads a byte.
        const auto answer = hex_bytes(row.answer);
        VehicleInfoEntry entry{};
        // The log is captured per row, so a warning printed for an earlier row cannot satisfy the
        // check of a later one.
        testing::internal::CaptureStdout();
        EXPECT_EQ(decode_vehicle_info_answer(row.info_type, answer.data(), answer.size(), entry), 0)
            << row.answer;
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find(row.log), std::string::npos) << row.answer << "\n" << log;
    }
}

// An answer of another InfoType, or one whose length does not fit its frame, is not the
// answer: the request waits on and takes the right one.
TEST_F(VehicleInfo, AnswersOfOtherRequestsAreNotTaken) {
    CanPeer peer(0);
    // The second frame has 2 bytes behind a length of 7. The third fits: its length 5 covers 49 02
    // 01 41 42, and two fill bytes follow.
    peer.run({expect_frame(), send_frame(kEcu11, "06 49 05 01 41 42 43 44"),  // other InfoType
              send_frame(kEcu11, "07 49 02"),                                 // cut short
              send_frame(kEcu11, "05 49 02 01 41 42 55 55")});
    const RequestRun run = run_request(1, "02 09 02 00 00 00 00 00", kReqKindInfo);
    peer.finish();
    // The two calls count differently: the request gives 0 for a positive answer, the decoder
    // gives 1 for a stored text.
    EXPECT_EQ(run.rc, 0);
    VehicleInfoEntry entry{};
    EXPECT_EQ(decode_vehicle_info_answer(0x02, run.answer.data(), run.answer_len, entry), 1);
    EXPECT_STREQ(entry.text.data(), "ABUU") << "fill of 0x20 and above stays";
}

// Two ECUs (and a third) answering the same functional requests: the texts come from the
// ECU the session chose (0x7E8), whoever answers first; another ECU fills a pair of texts
// (VIN and ECU name, calibration ID and CVN) only when the chosen one answers neither, and
// then both members from that same ECU.
constexpr canid_t kEngine = 0x7E8;
constexpr canid_t kSecond = 0x7E9;
constexpr canid_t kThird = 0x7EA;

// Steps of one ECU's answer to the request just sent, and of the flow control it needs.
void answer_from(canid_t id, const std::vector<uint8_t>& msg, std::vector<PeerStep>& script) {
    // With zero fill the message 49 04 01 41 41 41 becomes the frame 06 49 04 01 41 41 41 00 and
    // decodes to "AAA"; a printable fill byte would be added to the text.
    const auto frames = segment_message(id, msg, 0x00);  // zero fill: no text
    // Unlike add_answer, this does not wait for the request. The caller adds that step once, so
    // several ECUs can answer the same request.
    script.push_back(send_frame(frames[0]));
    if (frames.size() > 1) {
        script.push_back(expect_frame());
        for (std::size_t i = 1; i < frames.size(); ++i) {
            script.push_back(send_frame(frames[i]));
        }
    }
}

// Four bytes, with the InfoType behind the code 0x31, so as a single frame for 0x02 it reads 04 7F
// 09 31 02 00 00 00.
std::vector<uint8_t> refused(uint8_t info_type) {
    return std::vector<uint8_t>{0x7F, 0x09, 0x31, info_type};
}

// The engine's calibration ID "AAA" and CVN 011234ABCD, each to its own request.
void calibration_from_engine(std::vector<PeerStep>& s) {
    s.push_back(expect_frame());
    // Both answers fit a single frame, so no flow control is scripted here or listed among the
    // expected frames of the cases that use this.
    answer_from(kEngine, {0x49, 0x04, 0x01, 0x41, 0x41, 0x41}, s);
    s.push_back(expect_frame());
    answer_from(kEngine, {0x49, 0x06, 0x01, 0x12, 0x34, 0xAB, 0xCD}, s);
}

// One bus scene with its outcome. Both lists are compared as vectors, so the order of the stored
// texts and of the sent frames is part of the expectation.
struct ChosenEcuCase {
    const char* name;
    std::vector<PeerStep> script;
    std::vector<std::pair<uint8_t, std::string>> expected;
    std::vector<std::string> sent;
};

std::vector<ChosenEcuCase> chosen_ecu_cases() {
    // Both VINs have 17 characters and so need three frames, which makes the flow control part of
    // the scene: its target shows which ECU the daemon chose.
    const std::string engine_vin = "MA1TEST0000000001";
    const std::string second_vin = "WVWZZZ1JZXW000002";
    std::vector<ChosenEcuCase> cases;
    {
        // The second ECU begins every answer first, long or short.
        std::vector<PeerStep> s{expect_frame(), send_frame(segment_message(
                                                    kSecond, text_message(0x02, second_vin))[0])};
        // Of the second ECU just the first frame is scripted. The daemon sends it no flow control
        // (no 7E1 in the expected list), so it has no leave to send the rest.
        answer_from(kEngine, text_message(0x02, engine_vin), s);
        s.push_back(expect_frame());
        s.push_back(send_frame(kSecond, "06 49 04 01 42 42 42 00"));
        s.push_back(send_frame(kEngine, "06 49 04 01 41 41 41 00"));
        s.push_back(expect_frame());
        // If this answer were taken, the CVN would read 0199999999 and not the engine's
        // 011234ABCD.
        s.push_back(send_frame(kSecond, "07 49 06 01 99 99 99 99"));
        s.push_back(send_frame(kEngine, "07 49 06 01 12 34 AB CD"));
        s.push_back(expect_frame());
        s.push_back(send_frame(kSecond, "07 49 0A 01 54 43 4D 00"));
        answer_from(kEngine, text_message(0x0A, "ECM-EngineControl"), s);
        cases.push_back(
            {"second ECU answers everything first",
             s,
             {{0x02, engine_vin}, {0x04, "AAA"}, {0x06, "011234ABCD"}, {0x0A, "ECM-EngineControl"}},
             {"7DF#02 09 02 00 00 00 00 00", "7E0#30 00 00 00 00 00 00 00",
              "7DF#02 09 04 00 00 00 00 00", "7DF#02 09 06 00 00 00 00 00",
              "7DF#02 09 0A 00 00 00 00 00", "7E0#30 00 00 00 00 00 00 00"}});
    }
    {
        // The chosen ECU gives its VIN but no name: the second ECU's name is not used.
        std::vector<PeerStep> s{expect_frame()};
        answer_from(kEngine, text_message(0x02, engine_vin), s);
        s.push_back(expect_frame());
        answer_from(kEngine, refused(0x04), s);
        s.push_back(expect_frame());
        answer_from(kEngine, refused(0x06), s);
        s.push_back(expect_frame());
        // The name offered here is 54 43 4D ("TCM"). It arrives before the engine's refusal, so
        // the daemon has seen it and must still leave it out.
        s.push_back(send_frame(kSecond, "07 49 0A 01 54 43 4D 00"));
        answer_from(kEngine, refused(0x0A), s);
        // Five frames and no repeated request: the VIN alone settles the pair of VIN and name for
        // the chosen ECU, and no other ECU offered a calibration text.
        cases.push_back({"chosen ECU has a VIN and no name",
                         s,
                         {{0x02, engine_vin}},
                         {"7DF#02 09 02 00 00 00 00 00", "7E0#30 00 00 00 00 00 00 00",
                          "7DF#02 09 04 00 00 00 00 00", "7DF#02 09 06 00 00 00 00 00",
                          "7DF#02 09 0A 00 00 00 00 00"}});
    }
    {
        // The chosen ECU gives neither VIN nor name: both come from the second ECU, asked
        // again; the calibration texts stay the chosen ECU's.
        std::vector<PeerStep> s{expect_frame()};
        // 57 30 4C is "W0L". In this first round the answer merely shows that the second ECU has a
        // VIN; the text is stored from the repeated request.
        s.push_back(send_frame(kSecond, "06 49 02 01 57 30 4C 00"));
        answer_from(kEngine, refused(0x02), s);
        calibration_from_engine(s);
        s.push_back(expect_frame());
        s.push_back(send_frame(kSecond, "07 49 0A 01 54 43 4D 00"));
        answer_from(kEngine, refused(0x0A), s);
        s.push_back(expect_frame());  // 09 02 again, for the second ECU
        // The engine refuses again, ahead of the second ECU. The repeated request is meant for
        // 0x7E9, so this refusal must not end it.
        answer_from(kEngine, refused(0x02), s);
        s.push_back(send_frame(kSecond, "06 49 02 01 57 30 4C 00"));
        s.push_back(expect_frame());  // 09 0A again
        s.push_back(send_frame(kSecond, "07 49 0A 01 54 43 4D 00"));
        // The pair fetched in the second round is stored behind the calibration texts, hence the
        // order 04, 06, 02, 0A.
        cases.push_back({"chosen ECU has neither VIN nor name",
                         s,
                         {{0x04, "AAA"}, {0x06, "011234ABCD"}, {0x02, "W0L"}, {0x0A, "TCM"}},
                         {"7DF#02 09 02 00 00 00 00 00", "7DF#02 09 04 00 00 00 00 00",
                          "7DF#02 09 06 00 00 00 00 00", "7DF#02 09 0A 00 00 00 00 00",
                          "7DF#02 09 02 00 00 00 00 00", "7DF#02 09 0A 00 00 00 00 00"}});
    }
    {
        // VIN from the second ECU, a name only from a third: the name is not used.
        std::vector<PeerStep> s{expect_frame()};
        s.push_back(send_frame(kSecond, "06 49 02 01 57 30 4C 00"));
        answer_from(kEngine, refused(0x02), s);
        calibration_from_engine(s);
        s.push_back(expect_frame());
        // 42 43 4D is "BCM", offered by 0x7EA, while the VIN was offered by 0x7E9.
        s.push_back(send_frame(kThird, "07 49 0A 01 42 43 4D 00"));
        answer_from(kEngine, refused(0x0A), s);
        s.push_back(expect_frame());
        s.push_back(send_frame(kSecond, "06 49 02 01 57 30 4C 00"));
        // Request 09 0A is not repeated, because the ECU that supplies the VIN did not offer a
        // name; mixing two ECUs would describe a unit that does not exist.
        cases.push_back({"VIN and name offered by different other ECUs",
                         s,
                         {{0x04, "AAA"}, {0x06, "011234ABCD"}, {0x02, "W0L"}},
                         {"7DF#02 09 02 00 00 00 00 00", "7DF#02 09 04 00 00 00 00 00",
                          "7DF#02 09 06 00 00 00 00 00", "7DF#02 09 0A 00 00 00 00 00",
                          "7DF#02 09 02 00 00 00 00 00"}});
    }
    return cases;
}

TEST_F(VehicleInfo, TextsComeFromTheChosenEcu) {
    const std::vector<ChosenEcuCase> cases = chosen_ecu_cases();
    // The session's choice is read from this list, so it has to be set before the first reading.
    // With one entry, 0x7E8 is the chosen ECU in all cases.
    g_ecu_list[0] = EcuEntry{1, kEngine};
    g_ecu_count = 1;
    for (const ChosenEcuCase& c : cases) {
        SCOPED_TRACE(c.name);
        const InfoRun run = read_vehicle_info(c.script);
        const std::string& log = run.log;
        EXPECT_EQ(run.rc, 1);
        std::vector<std::pair<uint8_t, std::string>> got;
        // The table is not cleared between cases, as SetUp runs once per test. Each expected list
        // holds just its own case, so get_vehicle_info has to start the count afresh.
        for (int i = 0; i < g_vehicle_info_count; ++i) {
            got.emplace_back(g_vehicle_info[i].info_type, g_vehicle_info[i].text.data());
        }
        EXPECT_EQ(got, c.expected) << log.substr(0, 3000);
        EXPECT_EQ(frame_texts(run.sent), c.sent);
        // A script that ran to its end shows that the daemon also sent each frame the script
        // waited for.
        EXPECT_TRUE(run.completed);
    }
    // The fixture does not touch the ECU list, so it is emptied here; otherwise later tests would
    // run with a chosen ECU.
    g_ecu_list[0] = EcuEntry{0, 0};
    g_ecu_count = 0;
}

TEST_F(VehicleInfo, VehicleInfoMessageAndProtocolText) {
    // One text is empty and the name is absent; both come out as "N/A" in the message.
    set_info({{0x02, kVin}, {0x06, "011234ABCD"}, {0x04, ""}});
    char* text = build_vehicle_info_json(1, 500000);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text,
                 "{\"TYP\":1,\"CMD\":7,\"DATA\":{\"CVN\":\"011234ABCD\",\"VID\":"
                 "\"1HGCM82633A004352\",\"CID\":\"N/A\",\"ECUNM\":\"N/A\",\"PROTO\":"
                 "\"ISO15765-4 (11-bit)\",\"BR\":500000}}");
    cJSON_free(text);
    // Called for its side effect: building the message also sets g_can_protocol from the mode, 1
    // for 11-bit, 2 for 29-bit and "UNKNOWN" for 0. The returned text belongs to the caller, so it
    // is freed even when unused.
    cJSON_free(build_vehicle_info_json(2, 250000));
    EXPECT_STREQ(g_can_protocol.data(), "ISO15765-4 (29-bit)");
    cJSON_free(build_vehicle_info_json(0, 0));
    EXPECT_STREQ(g_can_protocol.data(), "UNKNOWN");
}

// cJSON's formatted print of the file written by a reset right after start.
std::string reset_file_text() {
    std::string t =
        "{\n\t\"ECU_INFO\":\t{\n\t\t\"VID\":\t\"N/A\",\n\t\t\"CID\":\t\"N/A\",\n"
        "\t\t\"CVN\":\t\"N/A\",\n\t\t\"ECUNM\":\t\"N/A\",\n\t\t\"PROTO\":\t\"UNKNOWN\",\n"
        "\t\t\"BR\":\t0\n\t},\n\t\"LIVE_PIDS\":\t{\n";
    // In catalogue order (the catalogue's own test holds the keys and their order).
    const auto& keys = short_keys;
    // The first five keys get 1 and the others 0, the same default the availability array holds
    // after a reset. The comma is left out after the last key, since the text is compared byte for
    // byte.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        t += std::string("\t\t\"") + keys[i] + "\":\t" + (i < 5 ? "1" : "0") +
             (i + 1 < keys.size() ? ",\n" : "\n");
    }
    t += "\t}\n}";
    return t;
}

TEST_F(VehicleInfo, ResetRightAfterStartWritesTheDefaultFile) {
    TempDir dir;
    const std::string path = dir.file("ecu_info.json");
    testing::internal::CaptureStdout();
    EXPECT_EQ(reset_supported_pid_at(path.c_str()), 1);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_file(path), reset_file_text());
    EXPECT_EQ(dir.entries(), std::set<std::string>{"ecu_info.json"}) << "no temporary left";
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask removes the file type bits, so 0644 is compared with the permissions alone.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_NE(log.find("OBD2_INFO : RESETING SUPPORTED PID CONFIG FILE\n"), std::string::npos);
    EXPECT_NE(log.find("OBD2_INFO : ECU info saved to " + path + "\n"), std::string::npos);
    for (std::size_t i = 0; i < kPidAvailabilitySize; ++i) {
        EXPECT_EQ(g_pid_availability[i], i < 5 ? 1 : 0) << i;
    }
    char* list = create_supported_pid_json();
    ASSERT_NE(list, nullptr);
    std::string want = "{\"TYP\":1,\"CMD\":11,\"DATA\":[1,1,1,1,1";
    // 5 ones and 82 zeros make 87 list entries, more than the 56 members the file has under
    // LIVE_PIDS.
    for (int i = 5; i < 87; ++i) {
        want += ",0";
    }
    EXPECT_EQ(std::string(list), want + "]}");
    cJSON_free(list);
}

TEST_F(VehicleInfo, SavedFileCarriesTheVehicleAndMatchesOnTheNextReading) {
    TempDir dir;
    const std::string path = dir.file("ecu_info.json");
    write_file(path, "old content");
    // InfoType 04 appears twice; the file gets the later one, "CAL-2".
    set_info({{0x02, kVin}, {0x04, "CAL-1"}, {0x06, "011234ABCD"}, {0x0A, "ECM"}, {0x04, "CAL-2"}});
    g_can_bitrate = 500000;
    // Needed before saving: it sets the protocol text that the file stores as PROTO, which SetUp
    // left empty.
    cJSON_free(build_vehicle_info_json(1, g_can_bitrate));
    g_pid_availability.fill(0);
    // Index 4 lies inside the catalogue and index 55 is the last of its 56 entries, so a shift by
    // one or a short loop in the writer shows up.
    g_pid_availability[4] = 1;
    g_pid_availability[55] = 1;
    EXPECT_EQ(save_ecu_info_json_at(path.c_str()), 1);

    cJSON* root = cJSON_Parse(read_file(path).c_str());
    ASSERT_NE(root, nullptr);
    const cJSON* info = cJSON_GetObjectItem(root, "ECU_INFO");
    char* info_text = cJSON_PrintUnformatted(info);
    EXPECT_STREQ(info_text,
                 "{\"VID\":\"1HGCM82633A004352\",\"CID\":\"CAL-2\",\"CVN\":\"011234ABCD\","
                 "\"ECUNM\":\"ECM\",\"PROTO\":\"ISO15765-4 (11-bit)\",\"BR\":500000}");
    // The printed text is an allocation of its own, while info and live point into root and are
    // released with it.
    cJSON_free(info_text);
    const cJSON* live = cJSON_GetObjectItem(root, "LIVE_PIDS");
    ASSERT_EQ(cJSON_GetArraySize(live), 56);
    int i = 0;
    const cJSON* member = nullptr;
    cJSON_ArrayForEach(member, live) {
        EXPECT_STREQ(member->string, short_keys[static_cast<std::size_t>(i)]);
        EXPECT_EQ(member->valueint, (i == 4 || i == 55) ? 1 : 0) << member->string;
        ++i;
    }
    cJSON_Delete(root);

    // The same vehicle read again: all three fields match and the file stays as it is.
    const std::string before = read_file(path);
    testing::internal::CaptureStdout();
    EXPECT_EQ(compare_vehicle_info_with_saved_at(path.c_str()), 1);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_file(path), before);
    EXPECT_NE(log.find("  VID : saved='1HGCM82633A004352'  new='1HGCM82633A004352'\n"),
              std::string::npos);
    EXPECT_NE(log.find("OBD2_INFO : ECU info matches saved file. Skipping PID scan and JSON "
                       "update.\n"),
              std::string::npos);
}

TEST_F(VehicleInfo, UnwritableTargetKeepsPreviousContentAndLeavesNoTemporary) {
    TempDir dir;
    // A directory in the file's place: the rename over it fails, and the result says so.
    const std::string path = dir.file("ecu_info.json");
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    testing::internal::CaptureStdout();
    // The failing save may write to stderr as well; capturing it keeps the test output readable,
    // and its text is not checked.
    testing::internal::CaptureStderr();
    EXPECT_EQ(save_ecu_info_json_at(path.c_str()), 0);
    const std::string log = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("OBD2_ERROR : Failed to open file: " + path + "\n"), std::string::npos);
    EXPECT_EQ(dir.entries(), std::set<std::string>{"ecu_info.json"});

    // A directory that does not exist.
    const std::string missing = dir.file("none/ecu_info.json");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(save_ecu_info_json_at(missing.c_str()), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "OBD2_ERROR : Failed to open file: " + missing + "\n"),
              std::string::npos);
    testing::internal::GetCapturedStderr();
}

// One saved file against one vehicle. Result 1 means the PID scan can be skipped, 0 means a full
// scan; log is a part of the output that must appear.
struct CompareCase {
    const char* what;
    const char* file;  // nullptr: no file
    std::vector<std::pair<uint8_t, std::string>> vehicle;
    int result;
    const char* log;
};

// ECUNM, PROTO and BR hold values no test vehicle has, and the "same vehicle" case still matches:
// the comparison goes by VID, CID and CVN.
const char* kSaved =
    "{\"ECU_INFO\":{\"VID\":\"1HGCM82633A004352\",\"CID\":\"CAL-1\",\"CVN\":\"011234ABCD\","
    "\"ECUNM\":\"X\",\"PROTO\":\"P\",\"BR\":1},\"LIVE_PIDS\":{}}";

// The rows lean towards a full scan: a missing, empty or broken file, one changed CVN digit (D to
// E), a saved "N/A", and a VID that is a number all give 0. So does the last row, where saved and
// new fields are equal but empty, because two empty readings do not prove the same vehicle.
const std::vector<CompareCase> kCompareCases{
    {"no file", nullptr, {}, 0, "OBD2_INFO : No existing ecu_info.json found. Forcing full scan."},
    {"not JSON",
     "{\"ECU_INFO\": ",
     {},
     0,
     "OBD2_ERROR : Failed to parse ecu_info.json. Forcing full scan."},
    {"empty file", "", {}, 0, "OBD2_ERROR : Failed to parse ecu_info.json. Forcing full scan."},
    {"no ECU_INFO",
     "{\"LIVE_PIDS\":{}}",
     {},
     0,
     "OBD2_ERROR : ECU_INFO key missing in ecu_info.json. Forcing full scan."},
    {"same vehicle",
     kSaved,
     {{0x02, kVin}, {0x04, "CAL-1"}, {0x06, "011234ABCD"}},
     1,
     "OBD2_INFO : ECU info matches saved file."},
    {"other CVN",
     kSaved,
     {{0x02, kVin}, {0x04, "CAL-1"}, {0x06, "011234ABCE"}},
     0,
     "OBD2_INFO : ECU info mismatch or new vehicle. Proceeding with full scan."},
    {"N/A never matches, even an empty new VID",
     "{\"ECU_INFO\":{\"VID\":\"N/A\",\"CID\":\"CAL-1\",\"CVN\":\"011234ABCD\"}}",
     {{0x04, "CAL-1"}, {0x06, "011234ABCD"}},
     0,
     "  VID : saved='N/A'  new=''\n"},
    {"VID not a string counts as empty",
     "{\"ECU_INFO\":{\"VID\":5,\"CID\":\"CAL-1\",\"CVN\":\"011234ABCD\"}}",
     {{0x02, kVin}, {0x04, "CAL-1"}, {0x06, "011234ABCD"}},
     0,
     "  VID : saved=''  new='1HGCM"},
    {"nothing read, empty saved fields",
     "{\"ECU_INFO\":{\"VID\":\"\",\"CID\":\"\",\"CVN\":\"\"}}",
     {},
     0,
     "mismatch or new vehicle"},
};

TEST_F(VehicleInfo, ComparisonWithTheSavedFile) {
    for (const CompareCase& c : kCompareCases) {
        // A new directory per case makes sure "no file" finds none left by another row.
        TempDir dir;
        const std::string path = dir.file("ecu_info.json");
        if (c.file != nullptr) {
            write_file(path, c.file);
        }
        set_info(c.vehicle);
        testing::internal::CaptureStdout();
        EXPECT_EQ(compare_vehicle_info_with_saved_at(path.c_str()), c.result) << c.what;
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find(c.log), std::string::npos) << c.what << "\n" << log;
    }
}

// Takes over the reset of the globals from VehicleInfo and gives the scan tests a suite name of
// their own.
class SupportedPidScan : public VehicleInfo {};

// Answers every service 0x01 request, except the PIDs listed, which get a negative answer.
Responder answer_pids_except(std::vector<uint8_t> refused) {
    // The list is captured by copy, because the returned responder is called long after the
    // parameter is gone.
    return [refused](const can_frame& req) {
        // Byte 0 of a request is its length, byte 1 the service and byte 2 the PID. The answer
        // must echo this PID, or the transport would skip it as the answer to another request.
        const uint8_t pid = req.data[2];
        if (std::find(refused.begin(), refused.end(), pid) != refused.end()) {
            return std::vector<can_frame>{make_frame(kEcu11, hex_bytes("03 7F 01 12 00 00 00 00"))};
        }
        return std::vector<can_frame>{
            make_frame(kEcu11, std::vector<uint8_t>{0x04, 0x41, pid, 0x12, 0x34, 0, 0, 0})};
    };
}

// The message reports that the scan ended, not what it found: it is the same for a silent ECU as
// for one that answers.
const char* kGotPid = "{\"TYP\":1,\"CMD\":0,\"ERROR\":0,\"DATA\":{\"msg\":\"GOTPID\"}}";

TEST_F(SupportedPidScan, EcuAnsweringAllButEngineSpeed) {
    CanPeer peer(0);
    peer.respond(answer_pids_except({0x0C}));
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_supported_pid_list(1), 1);
    const std::string log = testing::internal::GetCapturedStdout();
    peer.finish();
    for (std::size_t i = 0; i < kPidAvailabilitySize; ++i) {
        // Index 4 is PID 0x0C, the refused one. Entries from kPidCount up to the array's end have
        // no catalogue PID and must stay 0.
        EXPECT_EQ(g_pid_availability[i], (i < kPidCount && i != 4) ? 1 : 0) << i;
    }
    // Probes in catalogue order.
    const auto sent = peer.sent_by_daemon();
    // One request per catalogue entry and no retry for the refused PID; the size is asserted
    // first, as the loop indexes sent.
    ASSERT_EQ(sent.size(), kPidCount);
    for (std::size_t i = 0; i < kPidCount; ++i) {
        EXPECT_EQ(sent[i].data[1], 0x01);
        EXPECT_EQ(sent[i].data[2], pids[i].pid) << i;
    }
    const auto published = captured_publishes();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].topic_index, kTopicResp);
    EXPECT_EQ(published[0].text, kGotPid);
    EXPECT_NE(log.find("PID 0x0C → NOT AVAILABLE \n"), std::string::npos);
    EXPECT_NE(log.find("PID 0x05 → AVAILABLE \n"), std::string::npos);
    EXPECT_NE(log.find("\nPID Availability:\n[1,1,1,1,0,1,"), std::string::npos);
    // The printed list ends in zeros because it includes the entries behind the catalogue.
    EXPECT_NE(log.find(",0,0]\n====================\nreturning l_status : 1\n"
                       "===================\n"),
              std::string::npos);
}

TEST_F(SupportedPidScan, SilentEcuGivesZerosAndStillGotPid) {
    CanPeer peer(0);
    peer.respond([](const can_frame&) { return std::vector<can_frame>{}; });
    const long long ms = elapsed_ms([] { EXPECT_EQ(get_supported_pid_list(1), 1); });
    peer.finish();
    for (std::size_t i = 0; i < kPidAvailabilitySize; ++i) {
        EXPECT_EQ(g_pid_availability[i], 0) << i;
    }
    EXPECT_EQ(peer.sent_by_daemon().size(), kPidCount);
    // 56 probes that each wait 100 ms give 5600 ms as the least time. The upper bound leaves 1900
    // ms for a slow machine and would catch a longer wait per probe.
    EXPECT_GE(ms, 5600);
    EXPECT_LT(ms, 7500);
    const auto published = captured_publishes();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].text, kGotPid);
}

TEST_F(SupportedPidScan, FailingPublishGivesZeroWithCompleteList) {
    set_publish_fails(true);
    // Link 1 goes with mode 2, the 29-bit bus, so the scan is also covered with extended
    // identifiers.
    CanPeer peer(1);
    peer.respond([](const can_frame& req) {
        return std::vector<can_frame>{
            make_frame(kEcu29, std::vector<uint8_t>{0x03, 0x41, req.data[2], 0x01})};
    });
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_supported_pid_list(2), 0);
    const std::string log = testing::internal::GetCapturedStdout();
    peer.finish();
    for (std::size_t i = 0; i < kPidCount; ++i) {
        // The list is complete although the call gives 0: the failed publish changes the result
        // but does not undo the scan.
        EXPECT_EQ(g_pid_availability[i], 1) << i;
    }
    EXPECT_NE(log.find("OBD2_ERROR : Error while publishing PID STATUS packet\n"),
              std::string::npos);
    EXPECT_TRUE(captured_publishes().empty());
}

}  // namespace
