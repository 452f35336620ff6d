/*
 * Reads identification texts from the vehicle's ECUs, reports them as JSON and keeps them in a
 * file, so that a known vehicle can be recognised without a new PID scan. get_vehicle_info fills
 * g_vehicle_info through read_info_type and decode_vehicle_info_answer; the JSON builder, the
 * comparison and the save then read that list. The save also takes g_can_protocol, which
 * build_vehicle_info_json sets, and the availability flags of the PID scan, so both should be
 * current before it runs. The reset clears this state in the same order and writes the file from
 * it.
 */
#include "app/services/vehicle_info.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "app/base/globals.h"
#include "app/base/log_limit.h"
#include "app/base/pid_catalogue.h"
#include "app/link/obd_bytes.h"
#include "app/link/transport.h"
#include "app/services/supported_pid.h"
#include "common/files.h"

// Only the first g_vehicle_info_count entries are valid; the slot after them may hold the remains
// of a rejected answer.
std::array<VehicleInfoEntry, kMaxVehicleInfo> g_vehicle_info{};
int g_vehicle_info_count = 0;
std::array<char, kProtocolTextSize> g_can_protocol{};

namespace {

constexpr uint8_t kSidVehicleInfoAnswer = 0x49;
constexpr uint8_t kInfoVin = 0x02;
constexpr uint8_t kInfoCalId = 0x04;
constexpr uint8_t kInfoCvn = 0x06;
constexpr uint8_t kInfoEcuName = 0x0A;
constexpr std::array<uint8_t, 4> kInfoTypes{kInfoVin, kInfoCalId, kInfoCvn, kInfoEcuName};

// The length byte, the answer's service byte 0x49 and the InfoType come first, at indexes 0 to 2.
constexpr std::size_t kPayloadStart = 3;
// Each byte becomes two hex digits: 63 bytes give 126 characters, which fit the 128-byte text with
// its NUL.
constexpr std::size_t kMaxCvnBytes = 63;
constexpr std::size_t kMaxTextBytes = 127;
constexpr std::size_t kLoggedAnswerBytes = 32;
// Both the placeholder written for a missing text and the mark by which the comparisons recognise
// an unknown value; the two uses must stay the same string.
constexpr const char* kNotAvailable = "N/A";
// Bound of ecu_info.json as read back; the daemon writes about 2 KiB.
constexpr std::size_t kMaxEcuInfoFileSize = 64 * 1024;

std::array<uint8_t, kObdAnswerSize> g_info_answer{};

// Control characters and 0xFF count as padding, so a 0x01 in front of a text is trimmed like a
// 0x00. A space (0x20) is kept.
bool is_fill(uint8_t byte) {
    return byte < 0x20 || byte == 0xFF;
}

// Text of the last entry of an InfoType, or "" when there is none.
const char* info_text(uint8_t info_type) {
    // The result points into g_vehicle_info, so it holds only until that entry is rewritten.
    const char* text = "";
    const int count = std::clamp(g_vehicle_info_count, 0, static_cast<int>(kMaxVehicleInfo));
    for (int i = 0; i < count; ++i) {
        if (g_vehicle_info[i].info_type == info_type) {
            text = g_vehicle_info[i].text.data();
        }
    }
    return text;
}

const char* text_or_na(const char* text) {
    return text[0] != '\0' ? text : kNotAvailable;
}

// Stores the payload of one InfoType into entry. false when nothing is left to store.
bool render_payload(uint8_t info_type, const uint8_t* payload, std::size_t len,
                    VehicleInfoEntry& entry) {
    entry.text.fill('\0');
    if (info_type == kInfoCvn) {
        // A CVN is binary, so no byte is treated as padding: the payload 00 1A F0 becomes
        // "001AF0".
        const std::size_t n = std::min(len, kMaxCvnBytes);
        for (std::size_t i = 0; i < n; ++i) {
            // Each pass overwrites the NUL of the one before. The last possible pass, i = 62,
            // starts at offset 124 and still has four bytes of room.
            std::snprintf(entry.text.data() + 2 * i, entry.text.size() - 2 * i, "%02X", payload[i]);
        }
        return true;
    }
    // Text is trimmed at both ends only. For 01 00 41 42 00 the start moves to 2, three bytes are
    // copied, and the trailing 00 is cut, which leaves "AB".
    std::size_t start = 0;
    while (start < len && is_fill(payload[start])) {
        ++start;
    }
    if (start == len) {
        std::printf("OBD2 WARN: Payload contains only padding for InfoType %02X\n", info_type);
        return false;
    }
    std::size_t n = std::min(len - start, kMaxTextBytes);
    std::memcpy(entry.text.data(), payload + start, n);
    entry.text[n] = '\0';
    // This stops at n = 1 at the latest, because the first copied byte is known not to be fill.
    while (n > 0 && is_fill(static_cast<uint8_t>(entry.text[n - 1]))) {
        entry.text[--n] = '\0';
    }
    return true;
}

// Reads ecu_info.json whole; a failure other than a missing file is logged with its reason.
ReadResult read_ecu_info(const char* path, std::string& text) {
    std::string error;
    const ReadResult result = read_file_bounded(path, kMaxEcuInfoFileSize, text, error);
    if (result != ReadResult::kOk && result != ReadResult::kMissing) {
        std::printf("OBD2_ERROR : %s\n", error.c_str());
    }
    return result;
}

// A missing key, a value that is not a string and a null object all give "". The result belongs to
// the cJSON tree, so it must be used before the tree is deleted.
const char* saved_string(const cJSON* object, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsString(item) && item->valuestring != nullptr ? item->valuestring : "";
}

// An empty or "N/A" saved value never matches, not even an equally missing new one. A vehicle that
// does not give one of the compared texts is therefore scanned each time.
bool field_matches(const char* saved, const char* now) {
    return saved[0] != '\0' && std::strcmp(saved, kNotAvailable) != 0 &&
           std::strcmp(saved, now) == 0;
}

// Replaces the value of an existing member; the member keeps its place.
bool replace_member(cJSON* object, const char* key, cJSON* item) {
    if (item == nullptr) {
        return false;
    }
    if (!cJSON_ReplaceItemInObjectCaseSensitive(object, key, item)) {
        // An item that was not put in place still belongs to this function, and nothing else would
        // release it.
        cJSON_Delete(item);
        return false;
    }
    return true;
}

// Puts text into the file at path, replaced atomically, unless the file holds it already:
// the reset writes the same text about once a second while no ECU answers, and rewriting
// it would only wear the flash. 1 when the file holds text, 0 when it cannot be written.
// The reset writes the same text again and again while no ECU answers: logged once, then
// summarised, until the file changes. OBD thread only.
RepeatLog g_unchanged_log{"OBD2_INFO : ECU info unchanged, again and again,"};

int write_ecu_info(const char* path, std::string_view text) {
    std::string current;
    std::string error;
    const ReadResult read = read_file_bounded(path, kMaxEcuInfoFileSize, current, error);
    // The comparison covers the whole text, so a change in a single availability flag is enough to
    // have the file rewritten.
    if (read == ReadResult::kOk && current == text) {
        log_repeat(g_unchanged_log, stdout, "OBD2_INFO : ECU info unchanged, %s not rewritten\n",
                   path);
        return 1;
    }
    log_repeat_end(g_unchanged_log);
    // An unreadable or oversized file does not stop the save: it is reported and then replaced.
    if (read != ReadResult::kOk && read != ReadResult::kMissing) {
        std::printf("OBD2 WARN: %s; replacing it\n", error.c_str());
    }
    if (!replace_file_atomically(path, text, error)) {
        std::printf("OBD2_ERROR : %s\n", error.c_str());
        std::printf("OBD2_ERROR : Failed to open file: %s\n", path);
        return 0;
    }
    std::printf("OBD2_INFO : ECU info saved to %s\n", path);
    return 1;
}

// These keys must be among the placeholders that save_ecu_info_json_at adds, since replace_member
// can only replace a member that exists. An InfoType without a key is left out of the file.
const char* file_key(uint8_t info_type) {
    switch (info_type) {
        case kInfoVin:
            return "VID";
        case kInfoCalId:
            return "CID";
        case kInfoCvn:
            return "CVN";
        case kInfoEcuName:
            return "ECUNM";
        default:
            return nullptr;
    }
}

// InfoTypes whose texts belong together (indexes into kInfoTypes): an ECU's name goes with
// the VIN it gave, a CVN with the calibration ID it verifies.
constexpr std::array<std::pair<std::size_t, std::size_t>, 2> kInfoPairs{{{0, 3}, {1, 2}}};

bool info_list_full() {
    return g_vehicle_info_count >= static_cast<int>(kMaxVehicleInfo);
}

// Answer identifier of the ECU the session chose in mode, 0 when there is none.
canid_t session_ecu_id(int mode) {
    // The first entry with this mode wins. The count is clamped so that a wrong global cannot lead
    // past the array.
    const int count = std::clamp(g_ecu_count, 0, static_cast<int>(kMaxEcus));
    for (int i = 0; i < count; ++i) {
        if (g_ecu_list[static_cast<std::size_t>(i)].mode == mode) {
            return g_ecu_list[static_cast<std::size_t>(i)].answer_id;
        }
    }
    return 0;
}

bool began_answer(const Obd2Source& source, canid_t id) {
    // The noted count is limited to the array's size, so the search stays within the stored
    // identifiers.
    const auto end =
        source.other_answers.begin() + static_cast<std::ptrdiff_t>(std::min(
                                           source.other_answer_count, source.other_answers.size()));
    return std::find(source.other_answers.begin(), end, id) != end;
}

// Requests one InfoType from the ECUs source admits and stores its text as the next entry.
// true when a text was stored.
bool read_info_type(int mode, uint8_t info_type, Obd2Source& source) {
    std::array<uint8_t, kObdRequestSize> request{};
    if (prepare_request(request.data(), 2, kSidVehicleInfo, info_type) != 1) {
        std::printf("OBD2_ERROR : Error while preparing request for InfoType %02X\n", info_type);
        return false;
    }
    std::size_t len = 0;
    const int rc = send_obd2_request_from(mode, source, request.data(), request.size(),
                                          g_info_answer.data(), &len, kReqKindInfo);
    if (rc != kObdAnswer) {
        std::printf("OBD2 WARN: Failed to request InfoType %02X\n", info_type);
        return false;
    }
    // The length is limited to the buffer before any byte is logged or decoded.
    len = std::min(len, g_info_answer.size());
    std::printf("RESPONSE [INFO] : ");
    for (std::size_t i = 0; i < std::min(len, kLoggedAnswerBytes); ++i) {
        std::printf("[ %02x ] ", g_info_answer[i]);
    }
    std::printf("\n\n");
    if (info_list_full()) {
        return false;
    }
    // The answer is decoded straight into the first free slot, which counts only once the decoding
    // succeeds. A rejected answer leaves the list as it was, and the next one reuses the slot.
    VehicleInfoEntry& entry = g_vehicle_info[static_cast<std::size_t>(g_vehicle_info_count)];
    if (decode_vehicle_info_answer(info_type, g_info_answer.data(), len, entry) != 1) {
        return false;
    }
    ++g_vehicle_info_count;
    return true;
}

}  // namespace

