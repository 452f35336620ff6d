// Status packets, command number parsing and configuration loading.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/base/config.h"
#include "app/base/globals.h"
#include "app/base/protocol.h"
#include "app/commands/command.h"
#include "app/commands/intake.h"
#include "app/session/th_obd2_com.h"

namespace {

// Builds a packet in an area of the size meant for status messages and returns it as a string, so
// that cases can be compared with ==.
std::string status_text(int cmd, int error, const char* word) {
    char out[kStatusMsgSize];
    EXPECT_EQ(create_pkt_without_data(out, sizeof(out), kTypCommand, cmd, error, word), 1);
    return out;
}

// The expected texts spell out each word instead of using the constant again, so a changed
// constant fails here. kMsgComErr, for example, goes out as "COMER".
TEST(StatusPacket, EveryStatusWordByteForByte) {
    struct Case {
        int cmd;
        int error;
        const char* word;
        const char* text;
    };
    const Case cases[] = {
        {0, 1, kMsgNoEcu, R"({"TYP":1,"CMD":0,"ERROR":1,"DATA":{"msg":"NOECU"}})"},
        {0, 0, kMsgEcu, R"({"TYP":1,"CMD":0,"ERROR":0,"DATA":{"msg":"ECU"}})"},
        {0, 0, kMsgGotEcu, R"({"TYP":1,"CMD":0,"ERROR":0,"DATA":{"msg":"GOTECU"}})"},
        {0, 0, kMsgModeDetected, R"({"TYP":1,"CMD":0,"ERROR":0,"DATA":{"msg":"MODEDETECTED"}})"},
        {0, 0, kMsgGotInfo, R"({"TYP":1,"CMD":0,"ERROR":0,"DATA":{"msg":"GOTINFO"}})"},
        {0, 0, kMsgGotPid, R"({"TYP":1,"CMD":0,"ERROR":0,"DATA":{"msg":"GOTPID"}})"},
        {0, 0, kMsgSavSuc, R"({"TYP":1,"CMD":0,"ERROR":0,"DATA":{"msg":"SAVSUC"}})"},
        {0, 1, kMsgWrongCfg, R"({"TYP":1,"CMD":0,"ERROR":1,"DATA":{"msg":"WRNGCFG"}})"},
        {0, 1, kMsgCanErr, R"({"TYP":1,"CMD":0,"ERROR":1,"DATA":{"msg":"CANERR"}})"},
        {1, 1, kMsgComErr, R"({"TYP":1,"CMD":1,"ERROR":1,"DATA":{"msg":"COMER"}})"},
        {2, 1, kMsgComErr, R"({"TYP":1,"CMD":2,"ERROR":1,"DATA":{"msg":"COMER"}})"},
        {1, 1, kMsgNoRes, R"({"TYP":1,"CMD":1,"ERROR":1,"DATA":{"msg":"NORES"}})"},
        {2, 1, kMsgNoRes, R"({"TYP":1,"CMD":2,"ERROR":1,"DATA":{"msg":"NORES"}})"},
        {4, 1, kMsgNoRes, R"({"TYP":1,"CMD":4,"ERROR":1,"DATA":{"msg":"NORES"}})"},
        {4, 0, kMsgDtcCleared, R"({"TYP":1,"CMD":4,"ERROR":0,"DATA":{"msg":"DTC_CLEARED"}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(status_text(c.cmd, c.error, c.word), c.text) << c.word;
    }
}

// Returns 0 for an area that is null or too small, rather than sending out a cut packet.
TEST(StatusPacket, RefusesMissingOrTooSmallArea) {
    EXPECT_EQ(create_pkt_without_data(nullptr, 504, 1, 0, 0, "ECU"), 0);
    // The whole packet would be 57 characters and a terminator.
    char small[20];
    EXPECT_EQ(create_pkt_without_data(small, sizeof(small), 1, 0, 0, "MODEDETECTED"), 0);
    char none_given[64];
    // A null word is no error: the packet goes out with an empty DATA object.
    ASSERT_EQ(create_pkt_without_data(none_given, sizeof(none_given), 1, 0, 0, nullptr), 1);
    EXPECT_STREQ(none_given, R"({"TYP":1,"CMD":0,"ERROR":0,"DATA":{}})");
}

// -1 stands for "no usable number", whether the key is missing, the value is not a number or it
// does not fit. 0 and -3 are passed on as read, so a caller has to check the range itself.
TEST(CommandNumber, TableOfTexts) {
    struct Case {
        const char* text;
        int cmd;
    };
    const Case cases[] = {
        {R"({"TYP": 1, "CMD": 11})", 11},           // the front end's layout
        {R"({"TYP":1,"CMD":2})", 2},                // compact
        {R"({"CMD" :  : 4, "TYP": 1})", 4},         // run of colons and blanks, any order
        {R"({"TYP": 1})", -1},                      // "CMD" missing
        {R"({"TYP": 1, "CMD": "2"})", -1},          // not a number
        {R"({"TYP": 1, "CMD": x})", -1},            // not a number
        {R"({"TYP": 1, "CMD": 0})", 0},             // zero is read as such
        {R"({"TYP": 1, "CMD": -3})", -3},           // signed
        {R"({"TYP": 1, "CMD": 99999999999})", -1},  // out of range
        {R"({"typ": 1, "cmd": 2})", -1},            // keys are case-sensitive
    };
    for (const auto& c : cases) {
        EXPECT_EQ(command_from_text(c.text).cmd, c.cmd) << c.text;
    }
}

// Hands a command text to intake as the broker link does: decoded first.
void intake_command(const char* text) {
    // Intake gets the text as well as the decoded command, because the slot keeps the text.
    command_for_can(text, command_from_text(text));
}

// The slot takes at most 199 characters. A command that does not fit leaves the earlier one in
// place.
TEST(CommandIntake, SlotHoldsExactlyTheNewTextAndRefusesLongOnes) {
    intake_command(R"({"TYP": 1, "CMD": 10, "padding": "xxxxxxxxxxxxxxxxxxxx"})");
    // Shorter than the text before it, so a tail left over from the longer one would show in the
    // comparison.
    intake_command(R"({"TYP": 1, "CMD": 3})");
    EXPECT_EQ(g_can_cmd.load(), R"({"TYP": 1, "CMD": 3})");
    // Reads the number from the text now in the slot.
    EXPECT_EQ(parse_received_cmd(), 3);

    std::string longest = R"({"TYP": 1, "CMD": 2, "x": ")";
    // Fills up to exactly 199 characters: what is already there, the run of 'a', and the two
    // closing characters that the - 2 leaves room for.
    longest += std::string(199 - longest.size() - 2, 'a') + "\"}";
    ASSERT_EQ(longest.size(), 199u);
    intake_command(longest.c_str());
    EXPECT_EQ(g_can_cmd.load(), longest);

    // One character more would be cut in the slot: the command is refused whole.
    std::string too_long = R"({"TYP": 1, "CMD": 4, "x": ")" + std::string(200, 'a') + "\"}";
    // The slot must still hold command 2 afterwards, not the beginning of command 4.
    intake_command(too_long.c_str());
    EXPECT_EQ(g_can_cmd.load(), longest);
    EXPECT_EQ(parse_received_cmd(), 2);
}

