#include "app/commands/intake.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "app/base/globals.h"

CommandSlot g_can_cmd;
RelayPacketSlot gpio_cntrl_pkt;

namespace {

bool in_connection_sequence(int state) {
    return state == kObdStateConfig || state == kObdStateSocket || state == kObdStateModeDetect ||
           state == kObdStateVehicleInfo;
}

// Nesting depth of objects and arrays outside strings, counted until it passes limit or
// the text ends (at len or its first NUL).
int nesting_depth(const char* text, std::size_t len, int limit) {
    int depth = 0;
    int deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < len && text[i] != '\0' && deepest <= limit; ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;  // the escaped character cannot end the string
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            ++depth;
            deepest = depth > deepest ? depth : deepest;
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

// The first bytes of a refused message as a quotable text: printable ASCII as it is,
// quotes and backslashes escaped, every other byte as \xNN.
std::array<char, kQuotedPrefix * 4 + 1> quoted_prefix(const char* payload, std::size_t len) {
    std::array<char, kQuotedPrefix * 4 + 1> out{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < len && i < kQuotedPrefix; ++i) {
        const auto c = static_cast<unsigned char>(payload[i]);
        const std::size_t room = out.size() - at;
        int n;
        if (c == '"' || c == '\\') {
            n = std::snprintf(out.data() + at, room, "\\%c", c);
        } else if (c >= 0x20 && c < 0x7F) {
            n = std::snprintf(out.data() + at, room, "%c", c);
        } else {
            n = std::snprintf(out.data() + at, room, "\\x%02X", c);
        }
        if (n < 0 || static_cast<std::size_t>(n) >= room) {
            break;
        }
        at += static_cast<std::size_t>(n);
    }
    return out;
}

}  // namespace

int bound_incoming_message(const char* payload, std::size_t len) {
    if (payload == nullptr) {
        len = 0;
    }
    if (len > kMaxMessageSize) {
        std::printf("MQTT_ERROR : Message of %zu bytes refused (at most %zu): \"%s\"%s\n", len,
                    kMaxMessageSize, quoted_prefix(payload, len).data(),
                    len > kQuotedPrefix ? "..." : "");
        return 0;
    }
    if (len > 0 && nesting_depth(payload, len, kMaxMessageDepth) > kMaxMessageDepth) {
        std::printf("MQTT_ERROR : Message nested deeper than %d levels refused: \"%s\"%s\n",
                    kMaxMessageDepth, quoted_prefix(payload, len).data(),
                    len > kQuotedPrefix ? "..." : "");
        return 0;
    }
    return 1;
}

void command_for_can(const char* text, const Command& command) {
    if (text == nullptr) {
        return;
    }
    if (!g_can_cmd.store(text, command)) {
        std::printf("OBD2_ERROR : Command of %zu characters refused (at most %zu).\n",
                    std::strlen(text), CommandSlot::kCapacity);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(obd_state_mutex);
        g_cmd_pending = true;
        if (!in_connection_sequence(g_obd2_com_thrd_state.load())) {
            change_obd2_thrd_state(kObdStateCmdReceived);
        }
    }
    g_obd_wake.notify_all();
}

void get_gpio_cntrl_pkt(const char* text, const RelayPacket& packet) {
    if (text == nullptr) {
        std::printf("DO_ERROR: Null packet received\n");
        std::fflush(stdout);
        return;
    }
    if (!gpio_cntrl_pkt.store(text, packet)) {
        std::printf("DO_ERROR: Packet too long, dropped\n");
        std::fflush(stdout);
        return;
    }
    std::printf("DO_INFO : PACKET : %s\n", text);
    std::fflush(stdout);
    {
        std::lock_guard<std::mutex> lock(g_gpio_mutex);
        g_gpio_pkt_pending = true;
        if (g_gpio_state.load() != kGpioStateInit) {
            change_gpio_state(kGpioStatePacket);
        }
    }
    g_gpio_wake.notify_one();
}
