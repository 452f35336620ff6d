// The PID catalogue: the table itself (order, keys, PIDs) and the scaling at its edges.

#include "app/base/pid_catalogue.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Catalogue order as the station's files and screens rely on it (not PID order).
const std::vector<std::pair<const char*, uint8_t>> kExpectedRows{
    {"ENGLD", 0x04},   {"COLTMP", 0x05},  {"FULPRS", 0x0A}, {"INTPRS", 0x0B},   {"ENGRPM", 0x0C},
    {"SPD", 0x0D},     {"TMADV", 0x0E},   {"INTTMP", 0x0F}, {"MSFLRT", 0x10},   {"THRTPS", 0x11},
    {"FULRPRS", 0x22}, {"FLLVL", 0x2F},   {"THRPSB", 0x33}, {"CNTMDVOL", 0x42}, {"AMBTMP", 0x46},
    {"O2S1", 0x14},    {"O2S2", 0x15},    {"O2S3", 0x16},   {"O2S4", 0x17},     {"O2S5", 0x18},
    {"O2S6", 0x19},    {"O2S7", 0x1A},    {"O2S8", 0x1B},   {"FRLDSL", 0x23},   {"CMDEGR", 0x2C},
    {"EGRE", 0x2D},    {"EVAPPRG", 0x2E}, {"WRMUPC", 0x30}, {"DISCLR", 0x31},   {"CTB1S1", 0x3C},
    {"CTB2S1", 0x3D},  {"CTB1S2", 0x3E},  {"CTB2S2", 0x3F}, {"LMBRAT", 0x44},   {"RELTHR", 0x45},
    {"THRPSB2", 0x47}, {"THRPSC", 0x48},  {"THRPSD", 0x49}, {"THRPSE", 0x4A},   {"THRPSF", 0x4B},
    {"CMDTHR", 0x4C},  {"TMIL", 0x4D},    {"TCLR", 0x4E},   {"STFT1", 0x06},    {"LTFT1", 0x07},
    {"STFT2", 0x08},   {"LTFT2", 0x09},   {"DISMIL", 0x21}, {"EVPPRS", 0x32},   {"ABSLOD", 0x43},
    {"OILTEMP", 0x5C}, {"INJTIM", 0x5D},  {"FULRAT", 0x5E}, {"DDTORQ", 0x61},   {"ACTTORQ", 0x62},
    {"REFTORQ", 0x63},
};

// Compares the table row by row with a written-out copy, so a moved, added or changed row fails
// here.
TEST(PidCatalogue, FiftySixRowsInCatalogueOrderWithTheirPids) {
    // Stops the test on a mismatch, because the loop uses one index for both tables.
    ASSERT_EQ(kExpectedRows.size(), kPidCount);
    for (std::size_t i = 0; i < kPidCount; ++i) {
        EXPECT_STREQ(short_keys[i], kExpectedRows[i].first) << "row " << i;
        EXPECT_EQ(pids[i].pid, kExpectedRows[i].second) << "row " << i;
    }
}

TEST(PidCatalogue, KeysAndPidsAreUniqueAndRowsAreWellFormed) {
    std::set<std::string> keys;
    std::set<int> pid_set;
    for (std::size_t i = 0; i < kPidCount; ++i) {
        const std::string key = short_keys[i];
        // insert reports false in second when the value was already there.
        EXPECT_TRUE(keys.insert(key).second) << "duplicate key " << key;
        EXPECT_TRUE(pid_set.insert(pids[i].pid).second) << "duplicate PID in row " << i;
        EXPECT_FALSE(key.empty());
        // Sensor names from the configuration are cut to 63 characters, and the lookup by name is
        // exact, so a longer key could not be selected.
        EXPECT_LT(key.size(), 64u);
        for (char ch : key) {
            // The cast is needed because isupper and isdigit are undefined for negative char
            // values.
            EXPECT_TRUE(std::isupper(static_cast<unsigned char>(ch)) ||
                        std::isdigit(static_cast<unsigned char>(ch)))
                << key;
        }
        // One data byte (A) or two (A and B).
        EXPECT_TRUE(pids[i].data_bits == 8 || pids[i].data_bits == 16) << "row " << i;
        EXPECT_LT(pids[i].min, pids[i].max) << "row " << i;
        EXPECT_GT(std::strlen(pids[i].name), 0u);
        EXPECT_GT(std::strlen(pids[i].unit), 0u);
        // The raw value 0 scales into the clamps (no row is offset past its range).
        EXPECT_GE(pids[i].offset, pids[i].min) << "row " << i;
    }
}

