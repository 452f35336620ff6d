// DTC reading: decoding of answers, the stored/pending filter and the whole reply.

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "app/base/globals.h"
#include "app/link/transport.h"
#include "app/services/dtc_service.h"
#include "test_engine_peer.h"

namespace {

struct DecodeCase {
    const char* what;
    const char* answer;
    const char* array;
};

const std::vector<DecodeCase> kDecodeCases{
    {"two codes", "06 43 02 01 43 C1 00", "[\"P0143\", \"U0100\"]"},
    {"zero pair with padding", "04 43 01 00 00 55 55 55", "[]"},
    {"chassis, body and P3 skipped", "0A 43 04 41 23 81 23 30 01 02 20 55", "[\"P0220\"]"},
    {"U3xxx kept (only P3 skipped)", "04 43 01 F0 01 55 55 55", "[\"U3001\"]"},
    {"duplicate written once", "08 43 03 01 43 01 43 04 20", "[\"P0143\", \"P0420\"]"},
    {"count 3 with two pairs inside", "05 43 03 01 43 04 20", "[\"P0143\", \"P0420\"]"},
    {"pair cut by the answer's end", "05 43 02 01 43 04", "[\"P0143\"]"},
    {"pending service byte", "04 47 01 03 01 55 55 55", "[\"P0301\"]"},
    {"permanent service byte", "04 4A 01 03 01 55 55 55", "[\"P0301\"]"},
    {"count 0", "02 43 00 01 43 55 55 55", "[]"},
    {"wrong service byte", "04 44 01 01 43 55 55 55", "[]"},
    {"length 3", "02 43 01", "[]"},
};

std::vector<uint8_t> answer_with_codes(uint8_t service, const std::vector<uint16_t>& codes) {
    std::vector<uint8_t> a{0, service, static_cast<uint8_t>(codes.size())};
    for (uint16_t c : codes) {
        a.push_back(static_cast<uint8_t>(c >> 8));
        a.push_back(static_cast<uint8_t>(c & 0xFF));
    }
    a[0] = static_cast<uint8_t>((a.size() - 1) & 0xFF);
    return a;
}

TEST(DtcDecode, AnswersToArrays) {
    for (const DecodeCase& c : kDecodeCases) {
        const auto bytes = hex_bytes(c.answer);
        EXPECT_STREQ(decode_dtc_array(bytes.data(), bytes.size()), c.array) << c.what;
    }
    EXPECT_STREQ(decode_dtc_array(nullptr, 8), "[]");
}

// Decoding for a kind takes only that kind's answers: stored codes never become pending.
TEST(DtcDecode, AnswerOfAnotherKindDecodesToNothing) {
    const auto stored = hex_bytes("06 43 02 01 23 04 20");
    EXPECT_STREQ(decode_dtc_array(stored.data(), stored.size(), 0x47), "[]");
    EXPECT_STREQ(decode_dtc_array(stored.data(), stored.size(), 0x4A), "[]");
    EXPECT_STREQ(decode_dtc_array(stored.data(), stored.size(), 0x43), "[\"P0123\", \"P0420\"]");
}

TEST(DtcDecode, OnlyTheFirstTwentyDistinctCodesAreRemembered) {
    std::vector<uint16_t> codes;
    for (uint16_t i = 1; i <= 21; ++i) {
        codes.push_back(0x0100 + i);
    }
    codes.push_back(0x0101);  // repeat of the 1st: remembered, dropped
    codes.push_back(0x0115);  // repeat of the 21st: no longer remembered, written again
    const auto answer = answer_with_codes(0x43, codes);
    cJSON* array = cJSON_Parse(decode_dtc_array(answer.data(), answer.size()));
    ASSERT_TRUE(cJSON_IsArray(array));
    EXPECT_EQ(cJSON_GetArraySize(array), 22);
    EXPECT_STREQ(cJSON_GetArrayItem(array, 20)->valuestring, "P0115");
    EXPECT_STREQ(cJSON_GetArrayItem(array, 21)->valuestring, "P0115");
    cJSON_Delete(array);
}

TEST(DtcDecode, LongestAnswerIsBoundedAndStillAnArray) {
    // 255 announced codes is the most byte 2 can say; 2046 pairs fit a 4095-byte message,
    // but only the announced 255 are walked, and they fit the array buffer.
    std::vector<uint16_t> codes;
    for (uint16_t i = 0; i < 255; ++i) {
        codes.push_back(static_cast<uint16_t>(0x0100 + i));
    }
    auto answer = answer_with_codes(0x43, codes);
    answer.resize(4096, 0x55);
    testing::internal::CaptureStdout();
    const char* text = decode_dtc_array(answer.data(), answer.size());
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_LT(std::strlen(text), 3072u);
    cJSON* array = cJSON_Parse(text);
    ASSERT_TRUE(cJSON_IsArray(array));
    const int kept = cJSON_GetArraySize(array);
    cJSON_Delete(array);
    EXPECT_EQ(kept, 255) << "255 codes of 9 characters fit the array buffer";
    EXPECT_EQ(log, "");
}

cJSON* string_array(const std::vector<const char*>& items) {
    cJSON* a = cJSON_CreateArray();
    for (const char* s : items) {
        cJSON_AddItemToArray(a, s != nullptr ? cJSON_CreateString(s) : cJSON_CreateNumber(5));
    }
    return a;
}

std::string printed(const cJSON* item) {
    char* text = cJSON_PrintUnformatted(item);
    std::string out = text;
    cJSON_free(text);
    return out;
}

TEST(DtcFilter, StoredKeepsOnlyCodesAlsoPending) {
    cJSON* stored = string_array({"P0301", nullptr, "P0420", "P0171"});
    cJSON* pending = string_array({"P0171", "P0420", nullptr});
    testing::internal::CaptureStdout();
    keep_only_pending_in_stored(stored, pending);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed(stored), "[\"P0420\",\"P0171\"]");
    EXPECT_EQ(printed(pending), "[\"P0171\",\"P0420\",5]");
    EXPECT_EQ(log, "Removing STORED DTC P0301 (not present in PENDING)\n");
    keep_only_pending_in_stored(stored, nullptr);
    keep_only_pending_in_stored(nullptr, pending);
    EXPECT_EQ(printed(stored), "[\"P0420\",\"P0171\"]");
    cJSON_Delete(stored);
    cJSON_Delete(pending);
}

