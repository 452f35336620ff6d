#include "app/session/th_obd2_com.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include <cjson/cJSON.h>

#include "app/base/config.h"
#include "app/base/globals.h"
#include "app/base/log_limit.h"
#include "app/base/protocol.h"
#include "app/base/publish.h"
#include "app/commands/intake.h"
#include "app/link/can_link.h"
#include "app/link/transport.h"
#include "app/services/dtc_clear_service.h"
#include "app/services/dtc_service.h"
#include "app/services/live_service.h"
#include "app/services/supported_pid.h"
#include "app/services/vehicle_info.h"

namespace {

using std::chrono::milliseconds;

// A command is pending (g_cmd_pending) from its intake until state 4 takes it.
// While the machine runs its connection sequence (configuration, sockets, mode detection,
// vehicle information) the command waits; it runs as soon as the sequence ends in idle,
// or when mode detection finds no ECU. A step that ends in idle yields to a pending
// command instead of writing its own next state over it, so no command is lost.

// Values local to the OBD thread.
int g_socket_fail_count = 0;
int g_cmd_number = 0;
int g_cmd_fail_count = 0;
int g_negative_answer_count = 0;
int g_heartbeat_tick = 0;

constexpr int kHeartbeatTicks = 4;
constexpr int kMaxCmdRetries = 2;
constexpr int kMaxNegativeAnswers = 2;
// At start the first status messages wait at most this long for the broker link, so that
// they are not lost while the link is still being set up; while the link holds early
// publishes for its first connection, the wait ends at once.
constexpr int kLinkWaitAtStartMs = 5000;

// Steps that fail the same way at every retry are logged once, then summarised; their
// end is logged when the step succeeds (log_limit.h). OBD thread only.
RepeatLog g_socket_fail_log{"OBD2_INFO : INIT CAN SOCKET FAILED"};
RepeatLog g_mode_detect_log{"OBD2_INFO : ECU MODE DETECTION FAILED"};
RepeatLog g_config_parse_log{"OBD2_INFO : Error while parsing json"};
RepeatLog g_bitrate_log{"OBD2_INFO : Incorrect bitrate"};
RepeatLog g_can_setup_log{"OBD2_INFO : CAN SETUP FAILED"};

// The link refused a status of the vehicle information step: the step runs again once
// the link is back rather than at once, so that a broker that stays away costs no CAN
// traffic, CPU or log lines. Each pass waits at most this long for the link.
bool g_info_unpublished = false;
constexpr int kInfoLinkWaitMs = 5000;

// Next state of a step of the connection sequence: a pending command waits for its end.
void next_state_hold(int state) {
    std::lock_guard<std::mutex> lock(obd_state_mutex);
    change_obd2_thrd_state(state);
}

// Next state of a step that ends in idle or a command: a pending command goes first.
void next_state_yield(int state) {
    std::lock_guard<std::mutex> lock(obd_state_mutex);
    change_obd2_thrd_state(g_cmd_pending ? kObdStateCmdReceived : state);
}

// Sleeps, but wakes at once when a command arrives.
void sleep_unless_command(milliseconds duration) {
    std::unique_lock<std::mutex> lock(obd_state_mutex);
    g_obd_wake.wait_for(lock, duration, [] { return g_cmd_pending; });
}

void sleep_for(milliseconds duration) {
    std::this_thread::sleep_for(duration);
}

void publish_wrong_config() {
    if (publish_status(kCmdStatus, kErrFailed, kMsgWrongCfg) != 1) {
        log_publish_failure("OBD2_ERROR : Error while publishing wrong config error packet.\n");
    }
}

void log_config_values() {
    std::printf("=== CAN Config ===\n");
    std::printf("Padding: %d\n", g_can_padding);
    std::printf("Bitrate: %d\n", g_can_bitrate);
    std::printf("\n=== Live Sensors ===\n");
    for (int i = 0; i < g_live_sensor_count; ++i) {
        std::printf("Sensor %d: %s\n", i + 1, g_live_sensor_names[i].data());
    }
    std::printf("\n=== DTC Names ===\n");
    for (int i = 0; i < g_dtc_count; ++i) {
        std::printf("DTC %d: %s\n", i + 1, g_dtc_names[i].data());
    }
}

// Socket opening.
void obd_state_socket_step() {
    if (init_can_socket() != 0) {
        log_repeat_end(g_socket_fail_log);
        next_state_hold(kObdStateModeDetect);
        return;
    }
    log_repeat(g_socket_fail_log, stdout, "OBD2_ERROR : INIT CAN SOCKET FAILED -> RETRYING[%d]\n",
               g_socket_fail_count);
    ++g_socket_fail_count;
    sleep_for(milliseconds(100));
    next_state_hold(kObdStateSocket);
}

// Mode detection.
void obd_state_mode_detect_step() {
    uint8_t probe[kObdRequestSize];
    uint8_t answer[kObdAnswerSize];
    std::size_t answer_len = 0;
    if (prepare_request(probe, 0x02, 0x01, 0x00) != 1) {
        std::printf("OBD2_ERROR : Error while creating request while detecting mode.\n");
        return;
    }
    int result = detect_mode(probe, sizeof(probe), answer, &answer_len);
    if (result == 0) {
        log_repeat(g_mode_detect_log, stdout,
                   "OBD2_ERROR : ECU MODE DETECTION FAILED. Retrying...\n");
        if (reset_supported_pid() == 0) {
            std::printf("OBD2_ERROR : Error while reseting supported pid's\n");
        }
        // The data is reset: should a command take the machine to idle now, the first
        // answered heartbeat must detect the ECU and read its information again.
        g_flg_supported_pid_list = 0;
        publish_status(kCmdStatus, kErrFailed, kMsgNoEcu);
        sleep_unless_command(milliseconds(1000));
        // Without an ECU a pending command runs now; otherwise detection goes on.
        std::lock_guard<std::mutex> lock(obd_state_mutex);
        if (g_cmd_pending) {
            change_obd2_thrd_state(kObdStateCmdReceived);
        }
        return;
    }
    log_repeat_end(g_mode_detect_log);
    std::printf("response for mode detection : ");
    for (std::size_t i = 0; i < answer_len && i < sizeof(answer); ++i) {
        std::printf("[%2x] ", answer[i]);
    }
    std::printf("\n");
    g_ecu_list[0].mode = (result == kAddrMode29Bit) ? kAddrMode29Bit : kAddrMode11Bit;
    g_ecu_list[0].answer_id = g_obd2_answer_id;  // the first ECU to answer is the session's
    g_ecu_count = 1;
    std::printf("OBD2_INFO : Detected ECU with %s mode.\n",
                g_ecu_list[0].mode == kAddrMode29Bit ? "29-bit" : "11-bit");
    if (publish_status(kCmdStatus, kErrNone, kMsgModeDetected) != 1) {
        log_publish_failure("OBD2_ERROR : Error while publishing MODEDETECTED packet\n");
    }
    g_flg_supported_pid_list = 1;
    next_state_hold(kObdStateVehicleInfo);
}

// Releases a JSON text that a step built only for what building it does; logs
// failed_line when none was built.
void release_built_text(char* text, const char* failed_line) {
    if (text == nullptr) {
        std::printf("%s\n", failed_line);
        return;
    }
    cJSON_free(text);
}

// Vehicle information, for each ECU entry.
void obd_state_vehicle_info_step() {
    if (g_info_unpublished) {
        if (!wait_publish_ready(kInfoLinkWaitMs)) {
            return;
        }
        g_info_unpublished = false;
    }
    for (int i = 0; i < g_ecu_count; ++i) {
        int mode = g_ecu_list[i].mode;
        if (get_vehicle_info(mode) == 0) {
            std::printf("OBD2_ERROR : Error while getting information packet.\n");
        }
        if (compare_vehicle_info_with_saved() == 1) {
            publish_status(kCmdStatus, kErrNone, kMsgGotInfo);
            publish_status(kCmdStatus, kErrNone, kMsgGotPid);
            publish_status(kCmdStatus, kErrNone, kMsgSavSuc);
            next_state_yield(kObdStateIdle);
            continue;
        }
        // Called for the protocol text it sets, which save_ecu_info_json writes; the JSON
        // text itself is not needed here.
        release_built_text(build_vehicle_info_json(mode, g_can_bitrate),
                           "OBD2_ERROR : Error while building vehicle information json");
        if (publish_status(kCmdStatus, kErrNone, kMsgGotInfo) != 1) {
            log_publish_failure("OBD2_ERROR : Error while publishing GOTINFO packet\n");
            g_info_unpublished = true;
            return;
        }
        if (get_supported_pid_list(mode) != 1) {
            std::printf("OBD2_ERROR : Error while getting supported pid list.\n");
        }
        // Built only as a check that the scanned list prints.
        release_built_text(create_supported_pid_json(),
                           "OBD2_ERROR : Error while preparing supported pid list");
        if (publish_status(kCmdStatus, kErrNone, kMsgSavSuc) != 1) {
            log_publish_failure("OBD2_ERROR : Error while sending SAVSUC packet.\n");
            g_info_unpublished = true;
            return;
        }
        if (save_ecu_info_json() == 0) {
            std::printf("OBD2_ERROR : Error while saving ecu info json.\n");
        }
        next_state_yield(kObdStateIdle);
    }
}

// Command execution.
void obd_state_cmd_exec_step() {
    if (handle_received_cmd(g_cmd_number) == 1) {
        return;
    }
    if (g_cmd_fail_count > kMaxCmdRetries) {
        std::printf("OBD2_ERROR : NO COMMUNICATION WITH ECU.\n");
        g_cmd_fail_count = 0;
        next_state_yield(kObdStateIdle);
        return;
    }
    std::printf("OBD2_ERROR : Error while handling received command--- Retrying [%d]\n",
                g_cmd_fail_count);
    ++g_cmd_fail_count;
    // The state stays as the command left it; a new command has already set state 4.
    sleep_unless_command(milliseconds(1000));
}

// Publishes an error status of a command; build and publish failures get their lines.
// Returns 1 when published.
int publish_cmd_error(int cmd, const char* word, const char* publish_fail_line) {
    int res = publish_status(cmd, kErrFailed, word);
    if (res < 0) {
        std::printf("OBD2_ERROR : Error while creating error packet.\n");
        return 0;
    }
    if (res == 0) {
        log_publish_failure("%s\n", publish_fail_line);
        return 0;
    }
    return 1;
}

// A read asked for before any ECU was detected: "COMER", then idle.
int report_no_ecu(int cmd, const char* publish_fail_line) {
    std::printf("OBD2_ERROR : Error while communicating with ecu device [ecu count] : [ %d ]\n",
                g_ecu_count);
    int res = publish_status(cmd, kErrFailed, kMsgComErr);
    if (res < 0) {
        std::printf("OBD2_ERROR : Error while creating error packet.\n");
        return 0;
    }
    next_state_yield(kObdStateIdle);
    if (res == 0) {
        log_publish_failure("%s\n", publish_fail_line);
        return 0;
    }
    return 1;
}

int handle_dtc_read() {
    if (g_ecu_count <= 0) {
        return report_no_ecu(kCmdDtcRead, "OBD2_ERROR : Error while publishing dtc error packet.");
    }
    bool unanswered = false;
    const char* reply = handle_dtc_command(&unanswered);
    if (reply == nullptr && unanswered) {
        // Every request already waited its full time: asking again only keeps the session
        // from its heartbeat, which reports a lost ECU.
        publish_cmd_error(kCmdDtcRead, kMsgNoRes,
                          "OBD2_ERROR : Error while publishing DTC packet.");
        next_state_yield(kObdStateIdle);
        return 1;
    }
    if (reply == nullptr) {
        std::printf("OBD2_ERROR : Error while getting response.\n");
        publish_cmd_error(kCmdDtcRead, kMsgNoRes,
                          "OBD2_ERROR : Error while publishing DTC packet.");
        return 0;
    }
    if (publish_data(kTopicResp, reply) != 1) {
        log_publish_failure("OBD2_ERROR : Error while publishing DTC packet.\n");
        return 0;
    }
    final_json.fill('\0');
    next_state_yield(kObdStateIdle);
    return 1;
}

int handle_live_read() {
    if (g_ecu_count <= 0) {
        return report_no_ecu(kCmdLive, "OBD2_ERROR : Error while publishing live error packet.");
    }
    for (int i = 0; i < g_ecu_count; ++i) {
        int mode = g_ecu_list[i].mode;
        if (get_pid_list(mode) == 0) {
            std::printf("OBD2_ERROR : Error while getting supported pid's.\n");
            return 0;
        }
        if (handle_live_mode(0, mode) == nullptr) {
            std::printf("OBD2_ERROR : Error while getting live packet.\n");
            publish_cmd_error(kCmdLive, kMsgNoRes,
                              "OBD2_ERROR : Error while publishing LIVE no response packet.");
            return 0;
        }
        if (publish_data(kTopicResp, json_output.data()) != 1) {
            log_publish_failure("OBD2_ERROR : Error while publishing LIVE packet.\n");
            return 0;
        }
        json_output.fill('\0');
    }
    return 1;
}

int handle_dtc_clear() {
    if (g_ecu_count <= 0) {
        next_state_yield(kObdStateIdle);
        return 1;
    }
    for (int i = 0; i < g_ecu_count; ++i) {
        if (handle_clear_dtc_command(g_ecu_list[i].mode) == 0) {
            std::printf("OBD2_ERROR : Error while clearing dtc\n");
            publish_cmd_error(kCmdDtcClear, kMsgNoRes,
                              "OBD2_ERROR : Error while sending error packet.");
            return 0;
        }
        sleep_for(milliseconds(4000));
        int res = publish_status(kCmdDtcClear, kErrNone, kMsgDtcCleared);
        if (res < 0) {
            std::printf("OBD2_ERROR : Error while creating dtc clear success packet.\n");
            return 0;
        }
        if (res == 0) {
            log_publish_failure("OBD2_ERROR : Error while sending sucess packet.\n");
            return 0;
        }
        next_state_yield(kObdStateIdle);
    }
    return 1;
}

}  // namespace

