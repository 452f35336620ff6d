// The saved vehicle of the ECU information file across a reset and a restart.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/services/supported_pid.h"
#include "app/services/vehicle_info.h"

namespace {

namespace fs = std::filesystem;

class SavedVehicle : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("saved-vehicle-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        path_ = (dir_ / "ecu_info.json").string();
    }
    void TearDown() override { fs::remove_all(dir_); }
    void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }

    fs::path dir_;
    std::string path_;
};

TEST_F(SavedVehicle, PresentOnlyWithARealVid) {
    struct Case {
        const char* text;  // nullptr: no file
        int present;
    };
    const Case cases[] = {
        {nullptr, 0},
        {"not json", 0},
        {R"({"LIVE_PIDS": {}})", 0},
        {R"({"ECU_INFO": {"VID": "N/A", "CID": "C"}})", 0},
        {R"({"ECU_INFO": {"VID": ""}})", 0},
        {R"({"ECU_INFO": {"VID": 17}})", 0},
        {R"({"ECU_INFO": {"VID": "MA1TEST0000000001", "CID": "N/A"}})", 1},
    };
    for (const auto& c : cases) {
        fs::remove(path_);
        if (c.text != nullptr) {
            write(c.text);
        }
        EXPECT_EQ(saved_vehicle_present_at(path_.c_str()), c.present)
            << (c.text ? c.text : "(no file)");
    }
}

TEST_F(SavedVehicle, ResetForgetsTheVehicleSoItIsScannedAgain) {
    g_vehicle_info_count = 1;
    g_vehicle_info[0].info_type = 0x02;
    std::snprintf(g_vehicle_info[0].text.data(), g_vehicle_info[0].text.size(), "%s",
                  "MA1TEST0000000001");
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(save_ecu_info_json_at(path_.c_str()), 1);
    EXPECT_EQ(saved_vehicle_present_at(path_.c_str()), 1);
    ASSERT_EQ(reset_supported_pid_at(path_.c_str()), 1);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_vehicle_info_count, 0);
    EXPECT_EQ(saved_vehicle_present_at(path_.c_str()), 0);
    // The same vehicle read again no longer matches the reset file: a full scan follows.
    g_vehicle_info_count = 1;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(compare_vehicle_info_with_saved_at(path_.c_str()), 0);
    ::testing::internal::GetCapturedStdout();
}

}  // namespace