int decode_vehicle_info_answer(uint8_t info_type, const uint8_t* answer, std::size_t len,
                               VehicleInfoEntry& entry) {
    if (answer == nullptr || len == 0) {
        std::printf("OBD2 WARN: Empty response for InfoType %02X\n", info_type);
        return 0;
    }
    // The length test comes first because the two others read indexes 1 and 2. An answer to
    // another InfoType is refused, so it cannot be stored under the wrong one. For InfoType 02,
    // the bytes 06 49 02 01 41 42 43 pass and yield "ABC".
    if (len < kPayloadStart || answer[1] != kSidVehicleInfoAnswer || answer[2] != info_type) {
        std::printf("OBD2 WARN: Invalid response for InfoType %02X\n", info_type);
        return 0;
    }
    // Exactly three bytes are a valid header with nothing behind it; past this check
    // render_payload has at least one byte.
    if (len == kPayloadStart) {
        std::printf("OBD2 WARN: No payload for InfoType %02X\n", info_type);
        return 0;
    }
    if (!render_payload(info_type, answer + kPayloadStart, len - kPayloadStart, entry)) {
        return 0;
    }
    entry.info_type = info_type;
    std::printf("InfoType %02X -> %s\n", info_type, entry.text.data());
    return 1;
}

int get_vehicle_info(int mode) {
    // Emptied before the first request, so that texts of an earlier vehicle do not survive when
    // nothing answers now.
    g_vehicle_info_count = 0;
    const canid_t chosen = session_ecu_id(mode);
    if (chosen != 0) {
        std::printf("OBD2_INFO : reading vehicle information from ECU %X\n", chosen & CAN_EFF_MASK);
    }
    // Round one: every InfoType from the chosen ECU alone (from any ECU while none was
    // chosen); the other ECUs that began an answer are noted per InfoType.
    std::array<Obd2Source, kInfoTypes.size()> seen{};
    std::array<bool, kInfoTypes.size()> stored{};
    for (std::size_t i = 0; i < kInfoTypes.size() && !info_list_full(); ++i) {
        // With chosen 0 the filter stays open to any ECU. read_info_type passes this same object
        // to the transport, and round two relies on the other ECUs noted in it.
        seen[i].only_from = chosen;
        stored[i] = read_info_type(mode, kInfoTypes[i], seen[i]);
    }
    // Round one already admitted any ECU here, so there is no other source to fall back on.
    if (chosen == 0) {
        return g_vehicle_info_count > 0 ? 1 : 0;
    }
    // Round two: a pair the chosen ECU answers neither member of is taken from one other
    // ECU, both members from the same one, so that no ECU's name stands beside another's
    // VIN (nor one calibration's CVN beside another's ID).
    for (const auto& [first, second] : kInfoPairs) {
        // One stored member is enough to leave the pair alone. If the chosen ECU gave its VIN but
        // no name, the name stays missing rather than coming from another ECU.
        if (stored[first] || stored[second]) {
            continue;
        }
        // The second member's notes are used only when no other ECU began an answer to the first.
        // If 0x7E8 was chosen and stored neither VIN nor name, while 0x7E9 began both, then 0x7E9
        // is asked again for each.
        const Obd2Source& lead = seen[first].other_answer_count > 0 ? seen[first] : seen[second];
        if (lead.other_answer_count == 0) {
            continue;
        }
        // Only the first ECU noted is tried; if its answers give no text either, the pair stays
        // empty.
        const canid_t other = lead.other_answers[0];
        for (const std::size_t member : {first, second}) {
            // Beginning an answer in round one is the condition for being asked again, so no
            // request is spent on an InfoType this ECU did not react to.
            if (!began_answer(seen[member], other) || info_list_full()) {
                continue;
            }
            std::printf("OBD2_INFO : InfoType %02X from ECU %X, the chosen ECU gives none\n",
                        kInfoTypes[member], other & CAN_EFF_MASK);
            Obd2Source from_other;
            from_other.only_from = other;
            // The result is not needed here, because a stored text raises g_vehicle_info_count,
            // which decides the return value.
            read_info_type(mode, kInfoTypes[member], from_other);
        }
    }
    return g_vehicle_info_count > 0 ? 1 : 0;
}

