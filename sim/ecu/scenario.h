// Scenario of the simulated ECU: what each ECU on the bus answers, read from a JSON file.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ecu {

enum class Addressing { k11Bit, k29Bit };

// What an ECU does with a functional request it cannot serve (unknown service, PID or
// InfoType). Physically addressed requests always get a negative answer.
enum class Unsupported { kSilent, kNegative };

// The raw data bytes of one service 0x01 PID.
struct PidValue {
    enum class Kind {
        kStatic,    // `bytes` every time
        kRamp,      // a triangle (or sawtooth) wave between ramp_min and ramp_max
        kSteps,     // `steps` in turn, each for step_ms
        kNegative,  // always the negative answer with code `nrc`
        kSilent,    // listed as supported, but never answered
    };
    Kind kind = Kind::kStatic;
    std::vector<uint8_t> bytes;
    uint32_t ramp_min = 0;
    uint32_t ramp_max = 0;
    int64_t period_ms = 1000;
    int size = 1;  // bytes of a ramp value, big-endian
    bool sawtooth = false;
    std::vector<std::vector<uint8_t>> steps;
    int64_t step_ms = 1000;
    uint8_t nrc = 0;
    int64_t delay_ms = -1;  // -1: the ECU's answer delay
};

// One DTC kind (service 0x03, 0x07 or 0x0A).
struct DtcList {
    bool supported = true;
    std::vector<uint16_t> codes;  // raw two-byte codes as sent on the wire
    int count = -1;               // announced count; -1: the number of codes
    int nrc = -1;                 // >= 0: every request gets this negative code instead
    // A segmented answer whose first consecutive frame carries sequence number 2, not 1.
    bool broken_sequence = false;
};

enum DtcKind { kStored = 0, kPending = 1, kPermanent = 2 };

// Service 0x04.
struct ClearBehaviour {
    bool supported = true;
    int busy_answers = 0;  // requests answered with NRC 0x78 before the positive answer
    int nrc = -1;          // >= 0: every request gets this negative code instead
    bool clears_dtcs = true;
};

// A request that the ECU first answers with NRC 0x78 (response pending), `count` times, before
// its real answer, as an ECU does that needs time to collect the answer.
struct ResponsePending {
    std::vector<uint8_t> request;  // the request message (service, PID or InfoType), exact
    int count = 1;
    int64_t delay_ms = 0;  // from one answer to the next: 0x78 to 0x78, last 0x78 to the answer
};

struct EcuScenario {
    int address = 0;  // 11-bit: 0..7 (answers 0x7E8 + address); 29-bit: the ECU's address byte
    // A bitmap PID (0x00, 0x20, ...) listed here replaces the bitmap derived from the others.
    std::map<uint8_t, PidValue> pids;
    std::array<DtcList, 3> dtcs;
    ClearBehaviour clear;
    std::map<uint8_t, std::vector<uint8_t>> infotypes;  // service 0x09: bytes after "49 <type>"
    std::vector<ResponsePending> response_pending;
    int64_t answer_delay_ms = 0;
    // From the tester's flow control to the first consecutive frame; another ECU's frames
    // can then come between a first frame and its consecutive frames.
    int64_t first_cf_delay_ms = 0;
    int fill = -1;  // pad byte of this ECU's frames; -1: the scenario's
};

struct ScheduleEntry {
    int64_t at_ms = 0;
    bool silent = false;
};

struct Scenario {
    Addressing addressing = Addressing::k11Bit;
    uint8_t fill = 0x55;
    Unsupported unsupported = Unsupported::kSilent;
    int64_t fc_timeout_ms = 1000;  // N_Bs: how long a first frame waits for flow control
    bool start_silent = false;
    std::vector<ScheduleEntry> schedule;  // ordered by at_ms
    int64_t schedule_period_ms = 0;       // > 0: the schedule repeats
    std::vector<EcuScenario> ecus;
};

// "P0301" -> 0x0301, "U0100" -> 0xC100, "C100" (four hex digits) -> raw code.
std::optional<uint16_t> parse_dtc(const std::string& text);

// Identifiers of one ECU on the bus (CAN_EFF_FLAG set for 29-bit).
struct EcuIds {
    uint32_t functional;  // requests to every ECU
    uint32_t physical;    // requests and flow control to this ECU
    uint32_t answer;      // this ECU's answers
};
EcuIds ecu_ids(Addressing addressing, int address);

}  // namespace ecu