int parse_received_cmd() {
    const Command command = g_can_cmd.value();
    std::printf("[DEBUG] TYP=%d, CMD=%d\n", command.typ, command.cmd);
    return command.cmd;
}

int detect_mode(const uint8_t* request, std::size_t request_len, uint8_t* answer,
                std::size_t* answer_len) {
    int res =
        send_obd2_request(kAddrMode11Bit, request, request_len, answer, answer_len, kReqKindProbe);
    if (res == kObdAnswer) {
        return kAddrMode11Bit;
    }
    if (res == kObdNegative) {
        return -2;
    }
    res =
        send_obd2_request(kAddrMode29Bit, request, request_len, answer, answer_len, kReqKindProbe);
    if (res == kObdAnswer) {
        return kAddrMode29Bit;
    }
    if (res == kObdNegative) {
        return -2;
    }
    return 0;
}

int handle_received_cmd(int cmd) {
    switch (cmd) {
        case kCmdDtcRead:
            return handle_dtc_read();
        case kCmdLive:
            return handle_live_read();
        case kCmdDtcClear:
            return handle_dtc_clear();
        case kCmdReload:
            next_state_hold(kObdStateConfig);
            return 1;
        default:  // 3, 7, 11 and numbers without a meaning
            next_state_yield(kObdStateIdle);
            return 1;
    }
}

