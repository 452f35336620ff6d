#pragma once

// Messages between the front end and the daemon: status words and their packets.

#include <cstddef>

// Status words published on the response topic.
inline constexpr const char* kMsgNoEcu = "NOECU";
inline constexpr const char* kMsgEcu = "ECU";
inline constexpr const char* kMsgGotEcu = "GOTECU";
inline constexpr const char* kMsgModeDetected = "MODEDETECTED";
inline constexpr const char* kMsgGotInfo = "GOTINFO";
inline constexpr const char* kMsgGotPid = "GOTPID";
inline constexpr const char* kMsgSavSuc = "SAVSUC";
inline constexpr const char* kMsgWrongCfg = "WRNGCFG";
inline constexpr const char* kMsgCanErr = "CANERR";
inline constexpr const char* kMsgComErr = "COMER";
inline constexpr const char* kMsgNoRes = "NORES";
inline constexpr const char* kMsgDtcCleared = "DTC_CLEARED";

// Message types and command numbers.
inline constexpr int kTypCommand = 1;
inline constexpr int kTypRelay = 2;
inline constexpr int kCmdStatus = 0;
inline constexpr int kCmdDtcRead = 1;
inline constexpr int kCmdLive = 2;
inline constexpr int kCmdStop = 3;
inline constexpr int kCmdDtcClear = 4;
inline constexpr int kCmdEcuInfo = 7;
inline constexpr int kCmdReload = 10;
inline constexpr int kCmdLogin = 11;

inline constexpr int kErrNone = 0;
inline constexpr int kErrFailed = 1;

// Size of every status message area.
inline constexpr std::size_t kStatusMsgSize = 504;

// Writes {"TYP":t,"CMD":c,"ERROR":e,"DATA":{"msg":word}} compactly into out (out_size
// bytes, terminator included). Returns 1 when written, 0 on failure (logged).
int create_pkt_without_data(char* out, std::size_t out_size, int typ, int cmd, int error,
                            const char* word);

// Builds a status message with create_pkt_without_data and publishes it on the response
// topic. Returns 1 when published, 0 when the publish failed, -1 when it could not be built.
int publish_status(int cmd, int error, const char* word);
