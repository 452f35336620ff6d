// Decoding of incoming payloads into the bridge's two signals.
#include <gtest/gtest.h>

#include <dirent.h>

#include <thread>
#include <vector>

#include "ui/base/log.h"
#include "ui/net/mqtt.h"

namespace {

// What the bridge and the log produced, kept in one struct so that got = {} clears all three lists
// at once. Table tests do that before each case, so their counts of 1 refer to a single payload.
struct Received {
    std::vector<MqttMessage> app;
    std::vector<ojson> ota;
    std::vector<std::string> log;
};

// SetUp routes both bridge signals and the log into got. A test then calls dispatch_incoming and
// reads got straight away, with no event loop.
class Decode : public ::testing::Test {
protected:
    void SetUp() override {
        // A direct connection runs the lambda inside the emit, so the message is already in got
        // when dispatch_incoming returns. A queued one would wait for an event loop that these
        // tests never run.
        QObject::connect(
            &bridge, &MQTTBridge::message_received, &bridge,
            [this](const MqttMessage& m) { got.app.push_back(m); }, Qt::DirectConnection);
        QObject::connect(
            &bridge, &MQTTBridge::ota_received, &bridge,
            [this](const ojson& m) { got.ota.push_back(m); }, Qt::DirectConnection);
        set_log_sink([this](const std::string& l) { got.log.push_back(l); });
    }
    // The sink holds a pointer to this fixture, so it has to be cleared before the fixture is
    // destroyed. A later log line would otherwise write into a dead object.
    void TearDown() override { set_log_sink({}); }
    MQTTBridge bridge;
    Received got;
};

TEST_F(Decode, AppTopicJsonTextBytes) {
    struct Case {
        const char* what;
        // A std::string rather than a char pointer, so that a payload can hold any bytes with an
        // explicit length.
        std::string payload;
        MqttMessage::Kind kind;
        const char* log_prefix;
    };
    const Case cases[] = {
        {"status object", R"({"TYP":1,"CMD":0,"ERROR":0,"DATA":{"msg":"ECU"}})",
         MqttMessage::Kind::Json, "[MQTT] ECU message received: "},
        {"JSON array", "[1, 2]", MqttMessage::Kind::Json, "[MQTT] ECU message received: "},
        {"plain words", "hello there", MqttMessage::Kind::Text, "[MQTT] Non-JSON ECU message: "},
        {"bytes FF FE", std::string("\xFF\xFE", 2), MqttMessage::Kind::Bytes,
         "[MQTT] Binary ECU message received"},
    };
    for (const auto& c : cases) {
        got = {};
        dispatch_incoming(bridge, kTopicAppToUi, c.payload);
        // An ASSERT, because the lines below index app[0]. It also ends the test, so the remaining
        // cases are not run after a failure here.
        ASSERT_EQ(got.app.size(), 1u) << c.what;
        EXPECT_EQ(got.app[0].kind, c.kind) << c.what;
        // Json messages are compared as parsed values. Text and Bytes must carry the payload in
        // data unchanged, so FF FE has to arrive as exactly those two bytes.
        if (c.kind == MqttMessage::Kind::Json) {
            EXPECT_EQ(got.app[0].json, ojson::parse(c.payload)) << c.what;
        } else {
            EXPECT_EQ(got.app[0].data, c.payload) << c.what;
        }
        ASSERT_EQ(got.log.size(), 1u) << c.what;
        // With a start position of 0, rfind can match only at the beginning, so a result of 0
        // means "starts with". The rest of the line is left open because it may quote the payload.
        EXPECT_EQ(got.log[0].rfind(c.log_prefix, 0), 0u) << c.what << ": " << got.log[0];
        EXPECT_TRUE(got.ota.empty());
    }
    // The parsed object keeps the daemon's member order.
    EXPECT_EQ(ojson::parse(R"({"TYP":1,"CMD":0})").begin().key(), "TYP");
}

// got is not cleared between the calls here, so the counts add up: three payloads on the OTA topic
// give three log lines but only one signal.
TEST_F(Decode, OtaTopicEmitsOnlyJson) {
    dispatch_incoming(bridge, kTopicFotaToUi, R"({"status": "ok"})");
    ASSERT_EQ(got.ota.size(), 1u);
    EXPECT_EQ(got.ota[0]["status"], "ok");
    dispatch_incoming(bridge, kTopicFotaToUi, "not json");
    dispatch_incoming(bridge, kTopicFotaToUi, std::string("\xFF\xFE", 2));
    EXPECT_EQ(got.ota.size(), 1u);
    EXPECT_TRUE(got.app.empty());
    // Guards the reads of log[1] and log[2]; log[0] belongs to the accepted JSON.
    ASSERT_EQ(got.log.size(), 3u);
    EXPECT_EQ(got.log[1], "[MQTT] Non-JSON OTA message: not json");
    EXPECT_EQ(got.log[2], "[MQTT] Binary OTA message received");
    // The payload is valid JSON, so only the topic can be the reason that nothing is emitted. The
    // remaining 1 is the first OTA message.
    dispatch_incoming(bridge, "some/other/topic", "{}");
    EXPECT_EQ(got.ota.size() + got.app.size(), 1u);
}

// Threads of this process, from /proc/self/task; -1 when it cannot be read.
int thread_count() {
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return -1;
    }
    int n = 0;
    while (const dirent* entry = readdir(dir)) {
        // Each thread is a directory named by its id. The entries "." and ".." are skipped by
        // their leading dot.
        n += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(dir);
    return n;
}

// The client before its thread starts: no network and no library thread yet, a publish
// from any thread refused with the library's reason in the log, and a clean stop. The
// port is never connected to.
TEST_F(Decode, ClientBeforeStartRefusesPublishes) {
    // A measured baseline instead of a fixed number, because the test process may already run
    // threads of its own.
    const int before = thread_count();
    // With -1 from an unreadable directory, the comparison below would hold as -1 == -1 and check
    // nothing.
    ASSERT_GT(before, 0);
    {
        // The block ends the client's life before the log is compared, so a line written while it
        // stops would show up as an extra entry.
        MQTTClientThread link(bridge, "127.0.0.1", 1);
        EXPECT_EQ(thread_count(), before) << "construction must not start threads";
        EXPECT_EQ(link.state(), MQTTState::INIT);
        EXPECT_FALSE(link.client().publish(kTopicUiToApp, R"({"TYP": 1, "CMD": 3})"));
        // The second publish comes from a foreign thread. Joining inside the block keeps link
        // alive for the captured reference and puts this refusal after the first one in the log.
        std::thread other([&link] {
            EXPECT_FALSE(publish_json(link.client(), kTopicUiToFota, ojson{{"TYP", 4}}, 1, true));
        });
        other.join();
        EXPECT_EQ(link.state(), MQTTState::INIT);
    }
    // Comparing the whole vector checks the number and the order of the lines as well as their
    // text.
    const std::vector<std::string> expected = {
        "[MQTT] Publish on dt/ui_to_app/cmd failed: MQTT error [-3]: Disconnected",
        "[MQTT] Publish on dt/ui_to_fota/cmd failed: MQTT error [-3]: Disconnected",
    };
    EXPECT_EQ(got.log, expected);
    EXPECT_TRUE(got.app.empty() && got.ota.empty());
}

TEST(Utf8, ValidAndInvalidSequences) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    // The rejected sequences, decoded without checks: C0 AF gives 0x2F, which fits in one byte; ED
    // A0 80 gives U+D800, the first surrogate; F4 90 80 80 gives U+110000, one past the last code
    // point.
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {"\xC3\xA9", true},           // é
        {"\xF0\x9F\x98\x80", true},   // emoji
        {"\xFF\xFE", false},          // never valid
        {"\xC3", false},              // cut short
        {"\xC0\xAF", false},          // overlong '/'
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xE2\x82", false},          // cut short
        {"a\x80", false},             // stray continuation
    };
    // PrintToString escapes the bytes, so a failing invalid sequence stays readable in the test
    // output.
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    }
}

}  // namespace

