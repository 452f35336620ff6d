// Message arrival and routing by "TYP" into the command and relay slots.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "app/base/globals.h"
#include "app/broker/th_mqtt.h"
#include "app/broker/th_mqtt_internal.h"
#include "app/commands/command.h"
#include "app/commands/intake.h"
#include "app/session/th_obd2_com.h"

namespace {

constexpr const char* kCmdTopic = "dt/ui_to_app/cmd";

// The slots and states are process globals that outlive a test, so each test starts from SetUp,
// and the table tests call it again before every case. Messages are routed on the test's own
// thread, so the results can be checked as soon as arrive() returns.
class Routing : public ::testing::Test {
protected:
    // The relay state starts at 4 because an accepted relay packet sets it to 1: a state still at
    // 4 shows that no packet was taken.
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
        // A topic length of 0 is the MQTT client library's way of saying that the name ends at its
        // terminator. The payload has its size passed explicitly.
        route_arrived_message(topic, 0, payload.data(), static_cast<int>(payload.size()), retained);
        return ::testing::internal::GetCapturedStdout();
    }
};

// Checks for each message that exactly the expected slot is filled and its state changed, and that
// the other slot stays empty.
TEST_F(Routing, ByTyp) {
    struct Case {
        const char* payload;
        bool to_command;
        bool to_relay;
        const char* log;
    };
    // "TYP" must be a JSON number, so the text "1" is refused like a missing field. An array is
    // valid JSON but has no fields, which gives the same message. An empty log text matches
    // whatever was logged.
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
        // Without this the command or packet of the case before would still be in its slot.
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

// Text of n bytes: head, then filler, then tail.
std::string sized(const std::string& head, std::size_t n, const std::string& tail) {
    // n must be at least the length of head and tail together, or the unsigned subtraction wraps
    // round. For n = 499, a head of 50 and a tail of 2 bytes get 447 filler bytes.
    return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

// Covers both limits, 499 bytes and 8 levels, with a message on each limit and one just past it. A
// refused message must leave both slots and both states untouched.
TEST_F(Routing, MessagesAreBoundedBeforeTheyAreParsed) {
    const std::string relay_packet =
        R"({"TYP": 2, "CMD": 1, "DATA": {"method": "status", "params": {"msgid": "do_val", )"
        R"("DO": {"DO0": 1, "DO1": 0, "DO2": 1, "DO3": 0, "DO4": 1, "DO5": 0, "DO6": 1, )"
        R"("DO7": 0, "DO8": 1, "DO9": 0, "DO10": 1, "DO11": 0}}}})";
    // The outer object counts as the first level, so seven arrays inside it make eight and the
    // eight of the next text make nine.
    const std::string deep_ok = R"({"TYP": 1, "CMD": 2, "x": [[[[[[["a"]]]]]]]})";
    const std::string too_deep = R"({"TYP": 1, "CMD": 2, "x": [[[[[[[["a"]]]]]]]]})";
    struct Case {
        const char* what;
        std::string payload;
        bool to_command;
        bool to_relay;
        const char* log;  // a line the message must produce
    };
    // The 300 brackets are not JSON, yet the expected log names the depth: nesting is checked
    // before parsing. Brackets within a string must not count, even after an escaped quote. The
    // last case is refused for its 604 bytes and shows how the quoted prefix is escaped, byte 0x7F
    // as \x7F and a quote with a backslash.
    const Case cases[] = {
        {"good command", R"({"TYP": 1, "CMD": 2})", true, false, ""},
        {"good relay packet", relay_packet, false, true, "DO_INFO : PACKET : "},
        {"relay packet of the largest size",
         sized(R"({"TYP": 2, "DATA": {"params": {"DO": )"
               R"({"DO0": 1}}}, "p": ")",
               kMaxMessageSize, "\"}"),
         false, true, "DO_INFO : PACKET : "},
        {"one byte over the largest size",
         sized(R"({"TYP": 2, "DATA": {"params": {"DO": {"DO0": 1}}}, "p": ")", kMaxMessageSize + 1,
               "\"}"),
         false, false,
         "MQTT_ERROR : Message of 500 bytes refused (at most 499): \"{\\\"TYP\\\": 2, "},
        {"far oversize, refused whole rather than cut",
         sized(R"({"TYP": 1, "CMD": 2, "p": ")", 100000, "\"}"), false, false,
         "MQTT_ERROR : Message of 100000 bytes refused (at most 499): "},
        {"eight levels deep", deep_ok, true, false, ""},
        {"nine levels deep", too_deep, false, false,
         "MQTT_ERROR : Message nested deeper than 8 levels refused: "},
        {"brackets inside a string do not nest",
         R"({"TYP": 1, "CMD": 2, "s": "[[[[[[[[[[{{{{\"[["})", true, false, ""},
        {"deep and not JSON", std::string(300, '['), false, false,
         "MQTT_ERROR : Message nested deeper than 8 levels refused: "
         "\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\"...\n"},
        {"not JSON", "{\"TYP\": 1, \"CMD\"", false, false, "ERROR: Invalid JSON format."},
        {"control bytes quoted escaped", std::string("\x01\x7f\"\\") + std::string(600, 'y'), false,
         false, "refused (at most 499): \"\\x01\\x7F\\\"\\\\yyyy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        std::string log = arrive(c.payload);
        EXPECT_EQ(g_can_cmd.load(), c.to_command ? c.payload : "");
        EXPECT_EQ(g_obd2_com_thrd_state.load(),
                  c.to_command ? kObdStateCmdReceived : kObdStateIdle);
        EXPECT_EQ(gpio_cntrl_pkt.load(), c.to_relay ? c.payload : "");
        EXPECT_EQ(g_gpio_state.load(), c.to_relay ? 1 : 4);
        EXPECT_NE(log.find(c.log), std::string::npos) << "logged: " << log;
        // Only refused messages are held to the log limit; an accepted relay packet may be logged
        // at greater length.
        if (!c.to_command && !c.to_relay) {
            // One line, with a short prefix of the message at most.
            EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
            // Holds for the 100000-byte message too, so a sender cannot fill the log with the text
            // of large messages.
            EXPECT_LT(log.size(), 200U) << log;
        }
    }
}

TEST_F(Routing, OnlyTheCommandTopicIsRouted) {
    // This is a well-formed message on the topic the daemon itself publishes to. It must be passed
    // over without even a log line.
    std::string log =
        arrive(R"({"TYP":1,"CMD":0,"ERROR":0,"DATA":{"msg":"ECU"}})", "dt/app_to_ui/resp");
    EXPECT_EQ(log, "");
    EXPECT_EQ(g_can_cmd.load(), "");
    // A topic name given with its length, not terminated where the name ends.
    const char topic[] = "dt/ui_to_app/cmdXYZ";
    std::string payload = R"({"TYP": 1, "CMD": 7})";
    // The name "dt/ui_to_app/cmd" is 16 characters long. Routing must compare just those, as
    // reading on to the terminator would include "XYZ" and miss the topic.
    route_arrived_message(topic, 16, payload.data(), static_cast<int>(payload.size()));
    EXPECT_EQ(g_can_cmd.load(), payload);
}

// The broker replays a retained message at every subscription: a relay packet kept there
// (by any client) must not switch relays when the daemon starts or reconnects. Only the
// first one is logged. A retained command (the front end's command 11) is taken as sent.
TEST_F(Routing, RetainedRelayPacketIsDroppedAndLoggedOnce) {
    const std::string packet = R"({"TYP": 2, "CMD": 1, "DATA": {"params": {"DO": {"DO0": 1}}}})";
    const char* kIgnored = "DO_INFO : retained relay packet ignored\n";
    // SetUp runs before each delivery but does not bring the log line back, so the memory of
    // having logged lies outside the fixture. Another test delivering a retained relay packet
    // earlier in the same process could use up the line expected here.
    for (int delivery = 0; delivery < 3; ++delivery) {
        SetUp();
        std::string log = arrive(packet, kCmdTopic, true);
        EXPECT_EQ(log, delivery == 0 ? kIgnored : "") << "delivery " << delivery;
        EXPECT_EQ(gpio_cntrl_pkt.load(), "");
        EXPECT_EQ(g_gpio_state.load(), 4);
    }
    // The same packet sent now is applied.
    std::string log = arrive(packet);
    // Same bytes, only the retained flag differs, so it is the flag and not the content that had
    // the packet dropped.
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
    // Two bytes are left for the closing quote and brace, which makes the packet exactly 500
    // bytes, one more than allowed. It is otherwise a valid relay packet, so only its size can be
    // the reason for the refusal.
    std::string packet = head + std::string(500 - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(packet.size(), 500u);
    std::string log = arrive(packet);
    EXPECT_NE(log.find("refused"), std::string::npos) << log;
    EXPECT_EQ(gpio_cntrl_pkt.load(), "");
    EXPECT_EQ(g_gpio_state.load(), 4);
}

// What the session and the relay thread take from the slots is the message as the link
// decoded it on arrival: the numbers of a command, the levels of a relay packet.
TEST_F(Routing, SlotsHandOnTheDecodedMessage) {
    // The slots keep the text and its decoded form together. load() gives the text;
    // parse_received_cmd() and value() give what was decoded from it.
    struct CommandCase {
        const char* payload;
        const char* debug_line;  // what the OBD thread logs when it takes the command
        int cmd;
    };
    // A fraction is cut off, so 2.5 becomes command 2. A "CMD" that is missing or not a number
    // becomes -1, and the message is still routed, as "TYP" alone decides that.
    const CommandCase commands[] = {
        {R"({"TYP": 1, "CMD": 3})", "[DEBUG] TYP=1, CMD=3\n", 3},
        {R"({"TYP":1,"CMD":2.5})", "[DEBUG] TYP=1, CMD=2\n", 2},
        {R"({"TYP": 1, "CMD": "2"})", "[DEBUG] TYP=1, CMD=-1\n", -1},
        {R"({"TYP": 1})", "[DEBUG] TYP=1, CMD=-1\n", -1},
        {R"({"CMD": 0, "TYP": 1.0})", "[DEBUG] TYP=1, CMD=0\n", 0},
    };
    for (const auto& c : commands) {
        SCOPED_TRACE(c.payload);
        SetUp();
        // arrive() ends its own capture before the next one starts. Google Test allows one stdout
        // capture at a time, so the two must not overlap.
        arrive(c.payload);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(parse_received_cmd(), c.cmd);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.debug_line);
    }

    // Marks a relay that the packet gives no usable level for, which is different from level 0.
    const int8_t keep = kRelayKeep;
    struct RelayCase {
        const char* payload;
        RelayFault fault;
        std::array<int8_t, kRelayCount> levels;
    };
    // In the first packet 0.4 is cut to 0 and so gives level 0, while -2 is non-zero and gives 1.
    // The text "1" is no number, so DO7 keeps its level, and DO12 has no place among the levels
    // DO0 to DO11. A packet without "DATA", or with an array as "DO", reports its fault and keeps
    // every level.
    const RelayCase packets[] = {
        {R"({"TYP": 2, "DATA": {"params": {"DO": {"DO0": 1, "DO5": 0.4, "DO7": "1", "DO11": -2, )"
         R"("DO12": 1}}}})",
         RelayFault::kNone,
         {1, keep, keep, keep, keep, 0, keep, keep, keep, keep, keep, 1}},
        {R"({"TYP": 2, "CMD": 1})",
         RelayFault::kNoData,
         {keep, keep, keep, keep, keep, keep, keep, keep, keep, keep, keep, keep}},
        {R"({"TYP": 2, "DATA": {"params": {"DO": []}}})",
         RelayFault::kNoDo,
         {keep, keep, keep, keep, keep, keep, keep, keep, keep, keep, keep, keep}},
    };
    for (const auto& p : packets) {
        SCOPED_TRACE(p.payload);
        SetUp();
        arrive(p.payload);
        // A faulty packet still reaches the slot: routing looks at "TYP", and the fault travels
        // with the decoded value to whoever takes it.
        EXPECT_EQ(gpio_cntrl_pkt.load(), p.payload);
        const RelayPacket packet = gpio_cntrl_pkt.value();
        EXPECT_EQ(packet.fault, p.fault);
        EXPECT_EQ(packet.levels, p.levels);
    }
}

// Needs no fixture, as it touches neither slot. It relies on nothing in this process having set up
// the broker link before it runs.
TEST(Publish, RefusedWithoutALink) {
    EXPECT_EQ(MQTT_Publish_Data(kTopicResp, R"({"TYP":1})"), 0);  // no buffer before a connect
}

}  // namespace
