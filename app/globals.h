#pragma once

// Values shared between the daemon's threads. Integers read by another thread are
// atomic; text slots are guarded; every other value belongs to the OBD thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "text_slot.h"

// Fixed file locations of the station.
inline constexpr const char* kConfigDir = "/opt/tevra/configs";
inline constexpr const char* kConfigPath = "/opt/tevra/configs/config.json";
inline constexpr const char* kDefaultConfigPath =
    "/opt/tevra/configs/default_config/default_config.json";
inline constexpr const char* kEcuInfoPath = "/opt/tevra/configs/ecu_info.json";

// OBD session state, written through change_obd2_thrd_state.
extern std::atomic<int> g_obd2_com_thrd_state;
// Orders command intake against a whole pass of the idle state.
extern std::mutex obd_state_mutex;

inline constexpr std::size_t kCanCmdSize = 200;
extern TextSlot<kCanCmdSize> g_can_cmd;

inline constexpr int kAddrMode11Bit = 1;
inline constexpr int kAddrMode29Bit = 2;
struct EcuEntry {
    int mode;  // kAddrMode11Bit or kAddrMode29Bit, 0 while unused
};
inline constexpr std::size_t kMaxEcus = 32;
extern std::array<EcuEntry, kMaxEcus> g_ecu_list;
extern int g_ecu_count;
extern int g_flg_supported_pid_list;

// One raw CAN socket and its addressing per mode: index 0 = 11-bit, 1 = 29-bit.
struct CanLinkEntry {
    int sock;            // -1 while closed
    uint32_t req_id;     // functional request identifier
    uint32_t accept_id;  // receive filter identifier
    uint32_t mask;       // receive filter mask
};
extern std::array<CanLinkEntry, 2> can_cfg;

extern int g_can_padding;
extern int g_can_bitrate;

inline constexpr std::size_t kNameSize = 64;
inline constexpr std::size_t kMaxLiveSensors = 16;
inline constexpr std::size_t kMaxDtcKinds = 3;
extern std::array<std::array<char, kNameSize>, kMaxLiveSensors> g_live_sensor_names;
extern int g_live_sensor_count;
extern std::array<std::array<char, kNameSize>, kMaxDtcKinds> g_dtc_names;
extern int g_dtc_count;

inline constexpr std::size_t kFinalJsonSize = 3072;
inline constexpr std::size_t kJsonOutputSize = 4096;
extern std::array<char, kFinalJsonSize> final_json;    // DTC reply
extern std::array<char, kJsonOutputSize> json_output;  // live reply

inline constexpr std::size_t kGpioPktSize = 500;
inline constexpr std::size_t kRelayCount = 12;
extern TextSlot<kGpioPktSize> gpio_cntrl_pkt;
extern std::atomic<int> g_gpio_state;
extern std::array<int, kRelayCount> g_arr_do_states;

void change_obd2_thrd_state(int state);