void obd_state_config_step(const char* config_path, const char* default_path) {
    if (parse_config_json(config_path) == 0) {
        // The restore's outcome belongs to the same attempt: it is logged with its line.
        const bool logged =
            log_repeat(g_config_parse_log, stdout, "OBD2_ERROR : Error while parsing json.\n");
        const bool restored = restore_default_config(config_path, default_path);
        if (logged) {
            std::printf(restored ? "Default config restored successfully.\n"
                                 : "OBD2_ERROR : Failed to restore default config file!\n");
        }
        publish_wrong_config();
        sleep_for(milliseconds(1000));
        return;
    }
    log_repeat_end(g_config_parse_log);
    // The values are logged once while the same bit rate keeps being refused.
    if (!repeat_active(g_bitrate_log)) {
        log_config_values();
    }
    if (g_can_bitrate <= 0) {
        log_repeat(g_bitrate_log, stdout, "OBD2_ERROR : Incorrect bitrate\n");
        publish_wrong_config();
        sleep_for(milliseconds(1000));
        return;
    }
    log_repeat_end(g_bitrate_log);
    if (can_setup("can0", g_can_bitrate) == 0) {
        publish_status(kCmdStatus, kErrFailed, kMsgCanErr);
        log_repeat(g_can_setup_log, stdout, "OBD2_ERROR : CAN SETUP FAILED.\n");
        sleep_for(milliseconds(1000));
        return;
    }
    log_repeat_end(g_can_setup_log);
    next_state_hold(kObdStateSocket);
}