namespace {

// nested(2) is "[[]]": valid JSON exactly two levels deep, with at most one entry per array, so
// the entry and text bounds stay out of play. levels must not be negative, as the cast would turn
// it into a huge length.
std::string nested(int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']');
}

// dtc_reply(2) holds ["PPPPP","PPPPP"] under DATA/STRDTC. The number of codes and their length
// vary separately, so a case can pass one bound and keep the other.
std::string dtc_reply(std::size_t codes, std::size_t code_length = 5) {
    ojson stored = ojson::array();
    for (std::size_t i = 0; i < codes; ++i) {
        stored.push_back(std::string(code_length, 'P'));
    }
    return ojson{{"TYP", 1}, {"CMD", 1}, {"DATA", {{"STRDTC", stored}}}}.dump();
}

// A text of exactly size bytes that is one JSON object.
std::string padded_object(std::size_t size) {
    const std::string head = R"({"TYP":1,"CMD":2,"DATA":{)";
    std::string out = head;
    int n = 0;
    // Members of 60 bytes ("K0001":"xx...x",) until the rest is filled by the last one.
    while (out.size() + 60 + 8 < size) {
        char member[16];
        // The running number keeps the keys distinct, so the parsed object has no duplicates.
        std::snprintf(member, sizeof member, "\"K%04d\":", n++);
        out += member + ('"' + std::string(51, 'x') + "\",");
    }
    out += "\"Z\":";
    // Fills whatever the loop left, minus the two closing braces, so the total is exact. The loop
    // leaves at least 7 bytes: 4 for the key, 2 for the braces and 1 digit. The head is 25 bytes,
    // so size must be at least 32; a smaller one leaves no digit or wraps the unsigned
    // subtraction.
    out += std::string(size - out.size() - 2, '1');
    out += "}}";
    return out;
}

}  // namespace