void configure_dtc(const std::vector<std::string>& kinds) {
    g_dtc_count = static_cast<int>(kinds.size());
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        std::snprintf(g_dtc_names[i].data(), g_dtc_names[i].size(), "%s", kinds[i].c_str());
    }
}

class DtcCommand : public ::testing::Test {
protected:
    void SetUp() override {
        g_ecu_list[0].mode = 1;
        g_ecu_count = 1;
        g_can_padding = 0xCC;
        final_json.fill('\0');
    }
    void TearDown() override {
        g_ecu_count = 0;
        g_dtc_count = 0;
        g_can_padding = 0;
    }
};

TEST_F(DtcCommand, ThreeKindsWithPendingFilter) {
    configure_dtc({"STRDTC", "PNDDTC", "PRMDTC"});
    CanPeer peer(0);
    peer.run({expect_frame(), send_frame(kEcu11, "06 43 02 03 01 04 20 55"), expect_frame(),
              send_frame(kEcu11, "04 47 01 04 20 55 55 55"), expect_frame(),
              send_frame(kEcu11, "04 4A 01 C1 00 55 55 55")});
    testing::internal::CaptureStdout();
    char* reply = handle_dtc_command();
    const std::string log = testing::internal::GetCapturedStdout();
    peer.finish();
    ASSERT_EQ(reply, final_json.data());
    EXPECT_STREQ(reply,
                 "{\"TYP\":1,\"CMD\":1,\"DATA\":{\"STRDTC\":[\"P0420\"],\"PNDDTC\":[\"P0420\"],"
                 "\"PRMDTC\":[\"U0100\"]}}");
    EXPECT_NE(log.find("Removing STORED DTC P0301 (not present in PENDING)\n"), std::string::npos);
    EXPECT_NE(log.find("stored dtc response : 6\nstored dtc response : 67\n"), std::string::npos);
    EXPECT_NE(log.find("pending dtc response : 71\n"), std::string::npos);
    EXPECT_NE(log.find("permanent dtc response : 74\n"), std::string::npos);
    EXPECT_NE(log.find(std::string("final json: ") + reply + "\n"), std::string::npos);
    EXPECT_EQ(
        frame_texts(peer.sent_by_daemon()),
        (std::vector<std::string>{"7DF#01 03 CC CC CC CC CC CC", "7DF#01 07 CC CC CC CC CC CC",
                                  "7DF#01 0A CC CC CC CC CC CC"}));
}