// Gives each test its own config.json path and clears the globals that parse_config_json fills,
// since they would otherwise carry values from one test to the next.
class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("cfg-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        // Kept as a string member so that c_str() stays valid for the calls in the tests.
        path_ = (dir_ / "config.json").string();
        g_can_padding = 0;
        g_can_bitrate = 0;
        g_live_sensor_count = 0;
        g_dtc_count = 0;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The temporary stream is closed at the end of the statement, so the text is on file before
    // the parser opens it. Each call replaces the earlier content.
    void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
    // Reads the slot up to its terminator, so a cut name comes back at its cut length.
    std::string live(int i) const { return g_live_sensor_names[i].data(); }
    std::string dtc(int i) const { return g_dtc_names[i].data(); }

    std::filesystem::path dir_;
    std::string path_;
};

// Makes an array of count sensors named S0, S1 and so on. show is inserted as raw JSON, so the
// caller chooses its type as well as its value.
std::string sensors_json(int count, const char* show) {
    std::string out = "[";
    for (int i = 0; i < count; ++i) {
        // The std::string in the middle is required: two plain character pointers cannot be joined
        // with +.
        out += (i ? "," : "") + std::string(R"({"name": "S)") + std::to_string(i) +
               R"(", "show": )" + show + "}";
    }
    return out + "]";
}

TEST_F(ConfigFile, MissingOrNotJsonFailsAndChangesNothing) {
    // Differs from the 500000 in the broken file, so both a reset and a partly applied file would
    // be noticed.
    g_can_bitrate = 250000;
    EXPECT_EQ(parse_config_json(path_.c_str()), 0);  // missing
    write(R"({"can_port": {"BR": 500000)");
    EXPECT_EQ(parse_config_json(path_.c_str()), 0);  // not JSON
    EXPECT_EQ(g_can_bitrate, 250000);
}

// Numbers are cut to whole ones and held within the range of int: 500000.9 becomes 500000, and
// 1e12 becomes 2147483647. Neither makes the load fail.
TEST_F(ConfigFile, CanPortValues) {
    write(R"({"can_port": {"padding": 170, "BR": 500000.9}})");
    ASSERT_EQ(parse_config_json(path_.c_str()), 1);
    EXPECT_EQ(g_can_padding, 170);
    EXPECT_EQ(g_can_bitrate, 500000);

    // A bit rate written as text is ignored: the previous value stays.
    g_can_bitrate = 0;
    write(R"({"can_port": {"padding": 0, "BR": "500000"}})");
    ASSERT_EQ(parse_config_json(path_.c_str()), 1);
    EXPECT_EQ(g_can_bitrate, 0);
    EXPECT_EQ(g_can_padding, 0);

    write(R"({"can_port": {"BR": 1e12}})");
    ASSERT_EQ(parse_config_json(path_.c_str()), 1);
    EXPECT_EQ(g_can_bitrate, 2147483647);
}

