// Message arrival and routing by "TYP" into the command and relay slots.

#include <gtest/gtest.h>

#include <string>

#include "globals.h"
#include "th_mqtt.h"
#include "th_mqtt_internal.h"
#include "th_obd2_com.h"

namespace {

constexpr const char* kCmdTopic = "dt/ui_to_app/cmd";

class Routing : public ::testing::Test {
protected:
    void SetUp() override {
        g_can_cmd.clear();
        gpio_cntrl_pkt.clear();
        g_gpio_state.store(4);
        change_obd2_thrd_state(kObdStateIdle);
    }
    // Delivers a payload as the library does and returns the log written meanwhile.
    std::string arrive(const std::string& payload, const char* topic = kCmdTopic,
                       bool retained = false) {
        ::testing::internal::CaptureStdout();
        route_arrived_message(topic, 0, payload.data(), static_cast<int>(payload.size()), retained);
        return ::testing::internal::GetCapturedStdout();
    }
};

TEST_F(Routing, ByTyp) {
    struct Case {
        const char* payload;
        bool to_command;
        bool to_relay;
        const char* log;
    };
    const Case cases[] = {
        {R"({"TYP": 1, "CMD": 2})", true, false, ""},
        {R"({"TYP": 2, "CMD": 1, "DATA": {"params": {"DO": {"DO0": 1}}}})", false, true,
         "DO_INFO : PACKET : "},
        {R"({"TYP": "1", "CMD": 2})", false, false, "ERROR: 'TYP' field missing or not a number."},
        {R"({"TYP": 3})", false, false, "MQTT_ERROR : Unknown TYP value: 3\n"},
        {R"({"CMD": 2})", false, false, "ERROR: 'TYP' field missing or not a number."},
        {R"(not json)", false, false, "ERROR: Invalid JSON format."},
        {R"([1, 2])", false, false, "ERROR: 'TYP' field missing or not a number."},
    };
    for (const auto& c : cases) {
        SetUp();
        std::string log = arrive(c.payload);
        EXPECT_EQ(g_can_cmd.load(), c.to_command ? c.payload : "") << c.payload;
        EXPECT_EQ(g_obd2_com_thrd_state.load(), c.to_command ? kObdStateCmdReceived : kObdStateIdle)
            << c.payload;
        EXPECT_EQ(gpio_cntrl_pkt.load(), c.to_relay ? c.payload : "") << c.payload;
        EXPECT_EQ(g_gpio_state.load(), c.to_relay ? 1 : 4) << c.payload;
        EXPECT_NE(log.find(c.log), std::string::npos) << c.payload << " logged: " << log;
    }
}

TEST_F(Routing, PayloadIsCutAt1023Bytes) {
    // 1023 bytes arrive whole and parse.
    std::string head = R"({"TYP": 1, "CMD": 11, "pad": ")";
    std::string fits = head + std::string(1023 - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(fits.size(), 1023u);
    std::string log = arrive(fits);
    EXPECT_EQ(log.find("Invalid JSON"), std::string::npos);
    // The command itself is longer than the command slot and refused, never cut.
    EXPECT_NE(log.find("refused"), std::string::npos) << log;
    EXPECT_EQ(g_can_cmd.load(), "");

    // 1100 bytes are cut to 1023 and then no longer parse.
    std::string longer = head + std::string(1100 - head.size() - 2, 'x') + "\"}";
    log = arrive(longer);
    EXPECT_NE(log.find("ERROR: Invalid JSON format."), std::string::npos) << log;
}

TEST_F(Routing, OnlyTheCommandTopicIsRouted) {
    std::string log =
        arrive(R"({"TYP":1,"CMD":0,"ERROR":0,"DATA":{"msg":"ECU"}})", "dt/app_to_ui/resp");
    EXPECT_EQ(log, "");
    EXPECT_EQ(g_can_cmd.load(), "");
    // A topic name given with its length, not terminated where the name ends.
    const char topic[] = "dt/ui_to_app/cmdXYZ";
    std::string payload = R"({"TYP": 1, "CMD": 7})";
    route_arrived_message(topic, 16, payload.data(), static_cast<int>(payload.size()));
    EXPECT_EQ(g_can_cmd.load(), payload);
}

// The broker replays a retained message at every subscription: a relay packet kept there
// (by any client) must not switch relays when the daemon starts or reconnects. Only the
// first one is logged. A retained command (the front end's command 11) is taken as sent.
TEST_F(Routing, RetainedRelayPacketIsDroppedAndLoggedOnce) {
    const std::string packet = R"({"TYP": 2, "CMD": 1, "DATA": {"params": {"DO": {"DO0": 1}}}})";
    const char* kIgnored = "DO_INFO : retained relay packet ignored\n";
    for (int delivery = 0; delivery < 3; ++delivery) {
        SetUp();
        std::string log = arrive(packet, kCmdTopic, true);
        EXPECT_EQ(log, delivery == 0 ? kIgnored : "") << "delivery " << delivery;
        EXPECT_EQ(gpio_cntrl_pkt.load(), "");
        EXPECT_EQ(g_gpio_state.load(), 4);
    }
    // The same packet sent now is applied.
    std::string log = arrive(packet);
    EXPECT_EQ(gpio_cntrl_pkt.load(), packet);
    EXPECT_EQ(g_gpio_state.load(), 1);
    EXPECT_EQ(log.find("retained"), std::string::npos) << log;

    SetUp();
    const std::string cmd11 = R"({"TYP": 1, "CMD": 11})";
    log = arrive(cmd11, kCmdTopic, true);
    EXPECT_EQ(g_can_cmd.load(), cmd11);
    EXPECT_EQ(g_obd2_com_thrd_state.load(), kObdStateCmdReceived);
    EXPECT_EQ(log, "");
}

TEST_F(Routing, LongRelayPacketIsRefusedWhole) {
    std::string head = R"({"TYP": 2, "CMD": 1, "DATA": {"params": {"DO": {"DO0": 1}}}, "p": ")";
    std::string packet = head + std::string(500 - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(packet.size(), 500u);
    std::string log = arrive(packet);
    EXPECT_NE(log.find("refused"), std::string::npos) << log;
    EXPECT_EQ(gpio_cntrl_pkt.load(), "");
    EXPECT_EQ(g_gpio_state.load(), 4);
}

TEST(Publish, RefusedWithoutALink) {
    EXPECT_EQ(MQTT_Publish_Data(kTopicResp, R"({"TYP":1})"), 0);  // no buffer before a connect
}

}  // namespace