// Each bound of each topic, just kept and just passed: kept ones reach the bridge as
// before, passed ones do not, each with one log line that quotes a short prefix.
TEST_F(Decode, BoundsKeptAndPassed) {
    struct Case {
        const char* what;
        const char* topic;
        std::string payload;
        bool kept;
    };
    // The payloads are built from the limits themselves, so the cases move along when a bound
    // changes. The case with three kinds holds 2 * (kMaxDtcCodes / 2) + 1 codes, which is one too
    // many only while kMaxDtcCodes is even.
    const Case cases[] = {
        {"app: depth at the bound", kTopicAppToUi, nested(kAppReplyLimits.max_depth), true},
        {"app: one level deeper", kTopicAppToUi, nested(kAppReplyLimits.max_depth + 1), false},
        {"app: 100000 deep", kTopicAppToUi, nested(100000), false},
        {"app: size at the bound", kTopicAppToUi, padded_object(kAppReplyLimits.max_bytes), true},
        {"app: one byte more", kTopicAppToUi, padded_object(kAppReplyLimits.max_bytes + 1), false},
        {"app: bytes over the size", kTopicAppToUi,
         std::string(kAppReplyLimits.max_bytes + 1, '\xFF'), false},
        {"app: plain text over the size", kTopicAppToUi,
         std::string(kAppReplyLimits.max_bytes + 1, 'w'), false},
        {"app: longest text", kTopicAppToUi,
         R"({"DATA":{"msg":")" + std::string(kAppReplyLimits.max_text, 'W') + R"("}})", true},
        {"app: text one longer", kTopicAppToUi,
         R"({"DATA":{"msg":")" + std::string(kAppReplyLimits.max_text + 1, 'W') + R"("}})", false},
        {"app: most codes", kTopicAppToUi, dtc_reply(kMaxDtcCodes), true},
        {"app: one code more", kTopicAppToUi, dtc_reply(kMaxDtcCodes + 1), false},
        {"app: 10000 codes", kTopicAppToUi, dtc_reply(10000), false},
        {"app: longest code", kTopicAppToUi, dtc_reply(1, kMaxDtcText), true},
        {"app: code one longer", kTopicAppToUi, dtc_reply(1, kMaxDtcText + 1), false},
        {"app: codes of three kinds together", kTopicAppToUi,
         ojson{{"TYP", 1},
               {"CMD", 1},
               {"DATA",
                {{"STRDTC", std::vector<std::string>(kMaxDtcCodes / 2, "P0301")},
                 {"PNDDTC", std::vector<std::string>(kMaxDtcCodes / 2, "P0301")},
                 {"PRMDTC", {"P0301"}}}}}
             .dump(),
         false},
        {"ota: depth at the bound", kTopicFotaToUi, nested(kOtaReplyLimits.max_depth), true},
        {"ota: one level deeper", kTopicFotaToUi, nested(kOtaReplyLimits.max_depth + 1), false},
        {"ota: longest changelog text", kTopicFotaToUi,
         R"({"cmd":1,"chang":")" + std::string(kOtaReplyLimits.max_text, 'c') + R"("})", true},
        {"ota: changelog text one longer", kTopicFotaToUi,
         R"({"cmd":1,"chang":")" + std::string(kOtaReplyLimits.max_text + 1, 'c') + R"("})", false},
        {"ota: over the size", kTopicFotaToUi,
         R"({"cmd":1,"chang":")" + std::string(kOtaReplyLimits.max_bytes, ' ') + R"("})", false},
        {"ota: most entries", kTopicFotaToUi,
         ojson{{"chang", ojson(std::vector<int>(kOtaReplyLimits.max_members, 1))}}.dump(), true},
        {"ota: one entry more", kTopicFotaToUi,
         ojson{{"chang", ojson(std::vector<int>(kOtaReplyLimits.max_members + 1, 1))}}.dump(),
         false},
    };
    for (const auto& c : cases) {
        got = {};
        dispatch_incoming(bridge, c.topic, c.payload);
        // The table mixes both topics, so the two signals are added up: 1 for a kept payload, 0
        // for a dropped one.
        const std::size_t emitted = got.app.size() + got.ota.size();
        EXPECT_EQ(emitted, c.kept ? 1u : 0u) << c.what;
        ASSERT_EQ(got.log.size(), 1u) << c.what;
        const std::string& line = got.log[0];
        const bool dropped_line = line.find(" message dropped (") != std::string::npos;
        // The line is cut to 120 characters in the failure text only, so that an oversized line
        // does not flood the output.
        EXPECT_EQ(dropped_line, !c.kept) << c.what << ": " << line.substr(0, 120);
        // A quote of 40 bytes of payload at most (an escaped byte takes four), plus the
        // reason and the size.
        EXPECT_LE(line.size(), c.kept ? 4 * kLoggedPayload + 100 : 4 * kLoggedDropped + 120)
            << c.what << ": " << line;
    }
}

