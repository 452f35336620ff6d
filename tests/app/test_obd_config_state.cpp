// The configuration state of the OBD thread: restore of the factory copy and WRNGCFG.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "app/base/globals.h"
#include "app/base/log_limit.h"
#include "app/base/publish.h"
#include "app/session/th_obd2_com.h"
#include "publish_capture.h"
#include "temp_files.h"

namespace {

namespace fs = std::filesystem;

// Compared with the published text as a whole, so the order of the keys and the absence of blanks
// count too.
constexpr const char* kWrongCfg = R"({"TYP":1,"CMD":0,"ERROR":1,"DATA":{"msg":"WRNGCFG"}})";

// Gives each test a directory of its own, named after process and test so that parallel runs do
// not meet, and resets the global state that obd_state_config_step works with.
class ConfigState : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("cfg-state-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_ / "default_config");
        // Only the paths are set here. Neither file exists until a test writes it, so a missing
        // factory copy is the starting point.
        config_ = dir_ / "config.json";
        default_ = dir_ / "default_config" / "default_config.json";
        reset_captured_publishes();
        // The failure switch outlives a test that turned it on, so it is turned off before each
        // one.
        set_publish_fails(false);
        g_can_bitrate = 0;
        change_obd2_thrd_state(kObdStateConfig);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs the configuration state once, without the thread, and returns what it printed.
    std::string step() {
        ::testing::internal::CaptureStdout();
        obd_state_config_step(config_.c_str(), default_.c_str());
        return ::testing::internal::GetCapturedStdout();
    }
    // Texts published since the last reset, in order. Each must have gone to the response topic.
    std::vector<std::string> published() {
        std::vector<std::string> out;
        for (const auto& p : captured_publishes()) {
            EXPECT_EQ(p.topic_index, kTopicResp);
            out.push_back(p.text);
        }
        return out;
    }
    // Counts direct entries only. The default_config directory is one and config.json the other,
    // so 2 means that no temporary file was left beside them.
    int files_in_dir() {
        int n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) {
            ++n;
        }
        return n;
    }

    fs::path dir_, config_, default_;
};

// Valid JSON, but with a bit rate of 0.
const char* kFactory = R"({"can_port": {"padding": 0, "BR": 0}, "show_dtc": {"STRDTC": 1}})";

TEST_F(ConfigState, MissingOrBrokenFileIsRestoredFromTheFactoryCopy) {
    write_file(default_, kFactory);
    // The empty text stands for a missing file, the other one for a file cut off in the middle.
    for (const char* broken : {"", "{\"can_port\": "}) {
        forget_repeats();  // each case is a failure of its own, logged in full
        reset_captured_publishes();
        if (*broken != '\0') {
            write_file(config_, broken);
        } else {
            // Does not throw when the file is already absent, as it is in the first round.
            fs::remove(config_);
        }
        std::string log = step();
        EXPECT_NE(log.find("OBD2_ERROR : Error while parsing json."), std::string::npos) << log;
        EXPECT_NE(log.find("Default config restored successfully."), std::string::npos) << log;
        EXPECT_EQ(read_file(config_), kFactory);
        EXPECT_EQ(published(), std::vector<std::string>{kWrongCfg});
        // The restore does not move the state on.
        EXPECT_EQ(g_obd2_com_thrd_state.load(), kObdStateConfig);
        // The copy went through a temporary file that no longer exists.
        EXPECT_EQ(files_in_dir(), 2);
        // A copy made through a temporary file can end up with that file's narrower permissions,
        // so the read bit for others is checked.
        EXPECT_EQ(fs::status(config_).permissions() & fs::perms::others_read,
                  fs::perms::others_read);
    }
}

// Both ways out fail here, the restore and the packet. Each must be logged, and the unusable file
// must survive.
TEST_F(ConfigState, NoFactoryCopyReportsTheFailedRestore) {
    write_file(config_, "not json");
    set_publish_fails(true);
    std::string log = step();
    EXPECT_NE(log.find("OBD2_ERROR : Failed to restore default config file!"), std::string::npos)
        << log;
    EXPECT_NE(log.find("OBD2_ERROR : Error while publishing wrong config error packet."),
              std::string::npos)
        << log;
    EXPECT_EQ(read_file(config_), "not json");  // left as it was, not truncated
    EXPECT_EQ(files_in_dir(), 2);
}

