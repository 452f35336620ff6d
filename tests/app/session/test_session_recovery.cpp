// The session machine after a mode detection that found no ECU: the first answered
// heartbeat must start detection and the information sequence again, and the next DTC read
// and live request must be served. The machine runs pass by pass on the test's thread; the
// ECU is a stand-in on a socketpair that can be busy (every request answered only with the
// response-pending frame of a read still under way) or answering.
//
// The session writes the ECU information file at its fixed path: the program runs in a
// private mount namespace (run_with_private_configs.sh).

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/base/globals.h"
#include "app/base/publish.h"
#include "app/commands/command.h"
#include "app/commands/intake.h"
#include "app/session/th_obd2_com.h"
#include "publish_capture.h"
#include "test_engine_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kVin = "MA1TEST0000000001";
constexpr const char* kCmd11 = R"({"TYP": 1, "CMD": 11})";
constexpr const char* kCmd3 = R"({"TYP": 1, "CMD": 3})";
constexpr const char* kCmd1 = R"({"TYP": 1, "CMD": 1})";
constexpr const char* kCmd2 = R"({"TYP": 1, "CMD": 2})";

// The engine ECU at 0x7E8: every PID answered, the VIN in three frames, the other InfoTypes
// refused, one code of each kind but permanent. While busy, every request gets only the
// 0x78 answer of the DTC read the ECU is still working on, which answers nothing.
std::vector<can_frame> engine_answer(const can_frame& req, bool busy) {
    if (busy) {
        return {make_frame(kEcu11, "03 7F 03 78 00 00 00 00")};
    }
    const uint8_t sid = req.data[1];
    const uint8_t pid = req.data[2];
    switch (sid) {
        case 0x01:
            if (pid == 0x0C) {
                return {make_frame(kEcu11, "04 41 0C 0B B8 00 00 00")};  // 750 rpm
            }
            if (pid == 0x05) {
                return {make_frame(kEcu11, "03 41 05 5A 00 00 00 00")};  // 50 degC
            }
            return {make_frame(
                kEcu11, std::vector<uint8_t>{0x06, 0x41, pid, 0xBE, 0x3E, 0xB8, 0x11, 0x00})};
        case 0x09:
            if (pid == 0x02) {
                std::vector<uint8_t> msg{0x49, 0x02, 0x01};
                msg.insert(msg.end(), kVin, kVin + 17);
                return segment_message(kEcu11, msg, 0x00);
            }
            return {make_frame(kEcu11, std::vector<uint8_t>{0x03, 0x7F, 0x09, 0x31, 0, 0, 0, 0})};
        case 0x03:
            return {make_frame(kEcu11, "04 43 01 03 01 00 00 00")};
        case 0x07:
            return {make_frame(kEcu11, "04 47 01 03 01 00 00 00")};
        case 0x0A:
            return {make_frame(kEcu11, "02 4A 00 00 00 00 00 00")};
        default:
            return {make_frame(kEcu11, std::vector<uint8_t>{0x03, 0x7F, sid, 0x11, 0, 0, 0, 0})};
    }
}

// Hands a command text to intake as the broker link does: decoded first.
void send_command(const char* text) {
    command_for_can(text, command_from_text(text));
}

std::string status_word_of(const std::string& text) {
    cJSON* root = cJSON_Parse(text.c_str());
    std::string word;
    const cJSON* data = cJSON_GetObjectItemCaseSensitive(root, "DATA");
    const cJSON* msg = cJSON_GetObjectItemCaseSensitive(data, "msg");
    if (cJSON_IsString(msg)) {
        word = msg->valuestring;
    }
    cJSON_Delete(root);
    return word;
}

