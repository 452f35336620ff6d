#include "app/services/live_service.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/base/config.h"
#include "app/base/globals.h"
#include "app/base/pid_catalogue.h"
#include "app/link/obd_bytes.h"
#include "app/link/transport.h"

std::array<LivePidEntry, kMaxSupportedPids> supported_pids{};
int g_supported_pid_count = 0;

namespace {

constexpr std::size_t kMinLiveAnswer = 3;
constexpr long kPauseAfterRequestNs = 100L * 1000 * 1000;
constexpr std::size_t kRowSize = 128;

std::array<uint8_t, kObdAnswerSize> g_live_answer{};
std::array<float, kMaxSupportedPids> g_live_values{};
std::array<int, kMaxSupportedPids> g_live_answered{};

// Appends text to json_output, bounded by its size (the text stays terminated).
void append_output(std::size_t& used, const char* text) {
    const std::size_t room = json_output.size() - 1 - used;
    const std::size_t n = std::min(std::strlen(text), room);
    std::memcpy(json_output.data() + used, text, n);
    used += n;
    json_output[used] = '\0';
}

}  // namespace

int get_pid_list(int /*mode*/) {
    g_supported_pid_count = 0;
    std::array<std::array<char, kNameSize>, kMaxLiveSensors> names{};
    int count = 0;
    get_live_info(&count, names[0].data(), kNameSize);
    count = std::clamp(count, 0, static_cast<int>(kMaxLiveSensors));
    for (int i = 0; i < count; ++i) {
        if (g_supported_pid_count >= static_cast<int>(kMaxSupportedPids)) {
            break;
        }
        names[i].back() = '\0';
        const uint8_t pid = get_pid_from_name(names[i].data());
        if (pid == 0) {
            continue;
        }
        LivePidEntry& entry = supported_pids[static_cast<std::size_t>(g_supported_pid_count)];
        entry.pid = pid;
        std::snprintf(entry.name.data(), entry.name.size(), "%s", names[i].data());
        ++g_supported_pid_count;
    }
    std::printf("Supported PIDs (%d):\n", g_supported_pid_count);
    for (int i = 0; i < g_supported_pid_count; ++i) {
        std::printf("PID: 0x%02X, Name: %s\n", supported_pids[i].pid,
                    supported_pids[i].name.data());
    }
    return 1;
}

char* handle_live_mode(int /*ecu_index*/, int mode) {
    json_output.fill('\0');
    const int count = std::clamp(g_supported_pid_count, 0, static_cast<int>(kMaxSupportedPids));
    int answered = 0;
    std::printf("pid count : %d\n", count);
    std::array<uint8_t, kObdRequestSize> request{};
    for (int i = 0; i < count; ++i) {
        g_live_values[i] = 0.0f;
        g_live_answered[i] = 0;
        const uint8_t pid = supported_pids[i].pid;
        if (prepare_request(request.data(), 2, kSidCurrentData, pid) != 1) {
            std::printf("OBD2_ERROR : Error while creating request for live mode.\n");
            continue;
        }
        std::size_t len = 0;
        const int rc = send_obd2_request(mode, request.data(), request.size(), g_live_answer.data(),
                                         &len, kReqKindLive);
        len = std::min(len, g_live_answer.size());
        // An answer without the data bytes its PID needs has no value, like no answer.
        if (rc == kObdAnswer && len >= kMinLiveAnswer &&
            pid_answer_has_value(pid, g_live_answer.data(), len) == 1) {
            std::printf("response of live request (PID %X):\n", pid);
            for (std::size_t b = 0; b < len; ++b) {
                std::printf(" [ %X ] ", g_live_answer[b]);
            }
            std::printf("\n\n");
            g_live_values[i] = calculate_physical_value(pid, g_live_answer.data(), len);
            g_live_answered[i] = 1;
            ++answered;
        }
        pause_ns(kPauseAfterRequestNs);
    }
    if (answered == 0) {
        json_output.fill('\0');
        return nullptr;
    }
    std::size_t used = 0;
    append_output(used, "{\n  \"TYP\": 1,\n  \"CMD\": 2,\n  \"DATA\": {\n");
    std::array<char, kRowSize> row{};
    for (int i = 0; i < count; ++i) {
        const char* sep = i + 1 < count ? "," : "";
        if (g_live_answered[i] != 0) {
            std::snprintf(row.data(), row.size(), "    \"%s\": %.2f%s\n",
                          supported_pids[i].name.data(), static_cast<double>(g_live_values[i]),
                          sep);
        } else {
            std::snprintf(row.data(), row.size(), "    \"%s\": \"--\"%s\n",
                          supported_pids[i].name.data(), sep);
        }
        append_output(used, row.data());
    }
    append_output(used, "  }\n}");
    std::printf("printing packet before sending (live packet) : %s\n", json_output.data());
    return json_output.data();
}
