/*
 * Asks the vehicle for each catalogue PID in turn and keeps the outcome as one 0/1 flag per
 * catalogue row in g_pid_availability. The JSON builder sends that array as it stands, so a scan
 * or a reset has to run first for it to say anything. The reset replaces scan results with a small
 * default set. Scan and reset also share g_reset_log: the reset feeds it, and the next scan closes
 * the run of repeats.
 */
#include "app/services/supported_pid.h"

#include <cjson/cJSON.h>

#include <cstdio>

#include "app/base/globals.h"
#include "app/base/log_limit.h"
#include "app/base/pid_catalogue.h"
#include "app/base/protocol.h"
#include "app/base/publish.h"
#include "app/link/obd_bytes.h"
#include "app/link/transport.h"

std::array<int, kPidAvailabilitySize> g_pid_availability{};

namespace {

// Rows available by default: ENGLD, COLTMP, FULPRS, INTPRS, ENGRPM.
constexpr std::size_t kDefaultAvailableRows = 5;

std::array<uint8_t, kObdAnswerSize> g_scan_answer{};

// While no ECU answers, mode detection resets the data about once a second: the reset
// is logged once, then summarised, until an ECU is scanned again. OBD thread only.
RepeatLog g_reset_log{"OBD2_INFO : RESETING SUPPORTED PID CONFIG FILE, again and again,"};

}  // namespace

int get_supported_pid_list(int mode) {
    log_repeat_end(g_reset_log);
    g_pid_availability.fill(0);
    std::printf("Checking supported PIDs one by one...\n");
    std::array<uint8_t, kObdRequestSize> request{};
    for (std::size_t i = 0; i < kPidCount; ++i) {
        const uint8_t pid = pids[i].pid;
        if (prepare_request(request.data(), 2, kSidCurrentData, pid) != 1) {
            std::printf("OBD2_ERROR: Failed to prepare request for PID 0x%02X\n", pid);
            // The row keeps the 0 from the fill above, so a PID that could not be requested counts
            // as not available.
            continue;
        }
        std::size_t len = 0;
        const int rc = send_obd2_request(mode, request.data(), request.size(), g_scan_answer.data(),
                                         &len, kReqKindScan);
        // Only the presence of an answer counts here; its bytes are not checked for a usable
        // value. handle_live_mode makes that stricter check itself.
        if (rc == kObdAnswer && len > 0) {
            g_pid_availability[i] = 1;
            std::printf("PID 0x%02X → AVAILABLE \n", pid);
        } else {
            g_pid_availability[i] = 0;
            std::printf("PID 0x%02X → NOT AVAILABLE \n", pid);
        }
    }
    const int status = 1;
    std::printf("\nPID Availability:\n[");
    for (std::size_t i = 0; i < kPidAvailabilitySize; ++i) {
        std::printf("%d%s", g_pid_availability[i], i + 1 < kPidAvailabilitySize ? "," : "");
    }
    std::printf("]\n====================\nreturning l_status : %d\n===================\n", status);

    if (publish_status(kCmdStatus, kErrNone, kMsgGotPid) != 1) {
        log_publish_failure("OBD2_ERROR : Error while publishing PID STATUS packet\n");
        return 0;
    }
    return status;
}

char* create_supported_pid_json() {
    cJSON* root = cJSON_CreateObject();
    if (root == nullptr) {
        return nullptr;
    }
    cJSON* data = cJSON_CreateIntArray(g_pid_availability.data(),
                                       static_cast<int>(g_pid_availability.size()));
    if (data == nullptr) {
        cJSON_Delete(root);
        return nullptr;
    }
    cJSON_AddNumberToObject(root, "TYP", 1);
    cJSON_AddNumberToObject(root, "CMD", 11);
    // From here root owns data, so the one cJSON_Delete below releases both; the printed text is a
    // separate allocation.
    cJSON_AddItemToObject(root, "DATA", data);
    char* text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    return text;
}

void reset_pid_availability() {
    log_repeat(g_reset_log, stdout, "OBD2_INFO : RESETING SUPPORTED PID CONFIG FILE\n");
    g_pid_availability.fill(0);
    for (std::size_t i = 0; i < kDefaultAvailableRows; ++i) {
        g_pid_availability[i] = 1;
    }
}
