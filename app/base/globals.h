#pragma once

// Values shared between the daemon's threads or between its units, each group with the
// thread that writes it, the threads that read it and the lock it is taken under.
// Integers read by another thread are atomic. The slots that hand a received message
// over to the OBD and GPIO threads belong to command intake (intake.h); a slot is filled
// before its state is set, so a reader that sees the new state sees the new message.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// Fixed file locations of the station.
inline constexpr const char* kConfigPath = "/opt/tevra/configs/config.json";
inline constexpr const char* kDefaultConfigPath =
    "/opt/tevra/configs/default_config/default_config.json";
inline constexpr const char* kEcuInfoPath = "/opt/tevra/configs/ecu_info.json";

// --- OBD session and command intake ---
// The OBD state: written by the OBD thread, and with kObdStateCmdReceived only by command
// intake on the MQTT receiving thread under obd_state_mutex (intake.h). Read by the OBD
// thread. Written through change_obd2_thrd_state.
inline constexpr int kObdStateSocket = 1;
inline constexpr int kObdStateModeDetect = 2;
inline constexpr int kObdStateVehicleInfo = 3;
inline constexpr int kObdStateCmdReceived = 4;
inline constexpr int kObdStateIdle = 7;
inline constexpr int kObdStateCmdExec = 8;
inline constexpr int kObdStateConfig = 10;
extern std::atomic<int> g_obd2_com_thrd_state;
// Orders command intake against a whole pass of the idle state and against the OBD
// thread's choice of its next state.
extern std::mutex obd_state_mutex;
// A command is pending from its intake until state 4 takes it from g_can_cmd (intake.h):
// set by command intake, cleared by the OBD thread, both under obd_state_mutex. g_obd_wake
// is notified after it was set; the OBD thread's sleeps wait on it so that a command cuts
// them short.
extern bool g_cmd_pending;
extern std::condition_variable g_obd_wake;

void change_obd2_thrd_state(int state);

// --- ECU table, CAN link and configuration: the OBD thread's alone ---
// Written and read only on the OBD thread (mode detection, the CAN set-up, the
// configuration), by the session and the services it calls; no lock.
inline constexpr int kAddrMode11Bit = 1;
inline constexpr int kAddrMode29Bit = 2;
struct EcuEntry {
    int mode;  // kAddrMode11Bit or kAddrMode29Bit, 0 while unused
    // Identifier (as received, CAN_EFF_FLAG for 29-bit) that answered mode detection: the
    // ECU the session chose. The vehicle information is read from it. 0 while unknown.
    uint32_t answer_id;
};
inline constexpr std::size_t kMaxEcus = 32;
extern std::array<EcuEntry, kMaxEcus> g_ecu_list;
extern int g_ecu_count;
extern int g_flg_supported_pid_list;
// Identifier that sent the answer (positive or negative) of the latest request, 0 when it
// got none: written by the transport, read by mode detection to fill answer_id.
extern uint32_t g_obd2_answer_id;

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

// --- Reply texts: the OBD thread's alone ---
// Written by the DTC and live services, published and cleared by the session; no lock.
inline constexpr std::size_t kFinalJsonSize = 3072;
inline constexpr std::size_t kJsonOutputSize = 4096;
extern std::array<char, kFinalJsonSize> final_json;    // DTC reply
extern std::array<char, kJsonOutputSize> json_output;  // live reply

// --- Relay outputs and relay packet intake ---
// The relay state: written by relay packet intake on the MQTT receiving thread
// (kGpioStatePacket only) and by the GPIO thread, both under g_gpio_mutex (except the
// GPIO thread's own reads). Written through change_gpio_state.
inline constexpr int kGpioStateInit = 0;    // open the chips and request the lines
inline constexpr int kGpioStatePacket = 1;  // a new packet is in the slot
inline constexpr int kGpioStateApply = 2;   // write the relay states to the lines
inline constexpr int kGpioStateWait = 4;    // nothing to do
extern std::atomic<int> g_gpio_state;
// A packet is pending from its intake until the GPIO thread takes it from gpio_cntrl_pkt
// (intake.h): set by intake, cleared by the GPIO thread, both under g_gpio_mutex.
// g_gpio_wake is notified after it was set; the GPIO thread's wait state waits on it.
extern std::mutex g_gpio_mutex;
extern std::condition_variable g_gpio_wake;
extern bool g_gpio_pkt_pending;
// The twelve relay states (0 off, 1 on): the GPIO thread's alone.
inline constexpr std::size_t kRelayCount = 12;
extern std::array<int, kRelayCount> g_arr_do_states;

void change_gpio_state(int state);