void obd_state_cmd_received_step() {
    {
        std::lock_guard<std::mutex> lock(obd_state_mutex);
        g_cmd_pending = false;
    }
    int cmd = parse_received_cmd();
    if (cmd == 0) {
        std::printf("OBD2_ERROR : CAN command detection failed.\n");
        sleep_unless_command(milliseconds(1000));
        return;
    }
    g_cmd_number = cmd;
    g_cmd_fail_count = 0;
    next_state_yield(kObdStateCmdExec);
}

void obd_state_idle_step() {
    std::unique_lock<std::mutex> lock(obd_state_mutex);
    if (g_obd2_com_thrd_state.load() != kObdStateIdle) {
        return;  // a command arrived before this pass began
    }
    if (g_heartbeat_tick < kHeartbeatTicks) {
        ++g_heartbeat_tick;
        lock.unlock();
        sleep_unless_command(milliseconds(1000));
        return;
    }
    uint8_t probe[kObdRequestSize];
    uint8_t answer[kObdAnswerSize];
    std::size_t answer_len = 0;
    if (prepare_request(probe, 0x02, 0x01, 0x00) != 1) {
        std::printf("OBD2_ERROR : Error while creating request heartbeat\n");
        g_heartbeat_tick = 0;
        return;
    }
    int result = detect_mode(probe, sizeof(probe), answer, &answer_len);
    if (result == -2 && g_negative_answer_count <= kMaxNegativeAnswers) {
        ++g_negative_answer_count;
        lock.unlock();
        sleep_unless_command(milliseconds(1000));
        return;
    }
    if (result == 0 || result == -2) {
        publish_status(kCmdStatus, kErrFailed, kMsgNoEcu);
        g_heartbeat_tick = 0;
        if (g_flg_supported_pid_list == 1 && reset_supported_pid() == 0) {
            std::printf("OBD2_ERROR : Error while reseting supported pid's\n");
        }
        g_flg_supported_pid_list = 0;
        return;
    }
    publish_status(kCmdStatus, kErrNone, kMsgEcu);
    if (g_flg_supported_pid_list == 0) {
        publish_status(kCmdStatus, kErrNone, kMsgGotEcu);
        change_obd2_thrd_state(kObdStateModeDetect);
    }
    g_flg_supported_pid_list = 1;
    g_heartbeat_tick = 0;
}