TEST_F(DtcCommand, PendingNotConfiguredLeavesStoredEmpty) {
    configure_dtc({"PRMDTC", "STRDTC", "OTHER"});
    CanPeer peer(0);
    peer.run({expect_frame(), send_frame(kEcu11, "04 43 01 03 01 55 55 55"), expect_frame(),
              send_frame(kEcu11, "04 4A 01 03 01 55 55 55")});
    testing::internal::CaptureStdout();
    char* reply = handle_dtc_command();
    testing::internal::GetCapturedStdout();
    peer.finish();
    ASSERT_NE(reply, nullptr);
    EXPECT_STREQ(reply,
                 "{\"TYP\":1,\"CMD\":1,\"DATA\":{\"STRDTC\":[],\"PNDDTC\":[],"
                 "\"PRMDTC\":[\"P0301\"]}}");
    // Requested in the fixed order stored, pending, permanent, whatever the file order.
    EXPECT_EQ(
        frame_texts(peer.sent_by_daemon()),
        (std::vector<std::string>{"7DF#01 03 CC CC CC CC CC CC", "7DF#01 0A CC CC CC CC CC CC"}));
}

TEST_F(DtcCommand, NoKindConfiguredSendsNothingAndStillReplies) {
    configure_dtc({});
    CanPeer peer(0);
    char* reply = handle_dtc_command();
    peer.finish();
    ASSERT_NE(reply, nullptr);
    EXPECT_STREQ(reply,
                 "{\"TYP\":1,\"CMD\":1,\"DATA\":{\"STRDTC\":[],\"PNDDTC\":[],\"PRMDTC\":[]}}");
    EXPECT_TRUE(peer.sent_by_daemon().empty());
}

// A negative answer is no list of codes: the kind is named as failed. A short positive
// answer is an answer and adds nothing.
TEST_F(DtcCommand, NegativeAnswerFailsTheKindShortAnswerAddsNothing) {
    configure_dtc({"STRDTC", "PNDDTC"});
    CanPeer peer(0);
    peer.run({expect_frame(), send_frame(kEcu11, "03 7F 03 11 55 55 55 55"), expect_frame(),
              send_frame(kEcu11, "02 47 01")});
    bool unanswered = true;
    char* reply = handle_dtc_command(&unanswered);
    peer.finish();
    ASSERT_NE(reply, nullptr);
    EXPECT_FALSE(unanswered);
    EXPECT_STREQ(reply,
                 "{\"TYP\":1,\"CMD\":1,\"DATA\":{\"STRDTC\":[],\"PNDDTC\":[],\"PRMDTC\":[],"
                 "\"FAILED\":[\"STRDTC\"]}}");
}

struct ReadCase {
    const char* name;
    std::vector<std::string> kinds;
    // Per configured kind, in the order stored, pending, permanent: nullptr for silence,
    // '|' between the frames of one answer; a first frame is followed by the flow control.
    std::vector<const char*> answers;
    const char* reply;  // nullptr: no reply, the read went unanswered
    const char* log_line;
};

void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