struct ScalingCase {
    const char* what;
    // Wider than a byte on purpose, so that a case can pass 0x10C and see it treated as 0x0C.
    int pid;
    std::vector<uint8_t> answer;
    float expected;
};

// Answers as the transport delivers them: length byte, 0x41, PID echo, A, B, fill.
const std::vector<ScalingCase> kScalingCases{
    {"coolant 0x00", 0x05, {0x03, 0x41, 0x05, 0x00, 0x55}, -40.0f},
    {"coolant 0xFF", 0x05, {0x03, 0x41, 0x05, 0xFF, 0x55}, 215.0f},
    {"engine speed FF FF", 0x0C, {0x04, 0x41, 0x0C, 0xFF, 0xFF}, 16383.75f},
    {"engine speed 0B B8", 0x0C, {0x04, 0x41, 0x0C, 0x0B, 0xB8}, 750.0f},
    {"short trim 0x00", 0x06, {0x03, 0x41, 0x06, 0x00}, -100.0f},
    {"short trim 0x80", 0x06, {0x03, 0x41, 0x06, 0x80}, 0.0f},
    {"short trim 0xFF clamped", 0x06, {0x03, 0x41, 0x06, 0xFF}, 99.2f},
    {"long trim bank 2 0xFF clamped", 0x09, {0x03, 0x41, 0x09, 0xFF}, 99.2f},
    {"oxygen sensor 1 0x5A, B ignored", 0x14, {0x04, 0x41, 0x14, 0x5A, 0xFF}, 0.45f},
    {"injection timing 26880", 0x5D, {0x04, 0x41, 0x5D, 0x69, 0x00}, 0.0f},
    {"fuel rail clamp at 5177", 0x22, {0x04, 0x41, 0x22, 0xFF, 0xFF}, 5177.0f},
    {"fuel rate clamp at 3212.75", 0x5E, {0x04, 0x41, 0x5E, 0xFF, 0xFF}, 3212.75f},
    {"torque clamp at 125", 0x61, {0x03, 0x41, 0x61, 0xFF}, 125.0f},
    {"evap pressure 0x0400 = 256 Pa", 0x32, {0x04, 0x41, 0x32, 0x04, 0x00}, 256.0f},
    {"evap pressure vacuum held at clamp", 0x32, {0x04, 0x41, 0x32, 0xFF, 0xFC}, 8191.75f},
    {"only low 8 bits of PID count", 0x10C, {0x04, 0x41, 0x0C, 0x0B, 0xB8}, 750.0f},
    {"length 3 gives 0", 0x05, {0x03, 0x41, 0x05}, 0.0f},
    {"two-byte PID with length 4 gives 0", 0x0C, {0x04, 0x41, 0x0C, 0x0B}, 0.0f},
    {"PID not in catalogue gives 0", 0x01, {0x06, 0x41, 0x01, 0x81, 0x07, 0x65}, 0.0f},
    // A padded single frame ends at its length byte: fill is never data byte B.
    {"padded frame without B gives 0",
     0x0C,
     {0x03, 0x41, 0x0C, 0x0B, 0xAA, 0xAA, 0xAA, 0xAA},
     0.0f},
    {"padded frame with A only", 0x05, {0x03, 0x41, 0x05, 0x7B, 0xAA, 0xAA, 0xAA, 0xAA}, 83.0f},
};

// Whether an answer holds the data bytes its PID needs: {PID, answer, has a value}.
struct HasValueCase {
    const char* what;
    int pid;
    // Byte 0 is the length the answer claims, which may differ from the number of bytes in the
    // vector; several cases rest on that difference.
    std::vector<uint8_t> answer;
    int expected;
};

