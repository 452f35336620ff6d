#include "app/services/dtc_service.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "app/base/config.h"
#include "app/base/globals.h"
#include "app/link/transport.h"

namespace {

std::array<uint8_t, kObdRequestSize> g_arr_stored_dtc_cmd{};
std::array<uint8_t, kObdRequestSize> g_arr_pending_dtc_cmd{};
std::array<uint8_t, kObdRequestSize> g_arr_permanent_dtc_cmd{};

constexpr std::size_t kArrayBufferSize = 3072;
constexpr std::size_t kCodesStart = 3;
constexpr std::size_t kRememberedCodes = 20;
// Byte 2 announces at most 255 codes; each takes at most 9 characters (", " and the
// quoted code), so every answer fits with its brackets.
static_assert(kArrayBufferSize >= 2 + 255 * 9 + 1);

struct DtcKind {
    const char* key;
    uint8_t service;
    uint8_t positive;
    const char* log_line;
    std::array<uint8_t, 8>* request;
};

// In the order the kinds are read and reported.
const std::array<DtcKind, 3> kDtcKinds{{
    {"STRDTC", 0x03, 0x43, "stored dtc response : %d\n", &g_arr_stored_dtc_cmd},
    {"PNDDTC", 0x07, 0x47, "pending dtc response : %d\n", &g_arr_pending_dtc_cmd},
    {"PRMDTC", 0x0A, 0x4A, "permanent dtc response : %d\n", &g_arr_permanent_dtc_cmd},
}};
constexpr std::size_t kStored = 0;
constexpr std::size_t kPending = 1;

// Letters by the top two bits of the high byte; 0 marks kinds this system leaves out
// (chassis 01, body 10).
constexpr std::array<char, 4> kDtcLetters{'P', 0, 0, 'U'};

std::array<char, kArrayBufferSize> array_buffer{};
std::array<std::array<uint8_t, kObdAnswerSize>, 3> g_dtc_answers{};
DtcCodes g_decoded{};  // codes of the answer decoded last (OBD thread only)

// Code text of one pair of answer bytes; false for the pairs this system leaves out
// (00 00, chassis and body codes, P3xxx).
bool code_of_pair(uint8_t e, uint8_t f, DtcCode& code) {
    if (e == 0 && f == 0) {
        return false;
    }
    const char letter = kDtcLetters[e >> 6];
    if (letter == 0 || (letter == 'P' && (e & 0x30) == 0x30)) {
        return false;
    }
    std::snprintf(code.data(), code.size(), "%c%04X", letter, ((e & 0x3F) << 8) | f);
    return true;
}

bool is_positive_dtc_service(uint8_t sid) {
    return std::any_of(kDtcKinds.begin(), kDtcKinds.end(),
                       [sid](const DtcKind& kind) { return kind.positive == sid; });
}

bool kind_configured(const char* key,
                     const std::array<std::array<char, kNameSize>, kMaxDtcKinds>& names,
                     int count) {
    for (int i = 0; i < count; ++i) {
        if (std::strcmp(names[i].data(), key) == 0) {
            return true;
        }
    }
    return false;
}

// Printed size of the last element of a compact string array.
std::size_t last_element_cost(const cJSON* array) {
    const int size = cJSON_GetArraySize(array);
    const cJSON* last = cJSON_GetArrayItem(array, size - 1);
    const std::size_t text = cJSON_IsString(last) ? std::strlen(last->valuestring) : 0;
    return text + 2 + (size > 1 ? 1 : 0);  // quotes, and the comma before it
}

// Drops whole codes from the end of the reply until its text fits final_json, so the
// reply always parses. Returns the printed text (caller frees) or nullptr.
char* print_fitting(cJSON* root, const std::array<cJSON*, 3>& arrays) {
    int dropped = 0;
    for (;;) {
        char* text = cJSON_PrintUnformatted(root);
        if (text == nullptr) {
            return nullptr;
        }
        const std::size_t len = std::strlen(text);
        if (len < final_json.size()) {
            if (dropped > 0) {
                std::printf("OBD2 WARN: DTC reply too long, %d codes dropped\n", dropped);
            }
            return text;
        }
        cJSON_free(text);
        std::size_t excess = len - (final_json.size() - 1);
        for (auto it = arrays.rbegin(); it != arrays.rend() && excess > 0; ++it) {
            while (excess > 0 && cJSON_GetArraySize(*it) > 0) {
                const std::size_t cost = last_element_cost(*it);
                cJSON_DeleteItemFromArray(*it, cJSON_GetArraySize(*it) - 1);
                excess -= std::min(excess, cost);
                ++dropped;
            }
        }
        if (excess > 0) {
            // Nothing left to drop and still too long: cannot happen with code strings.
            return nullptr;
        }
    }
}

}  // namespace

