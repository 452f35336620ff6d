#include "app/base/pid_catalogue.h"

#include <algorithm>
#include <cstring>

// Row 48 (evap_pressure, PID 0x32): J1979 sends this value as a signed 16-bit count of
// 0.25 Pa. A linear row over the unsigned raw value cannot carry the sign, so the row
// covers the non-negative half exactly: 0.25 Pa per count, offset 0, clamps 0 and
// 8191.75 Pa. A vacuum reading (raw 0x8000 and above) is held at the upper clamp.

// clang-format off
const std::array<PidInfo, kPidCount> pids{{
    // pid   name                           bits  scale           offset   min      max        unit
    {0x04, "engine_load",                  8,  100.0f / 255,      0.0f,    0.0f,  100.0f,     "%"},
    {0x05, "coolant_temp",                 8,  1.0f,            -40.0f,  -40.0f,  215.0f,     "degC"},
    {0x0A, "fuel_pressure",                8,  3.0f,              0.0f,    0.0f,  765.0f,     "kPa"},
    {0x0B, "intake_pressure",              8,  1.0f,              0.0f,    0.0f,  255.0f,     "kPa"},
    {0x0C, "engine_rpm",                  16,  0.25f,             0.0f,    0.0f,  16383.75f,  "rpm"},
    {0x0D, "speed",                        8,  1.0f,              0.0f,    0.0f,  255.0f,     "km/h"},
    {0x0E, "timing_advance",               8,  0.5f,            -64.0f,  -64.0f,  63.5f,      "deg"},
    {0x0F, "intake_temp",                  8,  1.0f,            -40.0f,  -40.0f,  215.0f,     "degC"},
    {0x10, "mass_air_flow_rate",          16,  0.01f,             0.0f,    0.0f,  655.35f,    "g/s"},
    {0x11, "throttle_pos",                 8,  100.0f / 255,      0.0f,    0.0f,  100.0f,     "%"},
    {0x22, "fuel_rail_press",             16,  0.079f,            0.0f,    0.0f,  5177.0f,    "kPa"},
    {0x2F, "fuel_level",                   8,  100.0f / 255,      0.0f,    0.0f,  100.0f,     "%"},
    {0x33, "throttle_pos_b",               8,  100.0f / 255,      0.0f,    0.0f,  100.0f,     "%"},
    {0x42, "ctrl_module_volt",            16,  0.001f,            0.0f,    0.0f,  65.535f,    "V"},
    {0x46, "ambient_temp",                 8,  1.0f,            -40.0f,  -40.0f,  215.0f,     "degC"},
    {0x14, "oxygen_sensor1",               8,  0.005f,            0.0f,    0.0f,  1.275f,     "V"},
    {0x15, "oxygen_sensor2",               8,  0.005f,            0.0f,    0.0f,  1.275f,     "V"},
    {0x16, "oxygen_sensor3",               8,  0.005f,            0.0f,    0.0f,  1.275f,     "V"},
    {0x17, "oxygen_sensor4",               8,  0.005f,            0.0f,    0.0f,  1.275f,     "V"},
    {0x18, "oxygen_sensor5",               8,  0.005f,            0.0f,    0.0f,  1.275f,     "V"},
    {0x19, "oxygen_sensor6",               8,  0.005f,            0.0f,    0.0f,  1.275f,     "V"},
    {0x1A, "oxygen_sensor7",               8,  0.005f,            0.0f,    0.0f,  1.275f,     "V"},
    {0x1B, "oxygen_sensor8",               8,  0.005f,            0.0f,    0.0f,  1.275f,     "V"},
    {0x23, "fuel_rail_pressure_diesel",   16,  10.0f,             0.0f,    0.0f,  655350.0f,  "kPa"},
    {0x2C, "commanded_egr",                8,  100.0f / 255,      0.0f,    0.0f,  100.0f,     "%"},
    {0x2D, "egr_error",                    8,  100.0f / 128,   -100.0f, -100.0f,  99.2f,      "%"},
    {0x2E, "evap_purge",                   8,  100.0f / 255,      0.0f,    0.0f,  100.0f,     "%"},
    {0x30, "warmups_since_clear",          8,  1.0f,              0.0f,    0.0f,  255.0f,     "count"},
    {0x31, "distance_since_clear",        16,  1.0f,              0.0f,    0.0f,  65535.0f,   "km"},
    {0x3C, "catalyst_temp_b1s1",          16,  0.1f,            -40.0f,  -40.0f,  6513.5f,    "degC"},
    {0x3D, "catalyst_temp_b2s1",          16,  0.1f,            -40.0f,  -40.0f,  6513.5f,    "degC"},
    {0x3E, "catalyst_temp_b1s2",          16,  0.1f,            -40.0f,  -40.0f,  6513.5f,    "degC"},
    {0x3F, "catalyst_temp_b2s2",          16,  0.1f,            -40.0f,  -40.0f,  6513.5f,    "degC"},
    {0x44, "lambda_equiv_ratio",          16,  2.0f / 65536,      0.0f,    0.0f,  2.0f,       "ratio"},
    {0x45, "relative_throttle",            8,  100.0f / 255,      0.0f,    0.0f,  100.0f,     "%"},
    {0x47, "abs_throttle_pos_b",           8,  100.0f / 255,      0.0f,    0.0f,  100.0f,     "%"},
    {0x48, "abs_throttle_pos_c",           8,  100.0f / 255,      0.0f,    0.0f,  100.0f,     "%"},
    {0x49, "abs_throttle_pos_d",           8,  100.0f / 255,      0.0f,    0.0f,  100.0f,     "%"},
    {0x4A, "abs_throttle_pos_e",           8,  100.0f / 255,      0.0f,    0.0f,  100.0f,     "%"},
    {0x4B, "abs_throttle_pos_f",           8,  100.0f / 255,      0.0f,    0.0f,  100.0f,     "%"},
    {0x4C, "commanded_throttle",           8,  100.0f / 255,      0.0f,    0.0f,  100.0f,     "%"},
    {0x4D, "time_with_mil_on",            16,  1.0f,              0.0f,    0.0f,  65535.0f,   "min"},
    {0x4E, "time_since_codes_cleared",    16,  1.0f,              0.0f,    0.0f,  65535.0f,   "min"},
    {0x06, "stft_bank1",                   8,  100.0f / 128,   -100.0f, -100.0f,  99.2f,      "%"},
    {0x07, "ltft_bank1",                   8,  100.0f / 128,   -100.0f, -100.0f,  99.2f,      "%"},
    {0x08, "stft_bank2",                   8,  100.0f / 128,   -100.0f, -100.0f,  99.2f,      "%"},
    {0x09, "ltft_bank2",                   8,  100.0f / 128,   -100.0f, -100.0f,  99.2f,      "%"},
    {0x21, "distance_with_mil",           16,  1.0f,              0.0f,    0.0f,  65535.0f,   "km"},
    {0x32, "evap_pressure",               16,  0.25f,             0.0f,    0.0f,  8191.75f,   "Pa"},
    {0x43, "absolute_load",               16,  100.0f / 255,      0.0f,    0.0f,  25700.0f,   "%"},
    {0x5C, "engine_oil_temp",              8,  1.0f,            -40.0f,  -40.0f,  215.0f,     "degC"},
    {0x5D, "fuel_inject_timing",          16,  1.0f / 128,     -210.0f, -210.0f,  302.4f,     "deg"},
    {0x5E, "engine_fuel_rate",            16,  0.05f,             0.0f,    0.0f,  3212.75f,   "L/h"},
    {0x61, "driver_demand_torque",         8,  1.0f,           -125.0f, -125.0f,  125.0f,     "%"},
    {0x62, "actual_engine_torque",         8,  1.0f,           -125.0f, -125.0f,  125.0f,     "%"},
    {0x63, "reference_engine_torque",     16,  1.0f,              0.0f,    0.0f,  65535.0f,   "Nm"},
}};