TEST_F(ConfigFile, LiveSensors) {
    // One more than the 16 slots. The last sensor is dropped and the load still succeeds.
    write(R"({"live_page": {"sensors": )" + sensors_json(17, "1") + "}}");
    ASSERT_EQ(parse_config_json(path_.c_str()), 1);
    ASSERT_EQ(g_live_sensor_count, 16);
    EXPECT_EQ(live(0), "S0");
    EXPECT_EQ(live(15), "S15");

    // A sensor is taken when its name is text and its show is a number that cuts to 1. So 1.7
    // passes, while 2, the text "1", the numeric name 5 and the missing show do not, which leaves
    // C and E.
    write(R"({"live_page": {"sensors": [{"name": "A", "show": 2}, {"name": "B", "show": "1"},
          {"name": "C", "show": 1.7}, {"name": 5, "show": 1}, {"name": "D"},
          {"name": "E", "show": 1}]}})");
    ASSERT_EQ(parse_config_json(path_.c_str()), 1);
    ASSERT_EQ(g_live_sensor_count, 2);
    EXPECT_EQ(live(0), "C");
    EXPECT_EQ(live(1), "E");

    // Longer than a slot: 63 characters are kept, and the last place is for the terminator.
    std::string name70(70, 'N');
    write(R"({"live_page": {"sensors": [{"name": ")" + name70 + R"(", "show": 1}]}})");
    ASSERT_EQ(parse_config_json(path_.c_str()), 1);
    ASSERT_EQ(g_live_sensor_count, 1);
    EXPECT_EQ(live(0), std::string(63, 'N'));

    // A file without live_page empties the list; the sensor loaded before must not stay.
    write(R"({"can_port": {}})");
    ASSERT_EQ(parse_config_json(path_.c_str()), 1);
    EXPECT_EQ(g_live_sensor_count, 0);
}

// The names keep the order of the file, not a fixed one, and a kind with value 0 is left out.
TEST_F(ConfigFile, DtcKinds) {
    write(R"({"show_dtc": {"STRDTC": 1, "PNDDTC": 0, "PRMDTC": 1}})");
    ASSERT_EQ(parse_config_json(path_.c_str()), 1);
    ASSERT_EQ(g_dtc_count, 2);
    EXPECT_EQ(dtc(0), "STRDTC");
    EXPECT_EQ(dtc(1), "PRMDTC");

    // Four kinds for three slots: the unknown X takes one, so PNDDTC at the end is dropped.
    write(R"({"show_dtc": {"PRMDTC": 1, "X": 1, "STRDTC": 1, "PNDDTC": 1}})");
    ASSERT_EQ(parse_config_json(path_.c_str()), 1);
    ASSERT_EQ(g_dtc_count, 3);
    EXPECT_EQ(dtc(0), "PRMDTC");
    EXPECT_EQ(dtc(1), "X");
    EXPECT_EQ(dtc(2), "STRDTC");
}

// The last argument is the distance between two names in the caller's array, so the same accessors
// must work for any slot size; 4096 and 64 are tried here.
TEST_F(ConfigFile, AccessorsCopyIntoStridedSlots) {
    write(R"({"live_page": {"sensors": [{"name": "ENGRPM", "show": 1}, {"name": "SPD",
          "show": 1}]}, "show_dtc": {"PNDDTC": 1}})");
    ASSERT_EQ(parse_config_json(path_.c_str()), 1);
    // Static because 16 * 4096 bytes are 64 KiB, a lot for the stack.
    static char live_names[16][4096];
    // A value that no load gives, so an accessor that leaves the count alone is noticed.
    int count = -1;
    get_live_info(&count, &live_names[0][0], sizeof(live_names[0]));
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(live_names[0], "ENGRPM");
    EXPECT_STREQ(live_names[1], "SPD");
    char dtc_names[3][64];
    get_dtc_info(&count, &dtc_names[0][0], sizeof(dtc_names[0]));
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(dtc_names[0], "PNDDTC");
}

// Loads the two real files, the active configuration and the factory copy. With a bit rate of 0
// the configuration state would refuse them, and a restore would not help.
TEST_F(ConfigFile, ShippedFilesAreCompleteAndLoad) {
    for (const char* rel : {"configs/config.json", "configs/default_config/default_config.json"}) {
        std::string path = std::string(STATION_SOURCE_DIR) + "/" + rel;
        ASSERT_EQ(parse_config_json(path.c_str()), 1) << rel;
        EXPECT_EQ(g_can_bitrate, 500000) << rel;
        EXPECT_EQ(g_can_padding, 0) << rel;
        EXPECT_GT(g_live_sensor_count, 0) << rel;
        EXPECT_EQ(g_dtc_count, 3) << rel;
    }
}

}  // namespace
