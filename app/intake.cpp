#include "intake.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "globals.h"

namespace {

bool in_connection_sequence(int state) {
    return state == kObdStateConfig || state == kObdStateSocket || state == kObdStateModeDetect ||
           state == kObdStateVehicleInfo;
}

}  // namespace

void command_for_can(const char* text) {
    if (text == nullptr) {
        return;
    }
    if (!g_can_cmd.store(text)) {
        std::printf("OBD2_ERROR : Command of %zu characters refused (at most %zu).\n",
                    std::strlen(text), TextSlot<kCanCmdSize>::kCapacity);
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

void get_gpio_cntrl_pkt(const char* text) {
    if (text == nullptr) {
        std::printf("DO_ERROR: Null packet received\n");
        std::fflush(stdout);
        return;
    }
    if (!gpio_cntrl_pkt.store(text)) {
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