char* build_vehicle_info_json(int mode, int bitrate) {
    const char* proto = mode == kAddrMode11Bit   ? "ISO15765-4 (11-bit)"
                        : mode == kAddrMode29Bit ? "ISO15765-4 (29-bit)"
                                                 : "UNKNOWN";
    // Kept in the global as well as in the reply, because save_ecu_info_json_at takes its PROTO
    // from there. This happens before anything can fail, so the text is set even when nullptr is
    // returned.
    std::snprintf(g_can_protocol.data(), g_can_protocol.size(), "%s", proto);

    cJSON* root = cJSON_CreateObject();
    if (root == nullptr) {
        return nullptr;
    }
    cJSON* data = cJSON_CreateObject();
    if (data == nullptr) {
        cJSON_Delete(root);
        return nullptr;
    }
    cJSON_AddNumberToObject(root, "TYP", 1);
    cJSON_AddNumberToObject(root, "CMD", 7);
    // Root takes over data here, so deleting root below releases both.
    cJSON_AddItemToObject(root, "DATA", data);
    cJSON_AddStringToObject(data, "CVN", text_or_na(info_text(kInfoCvn)));
    cJSON_AddStringToObject(data, "VID", text_or_na(info_text(kInfoVin)));
    cJSON_AddStringToObject(data, "CID", text_or_na(info_text(kInfoCalId)));
    cJSON_AddStringToObject(data, "ECUNM", text_or_na(info_text(kInfoEcuName)));
    cJSON_AddStringToObject(data, "PROTO", g_can_protocol.data());
    cJSON_AddNumberToObject(data, "BR", bitrate);
    char* text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    return text;
}