// Brackets and quotes inside texts are text; an escaped quote does not end a text.
TEST(JsonBounds, CountsAsJsonReads) {
    // Small limits, so that each case can be counted by eye. Entries count per container:
    // {"a":[1,2,3],"b":2,"c":3} has three outside and three inside and passes. The unclosed "[[["
    // is a fault as well, so the depth check does not depend on the text being valid JSON.
    const JsonLimits limits{.max_bytes = 1000, .max_depth = 2, .max_text = 10, .max_members = 3};
    struct Case {
        const char* text;
        bool fault;
    } cases[] = {
        {R"([["[[[[[["]])", false},
        {R"([[[]]])", true},
        {R"(["a\"[[[[[["])", false},
        {R"(["0123456789"])", false},
        {R"(["0123456789x"])", true},
        {R"(["\"\"\"\"\""])", false},  // 10 bytes between the quotes
        {R"([1,2,3])", false},
        {R"([1,2,3,4])", true},
        {R"({"a":[1,2,3],"b":2,"c":3})", false},
        {R"({"a":1,"b":2,"c":3,"d":4})", true},
        {"]]]]][[", false},  // not JSON, and never deeper than 2
        {"[[[", true},
    };
    for (const auto& c : cases) {
        // An empty result means that the text is within the limits; otherwise the result is the
        // reason.
        EXPECT_EQ(!json_bounds_fault(c.text, limits).empty(), c.fault) << c.text;
    }
    EXPECT_EQ(json_bounds_fault(std::string(1001, ' '), limits), "1001 bytes, at most 1000");
}

// The limit counts bytes of input, not of output: an escaped newline takes two characters and an
// escaped byte four. A cut adds the full original size, and a text within the limit gets no
// suffix. In the last case C3 is followed by "(", so only C3 is escaped and the bracket stays.
TEST(JsonBounds, LogPrefixIsShortAndOneLine) {
    EXPECT_EQ(log_prefix("abc", 40), "abc");
    EXPECT_EQ(log_prefix(std::string(50, 'x'), 40), std::string(40, 'x') + "... (50 bytes)");
    EXPECT_EQ(log_prefix("a\nb\r\x01\x7f", 40), "a\\nb\\r\\x01\\x7f");
    // Cut before a two-byte sequence that would be split.
    EXPECT_EQ(log_prefix("ab\xC3\xA9", 3), "ab... (4 bytes)");
    // UTF-8 as it is, other bytes escaped.
    EXPECT_EQ(log_prefix("\xC3\xA9\xFF\xFE\xC3(\xED\xA0\x80", 40),
              "\xC3\xA9\\xff\\xfe\\xc3(\\xed\\xa0\\x80");
}