const std::array<const char*, kPidCount> short_keys{{
    "ENGLD",  "COLTMP", "FULPRS",  "INTPRS",  "ENGRPM",  "SPD",     "TMADV",   "INTTMP",
    "MSFLRT", "THRTPS", "FULRPRS", "FLLVL",   "THRPSB",  "CNTMDVOL", "AMBTMP", "O2S1",
    "O2S2",   "O2S3",   "O2S4",    "O2S5",    "O2S6",    "O2S7",    "O2S8",    "FRLDSL",
    "CMDEGR", "EGRE",   "EVAPPRG", "WRMUPC",  "DISCLR",  "CTB1S1",  "CTB2S1",  "CTB1S2",
    "CTB2S2", "LMBRAT", "RELTHR",  "THRPSB2", "THRPSC",  "THRPSD",  "THRPSE",  "THRPSF",
    "CMDTHR", "TMIL",   "TCLR",    "STFT1",   "LTFT1",   "STFT2",   "LTFT2",   "DISMIL",
    "EVPPRS", "ABSLOD", "OILTEMP", "INJTIM",  "FULRAT",  "DDTORQ",  "ACTTORQ", "REFTORQ",
}};
// clang-format on

namespace {

constexpr std::size_t kByteA = 3;
constexpr std::size_t kByteB = 4;
constexpr std::size_t kSingleFrameAnswer = 8;  // a single frame as the transport hands it over

// Bytes of the answer that belong to its message: a single frame is cut at its length
// byte (what follows is the ECU's fill), an assembled answer (longer than one frame)
// holds its message whole.
std::size_t message_end(const uint8_t* answer, std::size_t answer_len) {
    if (answer == nullptr || answer_len == 0) {
        return 0;
    }
    if (answer_len > kSingleFrameAnswer) {
        return answer_len;
    }
    return std::min<std::size_t>(answer_len, std::size_t{answer[0]} + 1);
}

const PidInfo* find_row(int pid) {
    const uint8_t wanted = static_cast<uint8_t>(pid & 0xFF);
    for (const PidInfo& row : pids) {
        if (row.pid == wanted) {
            return &row;
        }
    }
    return nullptr;
}

}  // namespace

