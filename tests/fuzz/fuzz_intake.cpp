// Command intake as the broker link's receiving thread runs it: a payload arrives on a
// topic, is bounded (size, nesting depth), copied and routed by its "TYP" member to the
// command slot (TYP 1) or the relay packet slot (TYP 2). The OBD and GPIO threads do not run
// here: intake only stores the message and sets a state, so nothing may block. Then the
// command decoder and the relay packet decoder, applied to the relay states, get the same
// text.

#include <cjson/cJSON.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/base/config.h"
#include "app/base/globals.h"
#include "app/broker/th_mqtt_internal.h"
#include "app/commands/command.h"
#include "app/commands/intake.h"
#include "app/relays/th_gpio.h"
#include "app/session/th_obd2_com.h"
#include "fuzz_check.h"

namespace {

constexpr const char* kCmdMarker = "previous command";
constexpr const char* kPktMarker = "previous relay packet";
constexpr int kUntouched = 7;  // relay state no packet writes

// Known values before each input, so that the effect of this one shows.
void reset_intake() {
    change_obd2_thrd_state(kObdStateIdle);
    g_gpio_state.store(kGpioStateWait);
    fuzz_check(g_can_cmd.store(kCmdMarker, Command{}), "marker fits the command slot");
    fuzz_check(gpio_cntrl_pkt.store(kPktMarker, RelayPacket{}), "marker fits the relay slot");
}

bool intake_untouched() {
    return g_obd2_com_thrd_state.load() == kObdStateIdle && g_gpio_state.load() == kGpioStateWait &&
           g_can_cmd.load() == kCmdMarker && gpio_cntrl_pkt.load() == kPktMarker;
}

// Nesting depth of a parsed value: 1 for an object or array without nested ones.
int tree_depth(const cJSON* item) {
    if (!cJSON_IsObject(item) && !cJSON_IsArray(item)) {
        return 0;
    }
    int deepest = 0;
    for (const cJSON* child = item->child; child != nullptr; child = child->next) {
        deepest = std::max(deepest, tree_depth(child));
    }
    return deepest + 1;
}

// "TYP" of the text as the routing reads it; 0 when it is not a JSON number.
int typ_of(const char* text) {
    cJSON* root = cJSON_Parse(text);
    const cJSON* typ = cJSON_GetObjectItemCaseSensitive(root, "TYP");
    int value = cJSON_IsNumber(typ) ? json_number_to_int(typ->valuedouble) : 0;
    cJSON_Delete(root);
    return value;
}

void check_routing(const uint8_t* data, std::size_t size) {
    // A reply coming back on the response topic is dropped without any effect.
    reset_intake();
    route_arrived_message("dt/app_to_ui/resp", 0, data, static_cast<int>(size));
    fuzz_check(intake_untouched(), "payload on the response topic changed intake");

    reset_intake();
    route_arrived_message("dt/ui_to_app/cmd", 0, data, static_cast<int>(size));
    // What the routing saw: the whole payload up to its first NUL, or nothing when the
    // payload is larger than a message can be.
    const char* chars = reinterpret_cast<const char*>(data);
    const std::string text(chars, strnlen(chars, size));
    // A whole JSON text (nothing behind it) has the depth of its tree; that decides.
    cJSON* whole = cJSON_ParseWithOpts(text.c_str(), nullptr, 1);
    const int depth = tree_depth(whole);
    cJSON_Delete(whole);
    if (size > kMaxMessageSize || depth > kMaxMessageDepth) {
        fuzz_check(intake_untouched(), "message over the bounds changed intake");
        return;
    }
    const int typ = typ_of(text.c_str());
    if (whole == nullptr && typ != 0) {
        return;  // parsed only with something behind it, whose depth the routing counts too
    }
    const bool command = typ == 1 && text.size() <= CommandSlot::kCapacity;
    const bool packet = typ == 2 && text.size() <= RelayPacketSlot::kCapacity;
    if (command) {
        fuzz_check(g_can_cmd.load() == text, "command slot holds the received text");
        fuzz_check(g_can_cmd.value().cmd == command_from_text(text.c_str()).cmd,
                   "command slot holds the number of the received text");
        fuzz_check(g_obd2_com_thrd_state.load() == kObdStateCmdReceived,
                   "a command moves the idle OBD state to command received");
    } else {
        fuzz_check(g_can_cmd.load() == kCmdMarker, "no command, command slot unchanged");
        fuzz_check(g_obd2_com_thrd_state.load() == kObdStateIdle, "no command, OBD state kept");
    }
    if (packet) {
        fuzz_check(gpio_cntrl_pkt.load() == text, "relay slot holds the received text");
        fuzz_check(gpio_cntrl_pkt.value().levels == relay_packet_from_text(text.c_str()).levels,
                   "relay slot holds the levels of the received text");
        fuzz_check(g_gpio_state.load() == kGpioStatePacket,
                   "a relay packet moves the waiting GPIO state to packet received");
    } else {
        fuzz_check(gpio_cntrl_pkt.load() == kPktMarker, "no relay packet, relay slot unchanged");
        fuzz_check(g_gpio_state.load() == kGpioStateWait, "no relay packet, GPIO state kept");
    }
}

void check_command_number(const uint8_t* data, std::size_t size, const char* text) {
    const int cmd = command_from_text(text).cmd;
    if (cmd != -1) {
        fuzz_check(std::strstr(text, "\"CMD\"") != nullptr, "command number without \"CMD\"");
    }
    // Any number survives the layouts a sender may write around it.
    int32_t n = 0;
    std::memcpy(&n, data, std::min(size, sizeof(n)));
    static constexpr std::array<const char*, 4> kLayouts{
        "{\"TYP\": 1, \"CMD\": %d}",
        "{\"TYP\":1,\"CMD\":%d}",
        "{\"CMD\" :\t%d, \"TYP\": 1}",
        "{\"TYP\": 1, \"CMD\"::  %d, \"CMD\": 5}",
    };
    for (const char* layout : kLayouts) {
        std::array<char, 64> wire{};
        std::snprintf(wire.data(), wire.size(), layout, static_cast<int>(n));
        fuzz_check(command_from_text(wire.data()).cmd == n,
                   "command number of a well-formed command");
    }
}

void check_relay_packet(const char* text) {
    g_arr_do_states.fill(kUntouched);
    const int taken = parse_do_packet(relay_packet_from_text(text));
    for (int state : g_arr_do_states) {
        fuzz_check(state == 0 || state == 1 || state == kUntouched, "relay state is 0 or 1");
    }
    cJSON* root = cJSON_Parse(text);
    const cJSON* data = cJSON_GetObjectItemCaseSensitive(root, "DATA");
    const cJSON* params =
        cJSON_IsObject(data) ? cJSON_GetObjectItemCaseSensitive(data, "params") : nullptr;
    const cJSON* dos =
        cJSON_IsObject(params) ? cJSON_GetObjectItemCaseSensitive(params, "DO") : nullptr;
    fuzz_check(taken == (cJSON_IsObject(dos) ? 1 : 0), "packet taken exactly when DO is found");
    for (std::size_t n = 0; n < kRelayCount; ++n) {
        std::array<char, 8> name{};
        std::snprintf(name.data(), name.size(), "DO%zu", n);
        const cJSON* item = taken ? cJSON_GetObjectItemCaseSensitive(dos, name.data()) : nullptr;
        if (!cJSON_IsNumber(item) || !std::isfinite(item->valuedouble)) {
            fuzz_check(g_arr_do_states[n] == kUntouched,
                       "relay without a finite number kept its state");
        } else {
            const int want = std::trunc(item->valuedouble) != 0.0 ? 1 : 0;
            fuzz_check(g_arr_do_states[n] == want, "relay state follows its number");
        }
    }
    cJSON_Delete(root);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    check_routing(data, size);
    const std::string text(reinterpret_cast<const char*>(data), size);
    check_command_number(data, size, text.c_str());
    check_relay_packet(text.c_str());
    return 0;
}
