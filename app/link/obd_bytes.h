#pragma once

// OBD-II service bytes shared by the transport and the services: the service identifiers
// the daemon requests, the positive-answer offset and the negative response.

#include <cstdint>

inline constexpr uint8_t kSidCurrentData = 0x01;
inline constexpr uint8_t kSidClearDtc = 0x04;
inline constexpr uint8_t kSidVehicleInfo = 0x09;
// A positive answer carries the requested service identifier plus this offset.
inline constexpr uint8_t kPositiveOffset = 0x40;
// A negative answer: 7F, the requested service, the response code.
inline constexpr uint8_t kNegativeResponse = 0x7F;
inline constexpr uint8_t kNrcResponsePending = 0x78;