// Silent requests wait the transport's full 10 s, so each silent case has one.
const std::vector<ReadCase> kReadCases{
    {"AllKindsAnsweredWithoutCodes",
     {"STRDTC", "PNDDTC", "PRMDTC"},
     {"02 43 00 55 55 55 55 55", "02 47 00 55 55 55 55 55", "02 4A 00 55 55 55 55 55"},
     R"({"TYP":1,"CMD":1,"DATA":{"STRDTC":[],"PNDDTC":[],"PRMDTC":[]}})",
     "final json: "},
    {"OnlyKindSilent",
     {"PRMDTC"},
     {nullptr},
     nullptr,
     "OBD2_ERROR : No answer to any DTC request.\n"},
    {"StoredSilentOthersAnswered",
     {"STRDTC", "PNDDTC", "PRMDTC"},
     {nullptr, "02 47 00 55 55 55 55 55", "04 4A 01 03 01 55 55 55"},
     R"({"TYP":1,"CMD":1,"DATA":{"STRDTC":[],"PNDDTC":[],"PRMDTC":["P0301"],"FAILED":["STRDTC"]}})",
     "OBD2_ERROR : STRDTC could not be read (no answer)\n"},
    {"StoredSequenceBrokenPermanentRefused",
     {"STRDTC", "PNDDTC", "PRMDTC"},
     {"10 08 43 03 03 01 04 20|23 01 71 55 55 55 55 55", "04 47 01 03 01 55 55 55",
      "03 7F 0A 31 55 55 55 55"},
     R"({"TYP":1,"CMD":1,"DATA":{"STRDTC":[],"PNDDTC":["P0301"],"PRMDTC":[],)"
     R"("FAILED":["STRDTC","PRMDTC"]}})",
     "OBD2_ERROR : STRDTC could not be read (answer broken off)\n"},
    {"PendingRefusedLeavesStoredUnfiltered",
     {"STRDTC", "PNDDTC"},
     {"06 43 02 03 01 04 20 55", "03 7F 07 22 55 55 55 55"},
     R"({"TYP":1,"CMD":1,"DATA":{"STRDTC":["P0301","P0420"],"PNDDTC":[],"PRMDTC":[],)"
     R"("FAILED":["PNDDTC"]}})",
     "OBD2 WARN: pending codes unknown, stored codes sent unfiltered\n"},
    {"EveryKindRefusedIsStillAnAnswer",
     {"STRDTC", "PNDDTC", "PRMDTC"},
     {"03 7F 03 11 55 55 55 55", "03 7F 07 11 55 55 55 55", "03 7F 0A 11 55 55 55 55"},
     R"({"TYP":1,"CMD":1,"DATA":{"STRDTC":[],"PNDDTC":[],"PRMDTC":[],)"
     R"("FAILED":["STRDTC","PNDDTC","PRMDTC"]}})",
     "OBD2_ERROR : PRMDTC could not be read (negative answer)\n"},
};

class DtcRead : public DtcCommand, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(DtcRead, ReplyNamesWhatCouldNotBeRead) {
    const ReadCase& c = GetParam();
    configure_dtc(c.kinds);
    std::vector<PeerStep> script;
    for (const char* answer : c.answers) {
        script.push_back(expect_frame());
        if (answer == nullptr) {
            continue;
        }
        const std::string frames = answer;
        for (std::size_t start = 0, bar = 0; start <= frames.size(); start = bar + 1) {
            bar = frames.find('|', start);
            if (bar == std::string::npos) {
                bar = frames.size();
            }
            const std::string frame = frames.substr(start, bar - start);
            script.push_back(send_frame(kEcu11, frame));
            if (frame.rfind("10 ", 0) == 0) {
                script.push_back(expect_frame());  // the flow control
            }
        }
    }
    CanPeer peer(0);
    peer.run(script);
    bool unanswered = false;
    testing::internal::CaptureStdout();
    char* reply = handle_dtc_command(&unanswered);
    const std::string log = testing::internal::GetCapturedStdout();
    peer.finish();
    // Every request and flow control went out, and nothing else.
    EXPECT_TRUE(peer.script_completed());
    const auto expected_sent = std::count_if(
        script.begin(), script.end(), [](const PeerStep& s) { return s.kind == PeerStep::kRecv; });
    EXPECT_EQ(peer.sent_by_daemon().size(), static_cast<std::size_t>(expected_sent));
    if (c.reply == nullptr) {
        EXPECT_EQ(reply, nullptr);
        EXPECT_TRUE(unanswered);
    } else {
        ASSERT_NE(reply, nullptr);
        EXPECT_FALSE(unanswered);
        EXPECT_STREQ(reply, c.reply);
    }
    EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Cases, DtcRead, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DtcCommand, MultiFrameAnswersIn29BitMode) {
    g_ecu_list[0].mode = 2;
    configure_dtc({"PNDDTC"});
    CanPeer peer(1);
    const auto msg = answer_with_codes(0x47, {0x0301, 0x0302, 0x0303, 0x0304, 0x0305});
    const auto frames = segment_message(kEcu29, std::vector<uint8_t>(msg.begin() + 1, msg.end()));
    ASSERT_EQ(frames.size(), 2u);
    peer.run({expect_frame(), send_frame(frames[0]), expect_frame(), send_frame(frames[1])});
    char* reply = handle_dtc_command();
    peer.finish();
    ASSERT_NE(reply, nullptr);
    EXPECT_STREQ(reply,
                 "{\"TYP\":1,\"CMD\":1,\"DATA\":{\"STRDTC\":[],\"PNDDTC\":[\"P0301\",\"P0302\","
                 "\"P0303\",\"P0304\",\"P0305\"],\"PRMDTC\":[]}}");
    EXPECT_EQ(frame_text(peer.sent_by_daemon()[0]), "98DB33F1#01 07 CC CC CC CC CC CC");
}