int pid_answer_has_value(int pid, const uint8_t* answer, std::size_t answer_len) {
    const PidInfo* row = find_row(pid);
    if (row == nullptr) {
        return 0;
    }
    const std::size_t needed = kByteA + static_cast<std::size_t>(row->data_bits / 8);
    return message_end(answer, answer_len) >= needed ? 1 : 0;
}

float calculate_physical_value(int pid, const uint8_t* answer, std::size_t answer_len) {
    answer_len = message_end(answer, answer_len);
    const PidInfo* row = find_row(pid);
    if (answer_len <= kByteA || row == nullptr) {
        return 0.0f;
    }
    unsigned raw = 0;
    if (row->data_bits == 8 && answer_len > kByteA) {
        raw = answer[kByteA];
    } else if (row->data_bits == 16 && answer_len > kByteB) {
        raw = static_cast<unsigned>(answer[kByteA]) * 256u + answer[kByteB];
    } else {
        return 0.0f;
    }
    float value = static_cast<float>(raw) * row->scale + row->offset;
    if (value < row->min) {
        value = row->min;
    }
    if (value > row->max) {
        value = row->max;
    }
    return value;
}

uint8_t get_pid_from_name(const char* name) {
    if (name == nullptr) {
        return 0;
    }
    for (std::size_t i = 0; i < kPidCount; ++i) {
        if (std::strcmp(name, short_keys[i]) == 0) {
            return pids[i].pid;
        }
    }
    return 0;
}
