#include "app/commands/command.h"

#include <cjson/cJSON.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Reads the decimal integer behind key in text, after a run of colons and blanks.
int number_behind_key(const char* text, const char* key) {
    const char* at = std::strstr(text, key);
    if (at == nullptr) {
        return -1;
    }
    const char* p = at + std::strlen(key);
    while (*p == ':' || *p == ' ' || *p == '\t') {
        ++p;
    }
    const char* digits = (*p == '-' || *p == '+') ? p + 1 : p;
    if (*digits < '0' || *digits > '9') {
        return -1;
    }
    errno = 0;
    long value = std::strtol(p, nullptr, 10);
    if (errno == ERANGE || value > INT_MAX || value < INT_MIN) {
        return -1;
    }
    return static_cast<int>(value);
}

// The "DO" object of a relay packet, or the fault that leaves it out.
const cJSON* do_object(const cJSON* root, RelayFault* fault) {
    if (root == nullptr) {
        *fault = RelayFault::kNotJson;
        return nullptr;
    }
    const cJSON* data = cJSON_GetObjectItemCaseSensitive(root, "DATA");
    if (!cJSON_IsObject(data)) {
        *fault = RelayFault::kNoData;
        return nullptr;
    }
    const cJSON* params = cJSON_GetObjectItemCaseSensitive(data, "params");
    if (!cJSON_IsObject(params)) {
        *fault = RelayFault::kNoParams;
        return nullptr;
    }
    const cJSON* dos = cJSON_GetObjectItemCaseSensitive(params, "DO");
    if (!cJSON_IsObject(dos)) {
        *fault = RelayFault::kNoDo;
        return nullptr;
    }
    *fault = RelayFault::kNone;
    return dos;
}

}  // namespace

Command command_from_text(const char* text) {
    if (text == nullptr) {
        return Command{};
    }
    return Command{number_behind_key(text, "\"TYP\""), number_behind_key(text, "\"CMD\"")};
}

RelayPacket relay_packet_from_json(const cJSON* root) {
    RelayPacket packet;
    packet.levels.fill(kRelayKeep);
    const cJSON* dos = do_object(root, &packet.fault);
    if (dos == nullptr) {
        return packet;
    }
    for (std::size_t n = 0; n < kRelayCount; ++n) {
        std::array<char, 6> name{};  // "DO11" at most, and the terminator
        std::snprintf(name.data(), name.size(), "DO%zu", n);
        const cJSON* item = cJSON_GetObjectItemCaseSensitive(dos, name.data());
        // A number out of range (1e999 reads as infinity) is no relay value: like a
        // member that is not a number, it leaves the relay as it is.
        if (cJSON_IsNumber(item) && std::isfinite(item->valuedouble)) {
            packet.levels[n] = std::trunc(item->valuedouble) != 0.0 ? 1 : 0;
        }
    }
    return packet;
}

RelayPacket relay_packet_from_text(const char* text) {
    cJSON* root = text != nullptr ? cJSON_Parse(text) : nullptr;
    const RelayPacket packet = relay_packet_from_json(root);
    cJSON_Delete(root);
    return packet;
}

const char* relay_fault_line(RelayFault fault) {
    switch (fault) {
        case RelayFault::kNotJson:
            return "DO_ERROR: Invalid JSON format";
        case RelayFault::kNoData:
            return "DO_ERROR: Missing DATA object";
        case RelayFault::kNoParams:
            return "DO_ERROR: Missing params object";
        case RelayFault::kNoDo:
            return "DO_ERROR: DO object missing";
        case RelayFault::kNone:
            break;
    }
    return "";
}
