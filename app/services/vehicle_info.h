#pragma once

// Vehicle information (service 0x09: VIN, calibration ID, CVN, ECU name) and the ECU
// information file that ui reads.

#include <array>
#include <cstddef>
#include <cstdint>

struct VehicleInfoEntry {
    uint8_t info_type;
    std::array<char, 128> text;  // at most 127 characters and a NUL
};
inline constexpr std::size_t kMaxVehicleInfo = 16;
extern std::array<VehicleInfoEntry, kMaxVehicleInfo> g_vehicle_info;
extern int g_vehicle_info_count;

inline constexpr std::size_t kProtocolTextSize = 50;
extern std::array<char, kProtocolTextSize> g_can_protocol;  // empty until first set

// Decodes one answer of service 09 (as the transport delivers it: length byte first) for
// info_type into entry. Returns 1 when a text was stored, 0 when the answer holds none
// (logged).
int decode_vehicle_info_answer(uint8_t info_type, const uint8_t* answer, std::size_t len,
                               VehicleInfoEntry& entry);

// Reads InfoTypes 0x02, 0x04, 0x06, 0x0A. Returns 1 when at least one was stored.
// The texts come from the ECU the session chose (the answer identifier of the ECU entry in
// mode; any ECU while there is none): every InfoType it answers is its own. Another ECU
// that began an answer fills a pair of texts, VIN with ECU name and calibration ID with
// CVN, only when the chosen ECU answers neither member, and then both from that one ECU.
int get_vehicle_info(int mode);

// Sets the protocol text from mode and returns {"TYP":1,"CMD":7,"DATA":{...}}; the caller
// releases it with cJSON_free. nullptr when a JSON object cannot be created.
char* build_vehicle_info_json(int mode, int bitrate);

// 1 when the saved file belongs to the vehicle just read, 0 when the scan must run.
int compare_vehicle_info_with_saved();
int compare_vehicle_info_with_saved_at(const char* path);
// 1 when the file at path holds a scanned vehicle (a VID other than empty or "N/A").
int saved_vehicle_present_at(const char* path);

// Writes ecu_info.json (replaced atomically: temporary file in the same directory,
// flushed, renamed, directory flushed), unless it holds the same text already. 1 when the
// file holds the new text (written or unchanged); 0 when a JSON object cannot be created
// or the file cannot be written (logged; the previous content stays).
int save_ecu_info_json();
int save_ecu_info_json_at(const char* path);

// Default availability, the vehicle forgotten, protocol text "UNKNOWN", then the file is
// written. Returns the result of save_ecu_info_json (1 written, 0 not).
int reset_supported_pid();
// The same, writing the ECU information file at path.
int reset_supported_pid_at(const char* path);
