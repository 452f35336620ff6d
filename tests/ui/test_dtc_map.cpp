// The DTC description table: its keys, its telling rows and the lookup.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "DTC_map.h"

namespace {

// The codes the table must hold, one a line, sorted.
std::vector<std::string> listed_keys() {
    std::ifstream in(DTC_KEYS_FILE);
    std::vector<std::string> keys;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            keys.push_back(line);
        }
    }
    return keys;
}

TEST(DtcMap, HoldsExactlyTheListedKeysOnceEach) {
    const std::vector<std::string> listed = listed_keys();
    ASSERT_EQ(listed.size(), 1881u) << "key list " << DTC_KEYS_FILE;
    std::vector<std::string> held;
    std::map<char, int> per_letter;
    for (const DtcInfo& e : DTC_INFO_MAP()) {
        held.emplace_back(e.code);
        ++per_letter[e.code.empty() ? '?' : e.code[0]];
    }
    std::sort(held.begin(), held.end());
    const auto dup = std::adjacent_find(held.begin(), held.end());
    EXPECT_EQ(dup, held.end()) << "held twice: " << (dup != held.end() ? *dup : "");
    EXPECT_EQ(held, listed);
    EXPECT_EQ(per_letter['P'], 1033);
    EXPECT_EQ(per_letter['U'], 833);
    EXPECT_EQ(per_letter['C'], 14);
    EXPECT_EQ(per_letter['B'], 1);
}

TEST(DtcMap, EveryDescriptionReadsWhole) {
    for (const DtcInfo& e : DTC_INFO_MAP()) {
        EXPECT_FALSE(e.description.empty()) << e.code;
        if (e.description.empty()) {
            continue;
        }
        EXPECT_NE(e.description.front(), ' ') << e.code;
        EXPECT_NE(e.description.back(), ' ') << e.code;
        EXPECT_EQ(e.description.find('\n'), std::string_view::npos) << e.code;
        EXPECT_NE(e.description, kDtcNoDescription) << e.code;
    }
}

TEST(DtcMap, TellingRowsByteForByte) {
    const std::pair<const char*, const char*> rows[] = {
        {"P0000", "No trouble code / No fault detected"},
        {"P0300", "Random/Multiple Cylinder Misfire Detected"},
        {"P0301", "Cylinder 1 Misfire Detected"},
        {"P0420", "Catalyst System Efficiency Below Threshold (Bank 1)"},
        {"U0001", "High Speed CAN Communication Bus"},
        {"U0100", "Lost Communication With ECM/PCM"},
        {"C0035", "Left Front Wheel Speed Sensor Circuit"},
        {"B0000", "Vehicle Speed Information Circuit Plausibility Failure"},
        {"U0122", "Lost Communication With Vehicle Dynamics Control Module (VDC)"},
        {"P2455", "Diesel Particulate Filter Differential Pressure Sensor Circuit High Input"},
        {"U02A3", "Lost Communication With PM Sensor Module"},
        {"P21T0", "CYLINDER 3 \u201CB\u201D CIRCUIT"},
        {"U12A3", "LOST COMMUNICATION WITH PM SENSOR"},
    };
    for (const auto& [code, text] : rows) {
        EXPECT_EQ(dtc_description(code), text) << code;
    }
}

TEST(DtcMap, LookupIsExact) {
    EXPECT_EQ(dtc_description("p0301"), kDtcNoDescription);
    EXPECT_EQ(dtc_description("P0301 "), kDtcNoDescription);
    EXPECT_EQ(dtc_description(" P0301"), kDtcNoDescription);
    EXPECT_EQ(dtc_description(""), kDtcNoDescription);
    EXPECT_EQ(dtc_description("P1234"), kDtcNoDescription) << "manufacturer code not held";
    EXPECT_EQ(kDtcNoDescription, "Please refer DTC Document");
}

}  // namespace
