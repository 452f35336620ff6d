// The DTC description table: its keys, its telling rows and the lookup.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ui/pages/dtc/DTC_map.h"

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
    }
}

// The quoted rows, which keep their text whatever rule below they would fall under.
bool is_telling_row(std::string_view code) {
    static const std::set<std::string_view> rows = {"P0000", "P0300", "P0301", "P0420", "U0001",
                                                    "U0100", "C0035", "B0000", "U0122", "P2455",
                                                    "U02A3", "P21T0", "U12A3"};
    return rows.count(code) != 0;
}

// Digits 2 to 5 of a code as a number; -1 when they are not hexadecimal ("P21T0").
long code_number(std::string_view code) {
    long n = 0;
    for (const char c : code.substr(1)) {
        const int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0) {
            return -1;
        }
        n = n * 16 + d;
    }
    return n;
}

// A manufacturer-controlled code has no standard meaning that the table could state: P1xxx,
// P30xx to P33xx, and B1xxx, B2xxx, C1xxx, C2xxx, U1xxx, U2xxx.
TEST(DtcMap, ManufacturerCodesFallBack) {
    int checked = 0;
    for (const DtcInfo& e : DTC_INFO_MAP()) {
        const long n = code_number(e.code);
        if (n < 0 || is_telling_row(e.code)) {
            continue;
        }
        const bool maker = e.code[0] == 'P'
                               ? (n >= 0x1000 && n < 0x2000) || (n >= 0x3000 && n < 0x3400)
                               : (n >= 0x1000 && n < 0x3000);
        if (maker) {
            ++checked;
            EXPECT_EQ(e.description, kDtcNoDescription) << e.code;
        }
    }
    EXPECT_GT(checked, 250) << "the U1xxx and U2xxx keys are manufacturer codes";
}

// The standard texts name the fault plainly; none starts with the heading of its code group
// ("Ignition System - Misfire ...").
TEST(DtcMap, NoGroupHeadingPrefix) {
    const std::string_view headings[] = {
        "Ignition System - ",
        "Ignition System or Misfire - ",
        "Fuel and Air Metering - ",
        "Fuel and Air Metering and Auxiliary Emission Controls - ",
        "Auxiliary Emission Controls - ",
        "Auxiliary Inputs - ",
        "Vehicle Speed, Idle Control - ",
        "Vehicle Speed Control - ",
        "Computer Output Circuit - ",
        "Computer and Auxiliary Outputs - ",
        "Transmission - ",
        "Hybrid Propulsion - ",
    };
    for (const DtcInfo& e : DTC_INFO_MAP()) {
        for (const std::string_view h : headings) {
            EXPECT_NE(e.description.substr(0, h.size()), h) << e.code << ": " << e.description;
        }
    }
}

// Each block of network codes states one kind of fault; a text of one kind under the number
// of another is a block taken over with a shifted module order.
TEST(DtcMap, NetworkTextsMatchTheirBlock) {
    struct Block {
        long first, last;
        std::string_view kind;
    };
    const Block blocks[] = {
        {0x0000, 0x00FF, "Communication Bus"},
        {0x0100, 0x02FF, "Lost Communication With "},
        {0x0300, 0x03FF, "Software Incompatibility"},
        {0x0400, 0x04FF, "Invalid Data Received"},
    };
    int stated = 0;
    for (const DtcInfo& e : DTC_INFO_MAP()) {
        const long n = code_number(e.code);
        if (e.code[0] != 'U' || n < 0 || n > 0x0FFF || e.description == kDtcNoDescription) {
            continue;
        }
        ++stated;
        for (const Block& b : blocks) {
            const bool inside = n >= b.first && n <= b.last;
            const bool says = e.description.find(b.kind) != std::string_view::npos;
            EXPECT_EQ(inside, says) << e.code << ": " << e.description;
        }
        EXPECT_LE(n, 0x04FF) << e.code << " has no block of known kind: " << e.description;
    }
    EXPECT_GT(stated, 200);
}

// Series that run with the cylinder, coil, bank or sensor number: a row shifted against its
// neighbours shows up as a wrong number.
TEST(DtcMap, NumberedSeriesRunWithTheCode) {
    for (int cyl = 1; cyl <= 12; ++cyl) {
        char code[8];
        std::snprintf(code, sizeof code, "P03%02d", cyl);
        EXPECT_EQ(dtc_description(code), "Cylinder " + std::to_string(cyl) + " Misfire Detected")
            << code;
        std::snprintf(code, sizeof code, "P02%02d", cyl);
        const std::string injector = "Cylinder " + std::to_string(cyl);
        const std::string_view text = dtc_description(code);
        EXPECT_TRUE(text.size() >= injector.size() &&
                    text.substr(text.size() - injector.size()) == injector)
            << code << ": " << text;
        std::snprintf(code, sizeof code, "P0%03d", 350 + cyl);
        const std::string coil =
            std::string("Ignition Coil \u201C") + char('A' + cyl - 1) + "\u201D";
        EXPECT_EQ(dtc_description(code).substr(0, coil.size()), coil) << code;
        std::snprintf(code, sizeof code, "P0%03d", 670 + cyl);
        EXPECT_EQ(dtc_description(code), "Cylinder " + std::to_string(cyl) + " Glow Plug Circuit")
            << code;
    }
    // Oxygen sensors: P0130 to P0167 in six-code groups per bank and sensor, P0148/P0149 apart.
    const std::pair<int, const char*> groups[] = {
        {130, "Bank 1 Sensor 1"}, {136, "Bank 1 Sensor 2"}, {142, "Bank 1 Sensor 3"},
        {150, "Bank 2 Sensor 1"}, {156, "Bank 2 Sensor 2"}, {162, "Bank 2 Sensor 3"}};
    for (const auto& [first, where] : groups) {
        for (int i = 0; i < 6; ++i) {
            char code[8];
            std::snprintf(code, sizeof code, "P0%03d", first + i);
            const std::string_view text = dtc_description(code);
            EXPECT_NE(text.find(std::string("(") + where + ")"), std::string_view::npos)
                << code << ": " << text;
            EXPECT_EQ(text.find("Heater") != std::string_view::npos, i == 5)
                << code << ": " << text;
        }
    }
}

// Texts found naming another fault than the code's own; they read the fallback until their
// standard meaning is known for certain.
TEST(DtcMap, KnownWrongTextsStayOut) {
    for (const char* code : {"P01C1", "P02C1", "P0364", "P0395", "P0396", "P05F7"}) {
        EXPECT_EQ(dtc_description(code), kDtcNoDescription) << code;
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
