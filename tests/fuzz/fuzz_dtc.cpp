// DTC decoding: the input is one answer as the transport delivers it (byte 0 the
// length, byte 1 the service byte, byte 2 the announced count, then code pairs). The
// decoded text must be a JSON array of five-character code strings, each taken from a
// pair of the answer, every code of the answer present, a repeat only of a code that
// came after the first 20 distinct ones. The same bytes then build a stored and a
// pending list for keep_only_pending_in_stored.

#include <cjson/cJSON.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/services/dtc_service.h"
#include "fuzz_check.h"

namespace {

constexpr std::size_t kCodesStart = 3;
constexpr std::size_t kRemembered = 20;

bool is_hex_upper(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// Code text of a pair, or nothing for the pairs that are left out.
std::optional<std::string> code_of(uint8_t e, uint8_t f) {
    const unsigned kind = e >> 6;
    if ((e == 0 && f == 0) || kind == 1 || kind == 2 || (kind == 0 && (e & 0x30) == 0x30)) {
        return std::nullopt;
    }
    std::array<char, 8> text{};
    std::snprintf(text.data(), text.size(), "%c%04X", kind == 0 ? 'P' : 'U',
                  static_cast<unsigned>(((e & 0x3F) << 8) | f));
    return std::string(text.data());
}

void check_decode(const uint8_t* data, std::size_t size) {
    const char* text = decode_dtc_array(data, size);
    fuzz_check(text != nullptr, "decode gives a text");
    const char* end = nullptr;
    cJSON* array = cJSON_ParseWithOpts(text, &end, 1);
    fuzz_check(cJSON_IsArray(array), "decoded text is a JSON array");

    const bool decodable = size > kCodesStart &&
                           (data[1] == 0x43 || data[1] == 0x47 || data[1] == 0x4A) && data[2] != 0;
    std::set<std::string> in_answer;
    std::size_t walked = 0;
    if (decodable) {
        walked = std::min<std::size_t>(data[2], (size - kCodesStart) / 2);
        for (std::size_t i = 0; i < walked; ++i) {
            auto code = code_of(data[kCodesStart + 2 * i], data[kCodesStart + 2 * i + 1]);
            if (code) {
                in_answer.insert(*code);
            }
        }
    } else {
        fuzz_check(std::strcmp(text, "[]") == 0, "an answer without codes gives []");
    }

    std::vector<std::string> distinct;
    std::set<std::string> out;
    std::size_t count = 0;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, array) {
        ++count;
        fuzz_check(cJSON_IsString(item), "code is a string");
        const std::string code = item->valuestring;
        fuzz_check(code.size() == 5, "code has five characters");
        fuzz_check(code[0] == 'P' || code[0] == 'U', "code letter is P or U");
        fuzz_check(code[1] >= '0' && code[1] <= '3', "first digit 0 to 3");
        fuzz_check(!(code[0] == 'P' && code[1] == '3'), "P3 codes are left out");
        fuzz_check(std::all_of(code.begin() + 1, code.end(), is_hex_upper),
                   "four upper-case hexadecimal digits");
        fuzz_check(in_answer.count(code) == 1, "code comes from a pair within the answer");
        if (out.count(code) != 0) {
            const auto first = std::find(distinct.begin(), distinct.end(), code);
            fuzz_check(first - distinct.begin() >= static_cast<std::ptrdiff_t>(kRemembered),
                       "a code among the first 20 distinct ones repeated");
        } else {
            out.insert(code);
            distinct.push_back(code);
        }
    }
    fuzz_check(count <= walked, "no more codes than pairs announced and present");
    fuzz_check(out == in_answer, "every code of the answer is reported");
    cJSON_Delete(array);
}

// One list element: mostly codes from a small set, so that lists share some.
cJSON* make_item(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
        case 0:
        case 1:
        case 2: {
            std::array<char, 8> code{};
            std::snprintf(code.data(), code.size(), "P%04X", in.ConsumeIntegralInRange(0, 7));
            return cJSON_CreateString(code.data());
        }
        case 3:
            return cJSON_CreateString(in.ConsumeRandomLengthString(8).c_str());
        case 4:
            return cJSON_CreateNumber(in.ConsumeIntegral<int8_t>());
        default:
            return in.ConsumeBool() ? cJSON_CreateNull() : cJSON_CreateObject();
    }
}

cJSON* make_list(FuzzedDataProvider& in) {
    cJSON* list = cJSON_CreateArray();
    fuzz_check(list != nullptr, "array created");
    const int n = in.ConsumeIntegralInRange(0, 24);
    for (int i = 0; i < n; ++i) {
        cJSON* item = make_item(in);
        fuzz_check(item != nullptr && cJSON_AddItemToArray(list, item), "item added");
    }
    return list;
}

std::vector<std::optional<std::string>> strings_of(const cJSON* list) {
    std::vector<std::optional<std::string>> v;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, list) {
        v.push_back(cJSON_IsString(item) ? std::optional<std::string>(item->valuestring)
                                         : std::nullopt);
    }
    return v;
}

void check_keep_only_pending(const uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    cJSON* stored = make_list(in);
    cJSON* pending = make_list(in);
    const auto stored_before = strings_of(stored);
    char* pending_text = cJSON_PrintUnformatted(pending);
    fuzz_check(pending_text != nullptr, "pending printed");
    std::set<std::string> pending_codes;
    for (const auto& s : strings_of(pending)) {
        if (s) {
            pending_codes.insert(*s);
        }
    }

    keep_only_pending_in_stored(stored, pending);

    // Stored keeps, in order, exactly its strings that pending holds.
    std::vector<std::optional<std::string>> want;
    for (const auto& s : stored_before) {
        if (s && pending_codes.count(*s) != 0) {
            want.push_back(s);
        }
    }
    fuzz_check(strings_of(stored) == want, "stored keeps its codes that are pending, in order");
    char* pending_after = cJSON_PrintUnformatted(pending);
    fuzz_check(pending_after != nullptr && std::strcmp(pending_text, pending_after) == 0,
               "pending list unchanged");
    cJSON_free(pending_after);
    cJSON_free(pending_text);
    // Either list missing: nothing happens.
    keep_only_pending_in_stored(nullptr, pending);
    keep_only_pending_in_stored(stored, nullptr);
    fuzz_check(strings_of(stored) == want, "a missing pending list leaves stored alone");
    cJSON_Delete(stored);
    cJSON_Delete(pending);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    check_decode(data, size);
    check_keep_only_pending(data, size);
    return 0;
}