int compare_vehicle_info_with_saved() {
    return compare_vehicle_info_with_saved_at(kEcuInfoPath);
}

int compare_vehicle_info_with_saved_at(const char* path) {
    // These come from the list of the last get_vehicle_info, which has to run before the
    // comparison. A text that was not read is "" and cannot match.
    const char* new_vid = info_text(kInfoVin);
    const char* new_cid = info_text(kInfoCalId);
    const char* new_cvn = info_text(kInfoCvn);

    std::string text;
    // Each failure to read returns 0: without a usable file the answer is a full scan, not an
    // assumed match.
    switch (read_ecu_info(path, text)) {
        case ReadResult::kOk:
            break;
        case ReadResult::kMissing:
            std::printf("OBD2_INFO : No existing ecu_info.json found. Forcing full scan.\n");
            return 0;
        case ReadResult::kNoMemory:
            std::printf("OBD2_ERROR : malloc failed while reading ecu_info.json.\n");
            return 0;
        case ReadResult::kUnreadable:
        case ReadResult::kTooLarge:
            std::printf("OBD2_ERROR : Cannot read ecu_info.json. Forcing full scan.\n");
            return 0;
    }
    cJSON* root = cJSON_ParseWithLength(text.data(), text.size());
    if (root == nullptr) {
        std::printf("OBD2_ERROR : Failed to parse ecu_info.json. Forcing full scan.\n");
        return 0;
    }
    const cJSON* info = cJSON_GetObjectItemCaseSensitive(root, "ECU_INFO");
    if (info == nullptr) {
        std::printf("OBD2_ERROR : ECU_INFO key missing in ecu_info.json. Forcing full scan.\n");
        cJSON_Delete(root);
        return 0;
    }
    const char* saved_vid = saved_string(info, "VID");
    const char* saved_cid = saved_string(info, "CID");
    const char* saved_cvn = saved_string(info, "CVN");
    std::printf("OBD2_INFO : Comparing ECU info...\n");
    std::printf("  VID : saved='%s'  new='%s'\n", saved_vid, new_vid);
    std::printf("  CID : saved='%s'  new='%s'\n", saved_cid, new_cid);
    std::printf("  CVN : saved='%s'  new='%s'\n", saved_cvn, new_cvn);
    // All three texts must match. ECU name, protocol, bit rate and availability flags are not
    // compared, so a change in those alone does not call for a scan.
    const bool same = field_matches(saved_vid, new_vid) && field_matches(saved_cid, new_cid) &&
                      field_matches(saved_cvn, new_cvn);
    // The saved strings live in this tree, so it is released only after the last comparison.
    cJSON_Delete(root);
    if (same) {
        std::printf(
            "OBD2_INFO : ECU info matches saved file. Skipping PID scan and JSON update.\n");
        return 1;
    }
    std::printf("OBD2_INFO : ECU info mismatch or new vehicle. Proceeding with full scan.\n");
    return 0;
}