void obd_state_step() {
    switch (g_obd2_com_thrd_state.load()) {
        case kObdStateConfig:
            obd_state_config_step(kConfigPath, kDefaultConfigPath);
            break;
        case kObdStateSocket:
            obd_state_socket_step();
            break;
        case kObdStateModeDetect:
            obd_state_mode_detect_step();
            break;
        case kObdStateVehicleInfo:
            obd_state_vehicle_info_step();
            break;
        case kObdStateCmdReceived:
            obd_state_cmd_received_step();
            break;
        case kObdStateIdle:
            obd_state_idle_step();
            break;
        case kObdStateCmdExec:
            obd_state_cmd_exec_step();
            break;
        default:
            sleep_unless_command(milliseconds(1000));
            break;
    }
}

void* obd2_com_thrd_main(void*) {
    wait_publish_ready(kLinkWaitAtStartMs);
    remove_leftover_temporaries();
    // A file that holds the last scanned vehicle is kept, so that the same vehicle takes
    // the short path after a restart and the file keeps its availability and protocol.
    // Any other vehicle is scanned and written anew; no ECU at all resets it.
    if (saved_vehicle_present_at(kEcuInfoPath) == 1) {
        std::printf("OBD2_INFO : keeping the saved ECU information of the last vehicle\n");
    } else if (reset_supported_pid() == 0) {
        std::printf("OBD2_ERROR : Error while reseting supported pid's\n");
    }
    next_state_hold(kObdStateConfig);
    for (;;) {
        obd_state_step();
    }
    return nullptr;
}
