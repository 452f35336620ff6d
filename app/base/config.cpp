#include "app/base/config.h"

#include <cjson/cJSON.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/base/globals.h"
#include "app/base/log_limit.h"
#include "common/files.h"

namespace {

// Copies at most 63 characters and a terminator into a 64-byte name slot.
void copy_name(char* slot, const char* name) {
    std::size_t len = strnlen(name, kNameSize - 1);
    std::memcpy(slot, name, len);
    slot[len] = '\0';
}

bool is_integer_one(const cJSON* item) {
    return cJSON_IsNumber(item) && json_number_to_int(item->valuedouble) == 1;
}

// The configuration is retried every second while it stays unusable: each failure is
// logged once, then summarised, and its end logged when the file loads (log_limit.h).
RepeatLog g_read_fail_log{"OBD2_INFO : File open failed"};
RepeatLog g_parse_fail_log{"OBD2_INFO : JSON parse failed"};
RepeatLog g_factory_fail_log{"OBD2_INFO : cannot read the factory configuration"};
RepeatLog g_replace_fail_log{"OBD2_INFO : cannot replace the configuration"};

// Padding and bit rate of "can_port"; a key that is missing or not a number leaves its
// value as it was.
void read_can_port(const cJSON* root) {
    const cJSON* can_port = cJSON_GetObjectItemCaseSensitive(root, "can_port");
    if (!cJSON_IsObject(can_port)) {
        return;
    }
    const cJSON* padding = cJSON_GetObjectItemCaseSensitive(can_port, "padding");
    if (cJSON_IsNumber(padding)) {
        g_can_padding = json_number_to_int(padding->valuedouble);
    }
    const cJSON* br = cJSON_GetObjectItemCaseSensitive(can_port, "BR");
    if (cJSON_IsNumber(br)) {
        g_can_bitrate = json_number_to_int(br->valuedouble);
    }
}

// The names of the "live_page"."sensors" entries shown (show 1), in file order, at most
// kMaxLiveSensors.
void read_live_names(const cJSON* root) {
    g_live_sensor_count = 0;
    const cJSON* live_page = cJSON_GetObjectItemCaseSensitive(root, "live_page");
    const cJSON* sensors = cJSON_IsObject(live_page)
                               ? cJSON_GetObjectItemCaseSensitive(live_page, "sensors")
                               : nullptr;
    if (!cJSON_IsArray(sensors)) {
        return;
    }
    const cJSON* entry = nullptr;
    cJSON_ArrayForEach(entry, sensors) {
        if (g_live_sensor_count >= static_cast<int>(kMaxLiveSensors)) {
            break;
        }
        const cJSON* name = cJSON_GetObjectItemCaseSensitive(entry, "name");
        const cJSON* show = cJSON_GetObjectItemCaseSensitive(entry, "show");
        if (cJSON_IsString(name) && name->valuestring != nullptr && is_integer_one(show)) {
            copy_name(g_live_sensor_names[g_live_sensor_count].data(), name->valuestring);
            ++g_live_sensor_count;
        }
    }
}

// The DTC kinds of "show_dtc" whose value is 1, in file order, at most kMaxDtcKinds.
void read_dtc_names(const cJSON* root) {
    g_dtc_count = 0;
    const cJSON* show_dtc = cJSON_GetObjectItemCaseSensitive(root, "show_dtc");
    if (!cJSON_IsObject(show_dtc)) {
        return;
    }
    const cJSON* member = nullptr;
    cJSON_ArrayForEach(member, show_dtc) {
        if (g_dtc_count >= static_cast<int>(kMaxDtcKinds)) {
            break;
        }
        if (member->string != nullptr && is_integer_one(member)) {
            copy_name(g_dtc_names[g_dtc_count].data(), member->string);
            ++g_dtc_count;
        }
    }
}

}  // namespace

int json_number_to_int(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    double cut = std::trunc(value);
    if (cut >= static_cast<double>(INT_MAX)) {
        return INT_MAX;
    }
    if (cut <= static_cast<double>(INT_MIN)) {
        return INT_MIN;
    }
    return static_cast<int>(cut);
}

int parse_config_json(const char* path) {
    std::string text;
    std::string error;
    if (read_file_bounded(path, kMaxConfigFileSize, text, error) != ReadResult::kOk) {
        log_repeat(g_read_fail_log, stderr, "File open failed: %s\n", error.c_str());
        return 0;
    }
    cJSON* root = cJSON_ParseWithLength(text.data(), text.size());
    text.clear();
    if (root == nullptr) {
        log_repeat(g_parse_fail_log, stdout, "Error: JSON parse failed\n");
        return 0;
    }
    log_repeat_end(g_read_fail_log);
    log_repeat_end(g_parse_fail_log);
    read_can_port(root);
    read_live_names(root);
    read_dtc_names(root);
    cJSON_Delete(root);
    return 1;
}

void get_live_info(int* count, char* names, std::size_t stride) {
    *count = g_live_sensor_count;
    for (int i = 0; i < g_live_sensor_count; ++i) {
        copy_name(names + static_cast<std::size_t>(i) * stride, g_live_sensor_names[i].data());
    }
}

void get_dtc_info(int* count, char* names, std::size_t stride) {
    *count = g_dtc_count;
    for (int i = 0; i < g_dtc_count; ++i) {
        copy_name(names + static_cast<std::size_t>(i) * stride, g_dtc_names[i].data());
    }
}

bool restore_default_config(const char* config_path, const char* default_path) {
    std::string text;
    std::string error;
    if (read_file_bounded(default_path, kMaxConfigFileSize, text, error) != ReadResult::kOk) {
        log_repeat(g_factory_fail_log, stderr,
                   "OBD2_ERROR : cannot read the factory configuration: %s\n", error.c_str());
        return false;
    }
    if (!replace_file_atomically(config_path, text, error)) {
        log_repeat(g_replace_fail_log, stderr, "OBD2_ERROR : cannot replace %s: %s\n", config_path,
                   error.c_str());
        return false;
    }
    log_repeat_end(g_factory_fail_log);
    log_repeat_end(g_replace_fail_log);
    return true;
}

void remove_leftover_temporaries() {
    struct Target {
        const char* path;
        int min_age_s;
    };
    // ecu_info.json has no other writer than this daemon, which is only starting.
    const Target targets[] = {{kEcuInfoPath, 0}, {kConfigPath, kSharedTempMinAgeS}};
    for (const Target& t : targets) {
        std::string error;
        const int removed = remove_stale_temporaries(t.path, t.min_age_s, error);
        if (removed < 0) {
            std::printf("OBD2_ERROR : Leftover temporary files of %s: %s\n", t.path, error.c_str());
        } else if (removed > 0) {
            std::printf("OBD2_INFO : Removed %d leftover temporary file(s) of %s\n", removed,
                        t.path);
        }
    }
}