int saved_vehicle_present_at(const char* path) {
    std::string text;
    if (read_ecu_info(path, text) != ReadResult::kOk) {
        return 0;
    }
    // A parse failure needs no branch of its own: cJSON lookups accept a null root and find
    // nothing, saved_string then gives "", and the result is 0.
    cJSON* root = cJSON_ParseWithLength(text.data(), text.size());
    const cJSON* info = cJSON_GetObjectItemCaseSensitive(root, "ECU_INFO");
    const char* vid = saved_string(info, "VID");
    // Worked out before the tree is deleted, because vid points into it.
    const int present = vid[0] != '\0' && std::strcmp(vid, kNotAvailable) != 0 ? 1 : 0;
    cJSON_Delete(root);
    return present;
}

int save_ecu_info_json() {
    return save_ecu_info_json_at(kEcuInfoPath);
}

int save_ecu_info_json_at(const char* path) {
    cJSON* root = cJSON_CreateObject();
    if (root == nullptr) {
        std::printf("OBD2_ERROR : Failed to create JSON root\n");
        return 0;
    }
    cJSON* info = cJSON_CreateObject();
    if (info == nullptr) {
        cJSON_Delete(root);
        return 0;
    }
    cJSON_AddItemToObject(root, "ECU_INFO", info);
    // The placeholders go in first, so each key is present whatever was read, and the order of
    // members stays fixed. That fixed order matters to write_ecu_info, which compares the text
    // byte by byte.
    cJSON_AddStringToObject(info, "VID", kNotAvailable);
    cJSON_AddStringToObject(info, "CID", kNotAvailable);
    cJSON_AddStringToObject(info, "CVN", kNotAvailable);
    cJSON_AddStringToObject(info, "ECUNM", kNotAvailable);
    cJSON_AddStringToObject(info, "PROTO", kNotAvailable);
    cJSON_AddNumberToObject(info, "BR", 0);

    bool built = true;
    const int count = std::clamp(g_vehicle_info_count, 0, static_cast<int>(kMaxVehicleInfo));
    for (int i = 0; i < count; ++i) {
        const char* key = file_key(g_vehicle_info[i].info_type);
        if (key != nullptr && g_vehicle_info[i].text[0] != '\0') {
            // Once built is false the right side is not evaluated, so no further item is created
            // that would need releasing. If an InfoType is listed twice, the later text replaces
            // the earlier, in line with info_text.
            built = built &&
                    replace_member(info, key, cJSON_CreateString(g_vehicle_info[i].text.data()));
        }
    }
    if (g_can_protocol[0] != '\0') {
        built = built && replace_member(info, "PROTO", cJSON_CreateString(g_can_protocol.data()));
    }
    // An unset bit rate leaves the placeholder 0 in place.
    if (g_can_bitrate > 0) {
        built = built && replace_member(info, "BR", cJSON_CreateNumber(g_can_bitrate));
    }
    cJSON* live = cJSON_CreateObject();
    if (live == nullptr) {
        cJSON_Delete(root);
        return 0;
    }
    cJSON_AddItemToObject(root, "LIVE_PIDS", live);
    for (std::size_t i = 0; i < kPidCount; ++i) {
        // Key and flag are paired by catalogue row, so short_keys must keep the order of pids. The
        // flags beyond kPidCount are not saved.
        built = built && cJSON_AddNumberToObject(live, short_keys[i], g_pid_availability[i]);
    }
    // When a step recorded in built has failed, no text is printed and the file keeps its previous
    // content.
    char* text = built ? cJSON_Print(root) : nullptr;
    cJSON_Delete(root);
    if (text == nullptr) {
        std::printf("OBD2_ERROR : Failed to build ecu_info.json\n");
        return 0;
    }
    const int written = write_ecu_info(path, text);
    cJSON_free(text);
    return written;
}

int reset_supported_pid() {
    return reset_supported_pid_at(kEcuInfoPath);
}

int reset_supported_pid_at(const char* path) {
    reset_pid_availability();
    // The vehicle is forgotten too: the reset file holds the default availability and no
    // protocol, so a vehicle that answers again must be scanned again, not matched.
    g_vehicle_info_count = 0;
    // Called for its effect on g_can_protocol: mode 0 selects "UNKNOWN", which the save below then
    // writes. The returned text itself is not needed and is released at once.
    cJSON_free(build_vehicle_info_json(0, 0));
    // A failure here is only logged. The save does not depend on this text, as it reads
    // g_pid_availability directly.
    char* list = create_supported_pid_json();
    if (list == nullptr) {
        std::printf("OBD_ERROR : Error while creating supported pid list\n");
    }
    cJSON_free(list);
    const int saved = save_ecu_info_json_at(path);
    if (saved == 0) {
        std::printf("OBD2_ERROR : Error while creating ecu information packet.\n");
    }
    return saved;
}