// The file parses, so the restore must not be tried even though the bit rate is unusable: the
// user's own padding and sensors would be lost.
TEST_F(ConfigState, BitRateZeroReportsWithoutRestoring) {
    write_file(default_, kFactory);
    const std::string own =
        R"({"can_port": {"padding": 170, "BR": 0}, "live_page": {"sensors": [{"name": "ENGRPM",)"
        R"( "show": 1}]}, "show_dtc": {"STRDTC": 1, "PRMDTC": 1}})";
    write_file(config_, own);
    std::string log = step();
    EXPECT_NE(log.find("=== CAN Config ===\nPadding: 170\nBitrate: 0\n\n=== Live Sensors ===\n"
                       "Sensor 1: ENGRPM\n\n=== DTC Names ===\nDTC 1: STRDTC\nDTC 2: PRMDTC\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("OBD2_ERROR : Incorrect bitrate"), std::string::npos);
    // Matches neither a successful nor any other message about a restored file.
    EXPECT_EQ(log.find("restored"), std::string::npos);
    EXPECT_EQ(read_file(config_), own);
    EXPECT_EQ(published(), std::vector<std::string>{kWrongCfg});
    EXPECT_EQ(g_obd2_com_thrd_state.load(), kObdStateConfig);
}

LogClock::time_point g_log_now{};
LogClock::time_point test_log_now() {
    return g_log_now;
}

// A configuration that stays unusable is retried every second as before, and a WRNGCFG
// goes out every time, but its lines are logged once, then summarised after 10 s; the
// step that gets further logs the end with the count.
TEST_F(ConfigState, FailureThatLastsIsLoggedOnceThenSummarisedThenEnded) {
    g_log_now = LogClock::time_point(std::chrono::hours(1));
    set_log_clock(test_log_now);
    write_file(config_, "not json");  // and no factory copy to restore
    std::vector<std::string> logs;
    // Seconds from the first step, not gaps: the second failure falls inside the 10 s and the
    // third ends them.
    for (int at_s : {0, 1, 10}) {
        g_log_now = LogClock::time_point(std::chrono::hours(1) + std::chrono::seconds(at_s));
        logs.push_back(step());
    }
    // Parses now, but still has bit rate 0. The parse failure ends while the step goes on to fail
    // for another reason.
    write_file(config_, R"({"can_port": {"padding": 0, "BR": 0}, "show_dtc": {"STRDTC": 1}})");
    // 11 s after the first failure, hence "11.0 s" in the end lines.
    g_log_now += std::chrono::seconds(1);
    logs.push_back(step());
    // The fixture's TearDown does not touch the clock, so it is withdrawn here.
    set_log_clock(nullptr);

    EXPECT_EQ(logs[0],
              "Error: JSON parse failed\n"
              "OBD2_ERROR : Error while parsing json.\n"
              "OBD2_ERROR : Failed to restore default config file!\n");
    EXPECT_EQ(logs[1], "");
    // The two repeats are those at 1 s and 10 s. The restore line has no counts of its own: it
    // shows up when the parse lines do and stays away when they are silent.
    EXPECT_EQ(logs[2],
              "Error: JSON parse failed (repeated 2 times in 10 s, 3 in all)\n"
              "OBD2_ERROR : Error while parsing json. (repeated 2 times in 10 s, 3 in all)\n"
              "OBD2_ERROR : Failed to restore default config file!\n");
    // rfind with position 0 can only match at the start, so the result 0 means that the log begins
    // with this text.
    EXPECT_EQ(logs[3].rfind("OBD2_INFO : JSON parse failed ended after 3 times in 11.0 s\n"
                            "OBD2_INFO : Error while parsing json ended after 3 times in 11.0 s\n"
                            "=== CAN Config ===\n",
                            0),
              0U)
        << logs[3];
    EXPECT_NE(logs[3].find("OBD2_ERROR : Incorrect bitrate\n"), std::string::npos) << logs[3];
    // One packet for each of the four steps, including the one that logged nothing.
    EXPECT_EQ(published(), std::vector<std::string>(4, kWrongCfg));
}

}  // namespace
