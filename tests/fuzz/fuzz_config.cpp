// Configuration loading: the input is the whole config.json, written to a memory file
// that parse_config_json opens by its /proc/self/fd path. After each load the values
// must hold their limits: at most 16 live names and 3 DTC kinds, every name terminated
// within its 64-byte slot; a file that does not parse changes nothing.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/base/config.h"
#include "app/base/globals.h"
#include "fuzz_check.h"

namespace {

// Each input is used twice: its first bytes as a double for json_number_to_int, and the whole of
// it as a configuration loaded by parse_config_json. The globals are set to known old values
// before the load, so a failed load can be checked for leaving them alone and a good one for
// keeping what the file does not give. The same bytes are parsed again with cJSON to work out the
// expected result, which is compared with the globals, and these in turn with what the accessors
// hand over. Globals and memory file outlive a run, so both are reset before each load.
constexpr int kOldPadding = 0x11;
constexpr int kOldBitrate = 4242;
constexpr int kOldLiveCount = 5;
constexpr int kOldDtcCount = 2;
constexpr std::size_t kLiveStride = 4096;  // the live service's table
// Not zero, so a name copied without its terminator is not ended by luck by a zeroed buffer.
constexpr char kFill = 'Q';

// The static is set up on the first call and the descriptor stays open for the life of the
// process, so all inputs share one file.
int config_file() {
    static const int fd = [] {
        int f = memfd_create("config.json", MFD_CLOEXEC);
        if (f < 0) {
            std::perror("memfd_create");
            std::abort();
        }
        return f;
    }();
    return fd;
}

void write_config(const uint8_t* data, std::size_t size) {
    const int fd = config_file();
    // Without this, a 10-byte input after a 50-byte one would keep 40 bytes of the old text at its
    // end.
    if (ftruncate(fd, 0) != 0) {
        std::perror("ftruncate of the memory file");
        std::abort();
    }
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero counts as a failure too, since done would not advance and the loop would not end.
        if (n <= 0) {
            std::perror("pwrite to the memory file");
            std::abort();
        }
        done += static_cast<std::size_t>(n);
    }
}

// The values a previous load left.
void set_old_values() {
    g_can_padding = kOldPadding;
    g_can_bitrate = kOldBitrate;
    g_live_sensor_count = kOldLiveCount;
    // All slots are filled, not just the counted ones, so old_values_kept also notices a failed
    // load that wrote beyond the old counts.
    for (std::size_t i = 0; i < kMaxLiveSensors; ++i) {
        std::snprintf(g_live_sensor_names[i].data(), kNameSize, "live%zu", i);
    }
    g_dtc_count = kOldDtcCount;
    for (std::size_t i = 0; i < kMaxDtcKinds; ++i) {
        std::snprintf(g_dtc_names[i].data(), kNameSize, "kind%zu", i);
    }
}

bool old_values_kept() {
    if (g_can_padding != kOldPadding || g_can_bitrate != kOldBitrate ||
        g_live_sensor_count != kOldLiveCount || g_dtc_count != kOldDtcCount) {
        return false;
    }
    for (std::size_t i = 0; i < kMaxLiveSensors; ++i) {
        if (std::string(g_live_sensor_names[i].data()) != "live" + std::to_string(i)) {
            return false;
        }
    }
    for (std::size_t i = 0; i < kMaxDtcKinds; ++i) {
        if (std::string(g_dtc_names[i].data()) != "kind" + std::to_string(i)) {
            return false;
        }
    }
    return true;
}

// The search is bounded by the slot, so a missing terminator is reported instead of being read
// past.
bool terminated(const std::array<char, kNameSize>& name) {
    return std::memchr(name.data(), '\0', name.size()) != nullptr;
}

// The accessors hand the names over into the services' tables unchanged.
void check_accessors() {
    std::vector<char> live(kMaxLiveSensors * kLiveStride, kFill);
    // An impossible count, so an accessor that leaves it unset fails the comparison below.
    int count = -1;
    get_live_info(&count, live.data(), kLiveStride);
    fuzz_check(count == g_live_sensor_count, "get_live_info count");
    for (int i = 0; i < count; ++i) {
        const char* slot = live.data() + static_cast<std::size_t>(i) * kLiveStride;
        fuzz_check(std::strcmp(slot, g_live_sensor_names[i].data()) == 0, "live name handed over");
    }
    std::array<std::array<char, kNameSize>, kMaxDtcKinds> kinds{};
    for (auto& k : kinds) {
        k.fill(kFill);
    }
    count = -1;
    get_dtc_info(&count, kinds[0].data(), kNameSize);
    fuzz_check(count == g_dtc_count, "get_dtc_info count");
    for (int i = 0; i < count; ++i) {
        // The terminator is tested first, which keeps strcmp inside the slot.
        fuzz_check(terminated(kinds[i]) && std::strcmp(kinds[i].data(), g_dtc_names[i].data()) == 0,
                   "DTC kind handed over");
    }
}

// What a load of root must give, read from the parsed file by the format's rules.
struct Expected {
    // The numbers start at the old values because a missing or non-numeric member keeps them; the
    // lists start empty because a load replaces them, even with nothing.
    int padding = kOldPadding;
    int bitrate = kOldBitrate;
    std::vector<std::string> live;
    std::vector<std::string> kinds;
};

// The conversion comes before the comparison, so 1.9 counts as one, while true and "1" are not
// numbers and do not.
bool is_one(const cJSON* item) {
    return cJSON_IsNumber(item) && json_number_to_int(item->valuedouble) == 1;
}