// Engine and transmission both answer every functional request, the transmission later.
// The first answer decides; the transmission's late answers are never taken for the next
// request, so every read gives the engine's codes under their own kinds.
TEST_F(DtcCommand, TwoEcusRepeatedReadsGiveTheSameReply) {
    configure_dtc({"STRDTC", "PNDDTC", "PRMDTC"});
    CanPeer peer(0);
    peer.respond([](const can_frame& req) {
        switch (req.data[1]) {
            case 0x03:
                return std::vector<can_frame>{make_frame(0x7E8, "04 43 01 03 01 CC CC CC"),
                                              make_frame(0x7E9, "04 43 01 07 00 CC CC CC")};
            case 0x07:
                return std::vector<can_frame>{make_frame(0x7E8, "04 47 01 03 01 CC CC CC"),
                                              make_frame(0x7E9, "02 47 00 CC CC CC CC CC")};
            default:
                return std::vector<can_frame>{make_frame(0x7E8, "02 4A 00 CC CC CC CC CC"),
                                              make_frame(0x7E9, "04 4A 01 07 00 CC CC CC")};
        }
    });
    for (int read = 0; read < 3; ++read) {
        testing::internal::CaptureStdout();
        char* reply = handle_dtc_command();
        testing::internal::GetCapturedStdout();
        ASSERT_NE(reply, nullptr);
        EXPECT_STREQ(reply,
                     "{\"TYP\":1,\"CMD\":1,\"DATA\":{\"STRDTC\":[\"P0301\"],\"PNDDTC\":[\"P0301\"],"
                     "\"PRMDTC\":[]}}")
            << "read " << read;
    }
    peer.finish();
}

TEST_F(DtcCommand, ReplyTooLongDropsWholeCodesAtTheEndAndStillParses) {
    configure_dtc({"STRDTC", "PNDDTC", "PRMDTC"});
    // 150 codes of each kind: the three arrays together print far beyond 3071 characters.
    std::vector<uint16_t> shared;
    std::vector<uint16_t> permanent;
    for (uint16_t i = 0; i < 150; ++i) {
        shared.push_back(static_cast<uint16_t>(0x0100 + i));
        permanent.push_back(static_cast<uint16_t>(0x0400 + i));
    }
    CanPeer peer(0);
    peer.respond([&](const can_frame& req) {
        const uint8_t sid = req.data[1];
        const auto& codes = sid == 0x0A ? permanent : shared;
        const auto msg = answer_with_codes(static_cast<uint8_t>(sid + 0x40), codes);
        return segment_message(kEcu11, std::vector<uint8_t>(msg.begin() + 1, msg.end()));
    });
    testing::internal::CaptureStdout();
    char* reply = handle_dtc_command();
    const std::string log = testing::internal::GetCapturedStdout();
    peer.finish();
    ASSERT_NE(reply, nullptr);
    const std::size_t len = std::strlen(reply);
    EXPECT_LE(len, 3071u);
    cJSON* root = cJSON_Parse(reply);
    ASSERT_NE(root, nullptr) << "the reply must always parse";
    const cJSON* data = cJSON_GetObjectItem(root, "DATA");
    const int stored = cJSON_GetArraySize(cJSON_GetObjectItem(data, "STRDTC"));
    const int pending = cJSON_GetArraySize(cJSON_GetObjectItem(data, "PNDDTC"));
    const int perm = cJSON_GetArraySize(cJSON_GetObjectItem(data, "PRMDTC"));
    cJSON_Delete(root);
    EXPECT_EQ(stored, 150);
    EXPECT_EQ(pending, 150);
    EXPECT_LT(perm, 150) << "codes are dropped from the end of the reply";
    // Only what had to go was dropped: one more code would not have fitted.
    EXPECT_GT(len + 9, 3071u);
    char line[80];
    std::snprintf(line, sizeof(line), "OBD2 WARN: DTC reply too long, %d codes dropped\n",
                  150 - perm);
    EXPECT_NE(log.find(line), std::string::npos);
}

}  // namespace
