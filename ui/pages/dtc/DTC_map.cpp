/*
 * Answers code lookups from a table compiled in from data files, through a hash index whose views
 * point into that same table, so no text is copied.
 */
#include "ui/pages/dtc/DTC_map.h"

#include <unordered_map>

namespace {

// One entry a line, kept as data in dtc_map/.
constexpr DtcInfo kEntries[] = {
#include "dtc_map/p0a.inc"
#include "dtc_map/p0b.inc"
#include "dtc_map/rest.inc"
#include "dtc_map/u0.inc"
};

// Built once, at the first lookup.
const std::unordered_map<std::string_view, std::string_view>& index() {
    static const std::unordered_map<std::string_view, std::string_view> map = [] {
        std::unordered_map<std::string_view, std::string_view> m;
        m.reserve(std::size(kEntries));
        for (const DtcInfo& e : kEntries) {
            // emplace leaves an existing key alone, so when two data files hold the same code, the
            // earlier entry wins.
            m.emplace(e.code, e.description);
        }
        return m;
    }();
    return map;
}

}  // namespace

std::span<const DtcInfo> DTC_INFO_MAP() {
    return kEntries;
}

std::string_view dtc_description(std::string_view code) {
    const auto& map = index();
    const auto it = map.find(code);
    return it != map.end() ? it->second : kDtcNoDescription;
}