void decode_dtc_codes(const uint8_t* answer, std::size_t answer_len, uint8_t positive,
                      DtcCodes& codes) {
    codes.count = 0;
    if (answer == nullptr || answer_len <= kCodesStart || !is_positive_dtc_service(answer[1]) ||
        (positive != 0 && answer[1] != positive) || answer[2] == 0) {
        return;
    }
    const std::size_t announced = answer[2];
    std::array<DtcCode, kRememberedCodes> seen{};
    std::size_t seen_count = 0;
    for (std::size_t i = 0; i < announced && codes.count < codes.code.size(); ++i) {
        const std::size_t hi = kCodesStart + 2 * i;
        if (hi + 1 >= answer_len) {
            break;
        }
        DtcCode code{};
        if (!code_of_pair(answer[hi], answer[hi + 1], code)) {
            continue;
        }
        const bool duplicate =
            std::any_of(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(seen_count),
                        [&code](const DtcCode& s) { return s == code; });
        if (duplicate) {
            continue;
        }
        if (seen_count < kRememberedCodes) {
            seen[seen_count++] = code;
        }
        codes.code[codes.count++] = code;
    }
}

const char* decode_dtc_array(const uint8_t* answer, std::size_t answer_len, uint8_t positive) {
    decode_dtc_codes(answer, answer_len, positive, g_decoded);
    std::size_t used = 0;
    array_buffer[used++] = '[';
    for (std::size_t i = 0; i < g_decoded.count; ++i) {
        const char* sep = i > 0 ? ", " : "";
        used += static_cast<std::size_t>(std::snprintf(array_buffer.data() + used,
                                                       array_buffer.size() - used, "%s\"%s\"", sep,
                                                       g_decoded.code[i].data()));
    }
    array_buffer[used++] = ']';
    array_buffer[used] = '\0';
    return array_buffer.data();
}

void keep_only_pending_in_stored(cJSON* stored, cJSON* pending) {
    if (stored == nullptr || pending == nullptr) {
        return;
    }
    for (int i = cJSON_GetArraySize(stored) - 1; i >= 0; --i) {
        const cJSON* item = cJSON_GetArrayItem(stored, i);
        if (!cJSON_IsString(item) || item->valuestring == nullptr) {
            cJSON_DeleteItemFromArray(stored, i);
            continue;
        }
        bool found = false;
        const cJSON* p = nullptr;
        cJSON_ArrayForEach(p, pending) {
            if (cJSON_IsString(p) && p->valuestring != nullptr &&
                std::strcmp(p->valuestring, item->valuestring) == 0) {
                found = true;
                break;
            }
        }
        if (!found) {
            std::printf("Removing STORED DTC %s (not present in PENDING)\n", item->valuestring);
            cJSON_DeleteItemFromArray(stored, i);
        }
    }
}