// Both the length byte and the bytes really present limit an answer. Engine speed needs length 4
// for 0x41, the PID, A and B. With length 3 in an 8-byte frame, B would be fill; with length 4 but
// only 4 bytes in all, B never arrived. Both give 0.
const HasValueCase kHasValueCases[] = {
    {"two bytes answered", 0x0C, {0x04, 0x41, 0x0C, 0x0B, 0xB8, 0x55, 0x55, 0x55}, 1},
    {"padded frame, no data byte", 0x0C, {0x02, 0x41, 0x0C, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}, 0},
    {"padded frame, only A of two", 0x0C, {0x03, 0x41, 0x0C, 0x0B, 0xAA, 0xAA, 0xAA, 0xAA}, 0},
    {"short frame, only A of two", 0x0C, {0x04, 0x41, 0x0C, 0x0B}, 0},
    {"one byte answered", 0x05, {0x03, 0x41, 0x05, 0x7B, 0x55, 0x55, 0x55, 0x55}, 1},
    {"padded frame, no data byte of one",
     0x05,
     {0x02, 0x41, 0x05, 0x55, 0x55, 0x55, 0x55, 0x55},
     0},
    {"PID not in catalogue", 0x01, {0x06, 0x41, 0x01, 0x81, 0x07, 0x65, 0x00, 0x00}, 0},
    {"assembled answer longer than a frame",
     0x0C,
     {0x09, 0x41, 0x0C, 0x0B, 0xB8, 0x0D, 0x28, 0x05, 0x7B, 0x00},
     1},
    {"empty answer", 0x05, {}, 0},
};

TEST(PidCatalogue, AnswerHasValueOnlyWithTheDataBytesOfItsPid) {
    for (const HasValueCase& c : kHasValueCases) {
        // For the empty case data() may be null, so the size has to be looked at before any byte.
        EXPECT_EQ(pid_answer_has_value(c.pid, c.answer.data(), c.answer.size()), c.expected)
            << c.what;
    }
}

// Some cases by hand: coolant 0x7B is 123 - 40 = 83; engine speed 0x0BB8 is 3000 / 4 = 750; short
// trim 0xFF is 255 * 100 / 128 - 100 = 99.22, held at the maximum 99.2; injection timing 0x6900 is
// 26880 / 128 - 210 = 0.
TEST(PidCatalogue, ScalingAtTheEdges) {
    for (const ScalingCase& c : kScalingCases) {
        // Compares with a small tolerance, since values such as 99.2 and 0.45 have no exact binary
        // form.
        EXPECT_FLOAT_EQ(calculate_physical_value(c.pid, c.answer.data(), c.answer.size()),
                        c.expected)
            << c.what;
    }
}

// The array goes on with 0xFF bytes after the three that are passed, so reading too far would show
// as a value other than 0. The result must be a plain 0 and not the scaled raw value 0, which
// would be -40 for the coolant.
TEST(PidCatalogue, AnswerOfLengthThreeGivesZeroForEveryRow) {
    const uint8_t answer[] = {0x03, 0x41, 0x00, 0xFF, 0xFF};
    for (const PidInfo& row : pids) {
        EXPECT_EQ(calculate_physical_value(row.pid, answer, 3), 0.0f) << row.name;
    }
}

// 0 means "no such name". It cannot be mistaken for a hit, because no row of the catalogue has PID
// 0.
TEST(PidCatalogue, PidFromNameIsExactAndCaseSensitive) {
    EXPECT_EQ(get_pid_from_name("ENGLD"), 0x04);
    EXPECT_EQ(get_pid_from_name("FULRAT"), 0x5E);
    EXPECT_EQ(get_pid_from_name("REFTORQ"), 0x63);
    EXPECT_EQ(get_pid_from_name("engld"), 0);
    // A descriptive name is not accepted, only the short key.
    EXPECT_EQ(get_pid_from_name("engine_load"), 0);
    // Blanks are not trimmed.
    EXPECT_EQ(get_pid_from_name("ENGLD "), 0);
    EXPECT_EQ(get_pid_from_name(""), 0);
    EXPECT_EQ(get_pid_from_name(nullptr), 0);
    // Every key must lead back to its own row, which also fails if two rows shared a key.
    for (std::size_t i = 0; i < kPidCount; ++i) {
        EXPECT_EQ(get_pid_from_name(short_keys[i]), pids[i].pid) << short_keys[i];
    }
}

}  // namespace
