#include "app/services/live_service.h"

#include <cjson/cJSON.h>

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
constexpr std::size_t kValueTextSize = 48;  // "%.2f" of any clamped catalogue value

std::array<uint8_t, kObdAnswerSize> g_live_answer{};
std::array<float, kMaxSupportedPids> g_live_values{};
std::array<int, kMaxSupportedPids> g_live_answered{};

// Copies cJSON's formatted print into json_output in the layout the front end reads:
// two spaces per level, ": " after keys. Every tab in cJSON's print is layout (tabs in
// strings are escaped): after a key's colon it becomes a space, else two. false when the
// text does not fit.
bool copy_with_space_indent(const char* text) {
    std::size_t used = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        const char* piece = c;
        std::size_t n = 1;
        if (*c == '\t') {
            piece = c != text && c[-1] == ':' ? " " : "  ";
            n = std::strlen(piece);
        }
        if (used + n >= json_output.size()) {
            return false;
        }
        std::memcpy(json_output.data() + used, piece, n);
        used += n;
    }
    json_output[used] = '\0';
    return true;
}

// A live value as the front end reads it: a number with two decimals.
cJSON* live_value(float value) {
    std::array<char, kValueTextSize> text{};
    std::snprintf(text.data(), text.size(), "%.2f", static_cast<double>(value));
    return cJSON_CreateRaw(text.data());
}

// {"TYP":1,"CMD":2,"DATA":{name: value, or "--" when not answered}} for the first count
// entries, into json_output. false when it cannot be built or does not fit.
bool write_live_reply(int count) {
    cJSON* root = cJSON_CreateObject();
    if (root == nullptr) {
        return false;
    }
    cJSON_AddNumberToObject(root, "TYP", 1);
    cJSON_AddNumberToObject(root, "CMD", 2);
    cJSON* data = cJSON_AddObjectToObject(root, "DATA");
    bool built = data != nullptr;
    for (int i = 0; i < count && built; ++i) {
        cJSON* value =
            g_live_answered[i] != 0 ? live_value(g_live_values[i]) : cJSON_CreateString("--");
        built = value != nullptr;
        if (built && !cJSON_AddItemToObject(data, supported_pids[i].name.data(), value)) {
            cJSON_Delete(value);
            built = false;
        }
    }
    char* text = built ? cJSON_Print(root) : nullptr;
    cJSON_Delete(root);
    const bool written = text != nullptr && copy_with_space_indent(text);
    cJSON_free(text);
    return written;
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
    if (!write_live_reply(count)) {
        std::printf("OBD2_ERROR : Error while creating live packet.\n");
        json_output.fill('\0');
        return nullptr;
    }
    std::printf("printing packet before sending (live packet) : %s\n", json_output.data());
    return json_output.data();
}
