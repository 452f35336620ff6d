#include "app/services/dtc_clear_service.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "app/base/globals.h"
#include "app/link/obd_bytes.h"
#include "app/link/transport.h"

std::array<uint8_t, 8> g_arr_clear_dtc_cmd{};

namespace {

constexpr uint8_t kSidClearDtcAnswer = 0x44;
constexpr int kBusyRetryLimit = 5;
// Attempts that get no answer or one shorter than 3 bytes; each already waits up to
// 10 s, so the clearing gives up after about 30 s of silence.
constexpr int kNoAnswerLimit = 3;
constexpr long kBusyPauseNs = 300L * 1000 * 1000;
constexpr std::size_t kMinClearAnswer = 3;

std::array<uint8_t, kObdAnswerSize> g_clear_answer{};

}  // namespace

int handle_clear_dtc_command(int mode) {
    int busy_retries = 0;
    int no_answer = 0;
    for (;;) {
        if (prepare_request(g_arr_clear_dtc_cmd.data(), 1, kSidClearDtc,
                            static_cast<uint8_t>(g_can_padding)) != 1) {
            std::printf("OBD2_ERROR : Error while preparing request for clear dtc command\n");
            return 0;
        }
        std::size_t len = 0;
        // The decision rests on the answer bytes alone, not on the transport's result.
        send_obd2_request(mode, g_arr_clear_dtc_cmd.data(), g_arr_clear_dtc_cmd.size(),
                          g_clear_answer.data(), &len, kReqKindClear);
        len = std::min(len, g_clear_answer.size());
        std::printf("RESPONSE FOR CLEAR DTC : \n");
        for (std::size_t i = 0; i < len; ++i) {
            std::printf("[%02x] ", g_clear_answer[i]);
        }
        std::printf("\n\n");

        if (len < kMinClearAnswer) {
            ++no_answer;
            if (no_answer >= kNoAnswerLimit) {
                std::printf("OBD2: No response to Clear DTC request after %d attempts.\n",
                            no_answer);
                return 0;
            }
            continue;
        }
        const uint8_t sid = g_clear_answer[1];
        if (sid == kSidClearDtcAnswer) {
            std::printf("OBD2: DTCs cleared successfully.\n");
            return 1;
        }
        if (sid == kNegativeResponse) {
            const uint8_t nrc = len > 3 ? g_clear_answer[3] : 0;
            if (nrc == kNrcResponsePending) {
                std::printf("OBD2: ECU busy clearing DTCs (NRC=0x78). Retrying...\n");
                ++busy_retries;
                if (busy_retries > kBusyRetryLimit) {
                    std::printf("OBD2: Retry limit reached. Clear DTC failed.\n");
                    return 0;
                }
                pause_ns(kBusyPauseNs);
                continue;
            }
            std::printf("OBD2: Negative Response. NRC=0x%02X\n", nrc);
            return 0;
        }
        std::printf("OBD2: Unexpected response to Clear DTC request.\n");
        return 0;
    }
}
