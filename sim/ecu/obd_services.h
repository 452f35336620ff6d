// The OBD-II services of one simulated ECU: a request message in, an answer message out.
// No frames and no sockets here; ecu_sim.h puts the answers on the bus.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/ecu/scenario.h"

namespace ecu {

inline constexpr uint8_t kSidCurrentData = 0x01;
inline constexpr uint8_t kSidStoredDtc = 0x03;
inline constexpr uint8_t kSidClearDtc = 0x04;
inline constexpr uint8_t kSidPendingDtc = 0x07;
inline constexpr uint8_t kSidVehicleInfo = 0x09;
inline constexpr uint8_t kSidPermanentDtc = 0x0A;
inline constexpr uint8_t kPositiveOffset = 0x40;
inline constexpr uint8_t kNegativeResponse = 0x7F;

inline constexpr uint8_t kNrcServiceNotSupported = 0x11;
inline constexpr uint8_t kNrcIncorrectLength = 0x13;
inline constexpr uint8_t kNrcOutOfRange = 0x31;
inline constexpr uint8_t kNrcResponsePending = 0x78;

struct Answer {
    bool send = false;  // false: the ECU stays quiet
    std::vector<uint8_t> message;
    int64_t delay_ms = 0;
    std::string note;  // why, for the log ("unsupported PID 0x1F", "busy 1 of 2")
    // Response pending: `pending` answers 7F <service> 78 go first, the first one after
    // `delay_ms`; each next answer, the last being `message`, follows `pending_gap_ms` later.
    int pending = 0;
    int64_t pending_gap_ms = 0;
    // A segmented answer sent with its sequence numbers off by one (a fault to test with).
    bool broken_sequence = false;
};

class ObdServices {
public:
    ObdServices(const EcuScenario& ecu, Unsupported unsupported);

    // `functional`: the request came on the functional identifier. `t_ms`: time since start,
    // for values that change over time.
    Answer handle(std::span<const uint8_t> request, bool functional, int64_t t_ms);

    // The supported-PID bitmap answered for bitmap PID `base` (0x00, 0x20, ...).
    uint32_t pid_bitmap(uint8_t base) const;
    uint32_t infotype_bitmap(uint8_t base) const;

    // Current raw bytes of a PID (static, ramp or steps).
    std::vector<uint8_t> pid_bytes(const PidValue& p, int64_t t_ms) const;

private:
    // The answer of one request alone, without the response-pending answers before it.
    Answer answer(std::span<const uint8_t> request, bool functional, int64_t t_ms);
    Answer current_data(std::span<const uint8_t> req, bool functional, int64_t t_ms);
    // What one PID of a current-data request gives: data, or why none.
    enum class PidPart { kData, kUnknown, kSilent, kNegative };
    PidPart add_pid(uint8_t pid, int64_t t_ms, Answer& a) const;
    Answer dtc_list(uint8_t sid, DtcKind kind, std::span<const uint8_t> req, bool functional);
    Answer clear_dtcs(std::span<const uint8_t> req, bool functional);
    Answer vehicle_info(std::span<const uint8_t> req, bool functional);
    Answer negative(uint8_t sid, uint8_t nrc, std::string note) const;
    Answer unsupported(uint8_t sid, uint8_t nrc, bool functional, std::string note) const;

    EcuScenario ecu_;
    Unsupported unsupported_;
    int busy_sent_ = 0;
};

}  // namespace ecu