// The "DATA" of every payload reply (not a status message) to cmd, printed compactly.
std::vector<std::string> replies_to(int cmd) {
    std::vector<std::string> out;
    for (const auto& p : captured_publishes()) {
        cJSON* root = cJSON_Parse(p.text.c_str());
        const cJSON* c = cJSON_GetObjectItemCaseSensitive(root, "CMD");
        const cJSON* data = cJSON_GetObjectItemCaseSensitive(root, "DATA");
        if (cJSON_IsNumber(c) && c->valueint == cmd && cJSON_IsObject(data) &&
            cJSON_GetObjectItemCaseSensitive(data, "msg") == nullptr) {
            char* text = cJSON_PrintUnformatted(data);
            out.emplace_back(text != nullptr ? text : "");
            cJSON_free(text);
        }
        cJSON_Delete(root);
    }
    return out;
}

struct RecoveryCase {
    const char* what;
    int ecu_count;        // ECUs detected before the detection that misses
    const char* to_idle;  // the command that takes the machine to idle meanwhile
};

class SessionRecovery : public ::testing::Test {
protected:
    void SetUp() override {
        reset_captured_publishes();
        set_publish_fails(false);
        g_can_cmd.clear();
        {
            std::lock_guard<std::mutex> lock(obd_state_mutex);
            g_cmd_pending = false;
        }
        g_can_padding = 0;
        g_can_bitrate = 500000;
        g_dtc_count = 3;
        std::snprintf(g_dtc_names[0].data(), kNameSize, "STRDTC");
        std::snprintf(g_dtc_names[1].data(), kNameSize, "PNDDTC");
        std::snprintf(g_dtc_names[2].data(), kNameSize, "PRMDTC");
        g_live_sensor_count = 2;
        std::snprintf(g_live_sensor_names[0].data(), kNameSize, "ENGRPM");
        std::snprintf(g_live_sensor_names[1].data(), kNameSize, "COLTMP");
        engine_.respond([this](const can_frame& req) { return engine_answer(req, busy_); });
        // Nothing answers in 29-bit addressing.
        silent29_.respond([](const can_frame&) { return std::vector<can_frame>{}; });
    }
    void TearDown() override {
        engine_.finish();
        silent29_.finish();
    }

    std::vector<std::string> words() const {
        std::vector<std::string> out;
        for (const auto& p : captured_publishes()) {
            EXPECT_EQ(p.topic_index, kTopicResp);
            std::string w = status_word_of(p.text);
            if (!w.empty()) {
                out.push_back(w);
            }
        }
        return out;
    }
    bool said(const std::string& word) const {
        for (const auto& w : words()) {
            if (w == word) {
                return true;
            }
        }
        return false;
    }

    // Runs the machine pass by pass until done() holds; false when it did not within
    // timeout. The machine's log goes to log_.
    bool run_until(const std::function<bool()>& done, std::chrono::seconds timeout) {
        const auto deadline = Clock::now() + timeout;
        ::testing::internal::CaptureStdout();
        bool reached = false;
        while (!(reached = done()) && Clock::now() < deadline) {
            obd_state_step();
        }
        log_ += ::testing::internal::GetCapturedStdout();
        return reached;
    }
    // Starts a new stage of the case: its publishes are looked at on their own, and the
    // status words so far are kept for the checks over the whole case.
    void next_stage() {
        for (const auto& w : words()) {
            case_words_.push_back(w);
        }
        reset_captured_publishes();
    }
    std::string log_tail() const {
        return log_.substr(log_.size() > 4000 ? log_.size() - 4000 : 0);
    }

    // The stages of a case, each run on the machine as the previous one left it.

    // The command arrives while detection runs, the ECU busy: it waits for the
    // detection's outcome, "NOECU", and takes the machine to idle.
    void miss_detection(const RecoveryCase& c) {
        reset_captured_publishes();
        case_words_.clear();
        log_.clear();
        g_ecu_count = c.ecu_count;
        g_ecu_list[0].mode = c.ecu_count > 0 ? kAddrMode11Bit : 0;
        g_flg_supported_pid_list = 1;
        busy_ = true;
        change_obd2_thrd_state(kObdStateModeDetect);
        send_command(c.to_idle);

        ASSERT_TRUE(run_until([] { return g_obd2_com_thrd_state.load() == kObdStateIdle; },
                              std::chrono::seconds(20)))
            << log_tail();
        EXPECT_EQ(words(), std::vector<std::string>{"NOECU"});
    }