namespace {

// The reply under construction: {"TYP":1,"CMD":1,"DATA":{"STRDTC":[],...}}.
struct DtcReply {
    cJSON* root = nullptr;
    cJSON* data = nullptr;
    std::array<cJSON*, 3> arrays{};  // by kind, in kDtcKinds order
};

// Builds the empty reply; false (nothing left to free) when an object cannot be created.
bool create_reply(DtcReply& reply) {
    reply.root = cJSON_CreateObject();
    if (reply.root == nullptr) {
        return false;
    }
    cJSON_AddNumberToObject(reply.root, "TYP", 1);
    cJSON_AddNumberToObject(reply.root, "CMD", 1);
    reply.data = cJSON_AddObjectToObject(reply.root, "DATA");
    for (std::size_t k = 0; k < kDtcKinds.size(); ++k) {
        reply.arrays[k] =
            reply.data != nullptr ? cJSON_AddArrayToObject(reply.data, kDtcKinds[k].key) : nullptr;
        if (reply.arrays[k] == nullptr) {
            cJSON_Delete(reply.root);
            return false;
        }
    }
    return true;
}

// Which kinds the configuration asks for, in kDtcKinds order.
std::array<bool, 3> configured_kinds() {
    std::array<std::array<char, kNameSize>, kMaxDtcKinds> names{};
    int name_count = 0;
    get_dtc_info(&name_count, names[0].data(), kNameSize);
    name_count = std::clamp(name_count, 0, static_cast<int>(kMaxDtcKinds));
    for (auto& name : names) {
        name.back() = '\0';
    }
    std::array<bool, 3> wanted{};
    for (std::size_t k = 0; k < kDtcKinds.size(); ++k) {
        wanted[k] = kind_configured(kDtcKinds[k].key, names, name_count);
    }
    return wanted;
}

void append_codes(cJSON* array, const DtcCodes& codes) {
    for (std::size_t i = 0; i < codes.count; ++i) {
        cJSON* code = cJSON_CreateString(codes.code[i].data());
        if (code != nullptr && !cJSON_AddItemToArray(array, code)) {
            cJSON_Delete(code);
        }
    }
}

enum class KindRead { kRead, kFailed, kSilent };

// Reads one kind from the ECU of mode and adds its codes to array. kSilent: the request
// failed with nothing received (the transport leaves the length at 0).
KindRead read_kind(int mode, std::size_t k, cJSON* array) {
    const DtcKind& kind = kDtcKinds[k];
    auto& answer = g_dtc_answers[k];
    answer.fill(0);
    std::size_t len = 0;
    const int res = send_obd2_request(mode, kind.request->data(), kind.request->size(),
                                      answer.data(), &len, kReqKindDtc);
    if (res != kObdAnswer) {
        std::printf("OBD2_ERROR : %s could not be read (%s)\n", kind.key,
                    res == kObdNegative ? "negative answer"
                    : len == 0          ? "no answer"
                                        : "answer broken off");
        return res == kObdFailure && len == 0 ? KindRead::kSilent : KindRead::kFailed;
    }
    len = std::min(len, answer.size());
    for (std::size_t b = 0; b < len; ++b) {
        std::printf(kind.log_line, answer[b]);
    }
    decode_dtc_codes(answer.data(), len, kind.positive, g_decoded);
    append_codes(array, g_decoded);
    return KindRead::kRead;
}

// Adds "FAILED" with the keys of the failed kinds when any failed. false when it cannot
// be built.
bool add_failed_list(cJSON* data, const std::array<bool, 3>& failed) {
    if (std::find(failed.begin(), failed.end(), true) == failed.end()) {
        return true;
    }
    cJSON* list = cJSON_AddArrayToObject(data, kDtcFailedKey);
    if (list == nullptr) {
        return false;
    }
    for (std::size_t k = 0; k < kDtcKinds.size(); ++k) {
        if (!failed[k]) {
            continue;
        }
        cJSON* key = cJSON_CreateString(kDtcKinds[k].key);
        if (key == nullptr || !cJSON_AddItemToArray(list, key)) {
            cJSON_Delete(key);
            return false;
        }
    }
    return true;
}

// Prints the reply into final_json and frees it. final_json's text, or nullptr.
char* finish_reply(DtcReply& reply) {
    char* text = print_fitting(reply.root, reply.arrays);
    cJSON_Delete(reply.root);
    if (text == nullptr) {
        return nullptr;
    }
    std::snprintf(final_json.data(), final_json.size(), "%s", text);
    cJSON_free(text);
    std::printf("final json: %s\n", final_json.data());
    return final_json.data();
}

}  // namespace

char* handle_dtc_command(bool* unanswered) {
    if (unanswered != nullptr) {
        *unanswered = false;
    }
    const std::array<bool, 3> wanted = configured_kinds();
    DtcReply reply;
    if (!create_reply(reply)) {
        return nullptr;
    }
    for (const DtcKind& kind : kDtcKinds) {
        prepare_request(kind.request->data(), 1, kind.service, static_cast<uint8_t>(g_can_padding));
    }

    // A kind failed when its read failed on any ECU.
    std::array<bool, 3> failed{};
    int requests = 0;
    int silent = 0;
    const int ecus = std::clamp(g_ecu_count, 0, static_cast<int>(kMaxEcus));
    for (int e = 0; e < ecus; ++e) {
        const int mode = g_ecu_list[static_cast<std::size_t>(e)].mode;
        for (std::size_t k = 0; k < kDtcKinds.size(); ++k) {
            if (!wanted[k]) {
                continue;
            }
            ++requests;
            const KindRead read = read_kind(mode, k, reply.arrays[k]);
            failed[k] = failed[k] || read != KindRead::kRead;
            silent += read == KindRead::kSilent ? 1 : 0;
        }
    }
    if (requests > 0 && silent == requests) {
        std::printf("OBD2_ERROR : No answer to any DTC request.\n");
        cJSON_Delete(reply.root);
        if (unanswered != nullptr) {
            *unanswered = true;
        }
        return nullptr;
    }
    // Without the pending list the stored list cannot be filtered; emptying it would
    // report "no stored codes" that the ECU never said.
    if (failed[kPending]) {
        std::printf("OBD2 WARN: pending codes unknown, stored codes sent unfiltered\n");
    } else {
        keep_only_pending_in_stored(reply.arrays[kStored], reply.arrays[kPending]);
    }
    if (!add_failed_list(reply.data, failed)) {
        cJSON_Delete(reply.root);
        return nullptr;
    }
    return finish_reply(reply);
}
