#include "app/base/globals.h"

std::atomic<int> g_obd2_com_thrd_state{0};
std::mutex obd_state_mutex;
bool g_cmd_pending = false;
std::condition_variable g_obd_wake;

std::array<EcuEntry, kMaxEcus> g_ecu_list{};
int g_ecu_count = 0;
int g_flg_supported_pid_list = 1;
uint32_t g_obd2_answer_id = 0;

std::array<CanLinkEntry, 2> can_cfg{{
    {-1, 0x7DF, 0x7E8, 0x7F8},
    {-1, 0x18DB33F1, 0x18DAF110, 0x1FFFFFFF},
}};

int g_can_padding = 0;
int g_can_bitrate = 0;

std::array<std::array<char, kNameSize>, kMaxLiveSensors> g_live_sensor_names{};
int g_live_sensor_count = 0;
std::array<std::array<char, kNameSize>, kMaxDtcKinds> g_dtc_names{};
int g_dtc_count = 0;

std::array<char, kFinalJsonSize> final_json{};
std::array<char, kJsonOutputSize> json_output{};

std::atomic<int> g_gpio_state{0};
std::mutex g_gpio_mutex;
std::condition_variable g_gpio_wake;
bool g_gpio_pkt_pending = false;
std::array<int, kRelayCount> g_arr_do_states{};

void change_obd2_thrd_state(int state) {
    g_obd2_com_thrd_state.store(state);
}

void change_gpio_state(int state) {
    g_gpio_state.store(state);
}