    // The ECU is done with the old read; the heartbeat gets its answer and the whole
    // information sequence runs again.
    void recover_on_heartbeat() {
        busy_ = false;
        next_stage();
        ASSERT_TRUE(run_until([this] { return said("SAVSUC") || (said("ECU") && !said("GOTECU")); },
                              std::chrono::seconds(30)))
            << log_tail();
        EXPECT_EQ(words(), (std::vector<std::string>{"ECU", "GOTECU", "MODEDETECTED", "GOTINFO",
                                                     "GOTPID", "SAVSUC"}))
            << log_tail();
        EXPECT_EQ(g_ecu_count, 1);
        EXPECT_EQ(g_flg_supported_pid_list, 1);
        ASSERT_TRUE(run_until([] { return g_obd2_com_thrd_state.load() == kObdStateIdle; },
                              std::chrono::seconds(10)))
            << log_tail();
        // The file the front end reads holds the vehicle again.
        std::ifstream file(kEcuInfoPath);
        std::stringstream saved;
        saved << file.rdbuf();
        EXPECT_NE(saved.str().find(kVin), std::string::npos) << saved.str();
    }

    // The next DTC read is answered with the ECU's codes.
    void serve_dtc_read() {
        next_stage();
        send_command(kCmd1);
        ASSERT_TRUE(
            run_until([] { return !captured_publishes().empty(); }, std::chrono::seconds(30)))
            << log_tail();
        EXPECT_EQ(
            replies_to(1),
            std::vector<std::string>{R"({"STRDTC":["P0301"],"PNDDTC":["P0301"],"PRMDTC":[]})"})
            << log_tail();
    }

    // And a live request with the ECU's values; command 3 ends the stream.
    void serve_live_request() {
        next_stage();
        send_command(kCmd2);
        ASSERT_TRUE(
            run_until([] { return !captured_publishes().empty(); }, std::chrono::seconds(30)))
            << log_tail();
        send_command(kCmd3);
        ASSERT_TRUE(run_until([] { return g_obd2_com_thrd_state.load() == kObdStateIdle; },
                              std::chrono::seconds(10)))
            << log_tail();
        const std::vector<std::string> live = replies_to(2);
        ASSERT_FALSE(live.empty()) << log_tail();
        for (const std::string& l : live) {
            EXPECT_EQ(l, R"({"ENGRPM":750,"COLTMP":50})");
        }
    }

    std::atomic<bool> busy_{false};
    CanPeer engine_{0};
    CanPeer silent29_{1};
    std::string log_;
    std::vector<std::string> case_words_;
};

// At start, the front end's retained command 11 arrives while the ECU is still busy with
// the read a killed daemon began. After a reload (command 10 leads through mode detection
// again) a known ECU is busy, and a command 3 of the front end takes the machine to idle.
const RecoveryCase kCases[] = {
    {"start, ECU busy with an earlier read, retained command 11", 0, kCmd11},
    {"re-detection after a reload, ECU busy, command 3", 1, kCmd3},
};

TEST_F(SessionRecovery, FailedDetectionIsFollowedByDetectionOnceTheEcuAnswers) {
    for (const RecoveryCase& c : kCases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(miss_detection(c));
        ASSERT_NO_FATAL_FAILURE(recover_on_heartbeat());
        ASSERT_NO_FATAL_FAILURE(serve_dtc_read());
        ASSERT_NO_FATAL_FAILURE(serve_live_request());
        next_stage();
        for (const char* failure : {"COMER", "NORES"}) {
            EXPECT_EQ(std::count(case_words_.begin(), case_words_.end(), failure), 0) << failure;
        }
    }
}

}  // namespace