std::string cut_name(const char* name) {
    // A 70-byte name keeps its first 63 bytes, leaving one for the terminator; the cut is by bytes
    // and may split a UTF-8 character.
    return std::string(name, strnlen(name, kNameSize - 1));
}

Expected expected_from(const cJSON* root) {
    Expected e;
    const cJSON* can_port = cJSON_GetObjectItemCaseSensitive(root, "can_port");
    if (cJSON_IsObject(can_port)) {
        const cJSON* padding = cJSON_GetObjectItemCaseSensitive(can_port, "padding");
        if (cJSON_IsNumber(padding)) {
            e.padding = json_number_to_int(padding->valuedouble);
        }
        const cJSON* br = cJSON_GetObjectItemCaseSensitive(can_port, "BR");
        if (cJSON_IsNumber(br)) {
            e.bitrate = json_number_to_int(br->valuedouble);
        }
    }
    const cJSON* live_page = cJSON_GetObjectItemCaseSensitive(root, "live_page");
    const cJSON* sensors = cJSON_IsObject(live_page)
                               ? cJSON_GetObjectItemCaseSensitive(live_page, "sensors")
                               : nullptr;
    const cJSON* item = nullptr;
    if (cJSON_IsArray(sensors)) {
        cJSON_ArrayForEach(item, sensors) {
            const cJSON* name = cJSON_GetObjectItemCaseSensitive(item, "name");
            // The limit counts accepted names, not array positions: of 20 entries with the first 6
            // hidden, the other 14 all fit.
            if (e.live.size() < kMaxLiveSensors && cJSON_IsString(name) &&
                is_one(cJSON_GetObjectItemCaseSensitive(item, "show"))) {
                e.live.push_back(cut_name(name->valuestring));
            }
        }
    }
    const cJSON* show_dtc = cJSON_GetObjectItemCaseSensitive(root, "show_dtc");
    if (cJSON_IsObject(show_dtc)) {
        // The macro walks an object's members in file order, and a repeated key is visited each
        // time, so {"a":1,"a":1} gives two kinds.
        cJSON_ArrayForEach(item, show_dtc) {
            if (e.kinds.size() < kMaxDtcKinds && is_one(item)) {
                e.kinds.push_back(cut_name(item->string));
            }
        }
    }
    return e;
}

void check_loaded(const Expected& e) {
    fuzz_check(g_can_padding == e.padding, "padding from can_port.padding, else kept");
    fuzz_check(g_can_bitrate == e.bitrate, "bit rate from can_port.BR, else kept");
    fuzz_check(g_live_sensor_count == static_cast<int>(e.live.size()),
               "live names: the first 16 entries shown");
    for (std::size_t i = 0; i < e.live.size(); ++i) {
        fuzz_check(g_live_sensor_names[i].data() == e.live[i], "live name cut to 63 bytes");
    }
    fuzz_check(g_dtc_count == static_cast<int>(e.kinds.size()),
               "DTC kinds: the first 3 members of value 1");
    for (std::size_t i = 0; i < e.kinds.size(); ++i) {
        fuzz_check(g_dtc_names[i].data() == e.kinds[i], "DTC kind cut to 63 bytes");
    }
}

// A JSON number as an integer: cut toward zero and held to the 32-bit range.
void check_number_to_int(const uint8_t* data, std::size_t size) {
    double value = 0;
    // Inputs shorter than a double leave the remaining bytes zero, and memcpy avoids an unaligned
    // read.
    std::memcpy(&value, data, std::min(size, sizeof(value)));
    const int got = json_number_to_int(value);
    // NaN goes first: it fails both range comparisons and would otherwise reach the last branch.
    if (std::isnan(value)) {
        fuzz_check(got == 0, "NaN gives 0");
    } else if (value >= static_cast<double>(INT_MAX)) {
        fuzz_check(got == INT_MAX, "held to INT_MAX");
    } else if (value <= static_cast<double>(INT_MIN)) {
        fuzz_check(got == INT_MIN, "held to INT_MIN");
    } else {
        // For example 2.9 gives 2 and -2.9 gives -2.
        fuzz_check(static_cast<double>(got) == std::trunc(value), "cut toward zero");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    check_number_to_int(data, size);

    write_config(data, size);
    std::array<char, 32> path{};
    std::snprintf(path.data(), path.size(), "/proc/self/fd/%d", config_file());
    set_old_values();
    const int loaded = parse_config_json(path.data());

    // The length is passed because the input has no terminator and may hold zero bytes.
    cJSON* root = cJSON_ParseWithLength(reinterpret_cast<const char*>(data), size);
    fuzz_check(loaded == (root != nullptr ? 1 : 0), "loaded exactly when the file parses");
    if (loaded == 0) {
        fuzz_check(old_values_kept(), "a failed load changed the configuration");
        return 0;
    }
    const Expected expected = expected_from(root);
    // Expected holds its own copies of the names, so the tree can go before they are compared.
    cJSON_Delete(root);
    // The ranges are checked before the loops and helpers below use the counts as limits for
    // indexing the tables.
    fuzz_check(g_live_sensor_count >= 0 && g_live_sensor_count <= static_cast<int>(kMaxLiveSensors),
               "live name count within 0..16");
    fuzz_check(g_dtc_count >= 0 && g_dtc_count <= static_cast<int>(kMaxDtcKinds),
               "DTC kind count within 0..3");
    for (int i = 0; i < g_live_sensor_count; ++i) {
        fuzz_check(terminated(g_live_sensor_names[i]), "live name terminated in its slot");
    }
    for (int i = 0; i < g_dtc_count; ++i) {
        fuzz_check(terminated(g_dtc_names[i]), "DTC kind terminated in its slot");
    }
    check_loaded(expected);
    check_accessors();
    return 0;
}
