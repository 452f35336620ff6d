// Decoding of incoming payloads into the bridge's two signals.
#include <gtest/gtest.h>

#include <vector>

#include "log.h"
#include "mqtt.h"

namespace {

struct Received {
    std::vector<MqttMessage> app;
    std::vector<ojson> ota;
    std::vector<std::string> log;
};

class Decode : public ::testing::Test {
protected:
    void SetUp() override {
        QObject::connect(
            &bridge, &MQTTBridge::message_received, &bridge,
            [this](const MqttMessage& m) { got.app.push_back(m); }, Qt::DirectConnection);
        QObject::connect(
            &bridge, &MQTTBridge::ota_received, &bridge,
            [this](const ojson& m) { got.ota.push_back(m); }, Qt::DirectConnection);
        set_log_sink([this](const std::string& l) { got.log.push_back(l); });
    }
    void TearDown() override { set_log_sink({}); }
    MQTTBridge bridge;
    Received got;
};

TEST_F(Decode, AppTopicJsonTextBytes) {
    struct Case {
        const char* what;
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
        ASSERT_EQ(got.app.size(), 1u) << c.what;
        EXPECT_EQ(got.app[0].kind, c.kind) << c.what;
        if (c.kind == MqttMessage::Kind::Json) {
            EXPECT_EQ(got.app[0].json, ojson::parse(c.payload)) << c.what;
        } else {
            EXPECT_EQ(got.app[0].data, c.payload) << c.what;
        }
        ASSERT_EQ(got.log.size(), 1u) << c.what;
        EXPECT_EQ(got.log[0].rfind(c.log_prefix, 0), 0u) << c.what << ": " << got.log[0];
        EXPECT_TRUE(got.ota.empty());
    }
    // The parsed object keeps the daemon's member order.
    EXPECT_EQ(ojson::parse(R"({"TYP":1,"CMD":0})").begin().key(), "TYP");
}

TEST_F(Decode, OtaTopicEmitsOnlyJson) {
    dispatch_incoming(bridge, kTopicFotaToUi, R"({"status": "ok"})");
    ASSERT_EQ(got.ota.size(), 1u);
    EXPECT_EQ(got.ota[0]["status"], "ok");
    dispatch_incoming(bridge, kTopicFotaToUi, "not json");
    dispatch_incoming(bridge, kTopicFotaToUi, std::string("\xFF\xFE", 2));
    EXPECT_EQ(got.ota.size(), 1u);
    EXPECT_TRUE(got.app.empty());
    ASSERT_EQ(got.log.size(), 3u);
    EXPECT_EQ(got.log[1], "[MQTT] Non-JSON OTA message: not json");
    EXPECT_EQ(got.log[2], "[MQTT] Binary OTA message received");
    dispatch_incoming(bridge, "some/other/topic", "{}");
    EXPECT_EQ(got.ota.size() + got.app.size(), 1u);
}

TEST(Utf8, ValidAndInvalidSequences) {
    struct Case {
        std::string bytes;
        bool valid;
    };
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
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    }
}

}  // namespace
