// Reading scenario files: the shipped ones, the derived parts, and the errors that name the
// place of the fault.
#include <gtest/gtest.h>

#include <string>

#include "frames.h"
#include "sim/ecu/obd_services.h"
#include "sim/ecu/scenario_file.h"

namespace {

// SIM_ECU_SCENARIO_DIR has to come from the build and be usable as a string. The slash is added
// here, so callers pass a bare file name.
std::string scenario_path(const char* name) {
    return std::string(SIM_ECU_SCENARIO_DIR) + "/" + name;
}

TEST(Scenario, ShippedFilesLoad) {
    for (const char* name : {"default.json", "ecu29.json", "busy_clear.json", "silent.json",
                             "lose_regain.json", "two_ecus.json", "two_ecus29.json"}) {
        // Fresh for each file, so the printed text cannot be left over from the file before.
        std::string error;
        EXPECT_TRUE(ecu::load_scenario(scenario_path(name), error).has_value())
            << name << ": " << error;
    }
}

TEST(Scenario, DefaultIsTheEngineOfTheBench) {
    std::string error;
    auto s = ecu::load_scenario(scenario_path("default.json"), error);
    // ASSERT rather than EXPECT: s is dereferenced next, and an empty optional must end the test
    // here.
    ASSERT_TRUE(s) << error;
    ASSERT_EQ(s->ecus.size(), 1u);
    const ecu::EcuScenario& e = s->ecus[0];
    EXPECT_EQ(s->addressing, ecu::Addressing::k11Bit);
    EXPECT_GE(e.pids.size(), 18u);
    for (uint8_t pid : {0x05, 0x0C, 0x0D}) {
        EXPECT_EQ(e.pids.count(pid), 1u) << "PID " << int(pid);
    }
    EXPECT_EQ(e.pids.at(0x0C).kind, ecu::PidValue::Kind::kRamp);
    // Reading codes[0] of an empty list would be undefined behaviour, hence the ASSERT.
    ASSERT_FALSE(e.dtcs[ecu::kStored].codes.empty());
    EXPECT_EQ(e.dtcs[ecu::kStored].codes[0], 0x0301);
    const std::vector<uint8_t> vin = e.infotypes.at(0x02);
    // The stored bytes begin with the number of items, then come the 17 characters. Skipping one
    // byte leaves the bare VIN.
    EXPECT_EQ(std::string(vin.begin() + 1, vin.end()), "MA1TEST0000000001");
    for (uint8_t type : {0x04, 0x06, 0x0A}) {
        EXPECT_EQ(e.infotypes.count(type), 1u) << "InfoType " << int(type);
    }

    std::string error29;
    auto s29 = ecu::load_scenario(scenario_path("ecu29.json"), error29);
    ASSERT_TRUE(s29) << error29;
    EXPECT_EQ(s29->addressing, ecu::Addressing::k29Bit);
    // For 29 bits ecu_ids returns identifiers with CAN_EFF_FLAG already set. With the ECU at 0x10
    // and the tester at 0xF1, the answer ends in F1 10 (target, then source) and the physical
    // request in 10 F1; the functional one has 33 in place of the ECU's address.
    const ecu::EcuIds ids = ecu::ecu_ids(s29->addressing, s29->ecus[0].address);
    EXPECT_EQ(ids.answer, 0x18DAF110u | CAN_EFF_FLAG);
    EXPECT_EQ(ids.physical, 0x18DA10F1u | CAN_EFF_FLAG);
    EXPECT_EQ(ids.functional, 0x18DB33F1u | CAN_EFF_FLAG);
}

// The 29-bit pair carries the data of the 11-bit pair; only the identifiers differ.
TEST(Scenario, TwoEcus29IsTheElevenBitPairOn29Bit) {
    std::string error;
    auto s11 = ecu::load_scenario(scenario_path("two_ecus.json"), error);
    ASSERT_TRUE(s11) << error;
    auto s29 = ecu::load_scenario(scenario_path("two_ecus29.json"), error);
    ASSERT_TRUE(s29) << error;
    EXPECT_EQ(s29->addressing, ecu::Addressing::k29Bit);
    EXPECT_EQ(s29->fill, s11->fill);
    ASSERT_EQ(s29->ecus.size(), 2u);
    ASSERT_EQ(s11->ecus.size(), 2u);
    // Written without the extended-frame flag, which is added in the comparison. The rows belong
    // to the ECU addresses 0x10 and 0x18.
    const struct {
        uint32_t answer;
        uint32_t physical;
    } ids[] = {{0x18DAF110u, 0x18DA10F1u}, {0x18DAF118u, 0x18DA18F1u}};
    for (size_t i = 0; i < 2; ++i) {
        const ecu::EcuScenario& a = s11->ecus[i];
        const ecu::EcuScenario& b = s29->ecus[i];
        const ecu::EcuIds got = ecu::ecu_ids(s29->addressing, b.address);
        EXPECT_EQ(got.answer, ids[i].answer | CAN_EFF_FLAG) << "ECU " << i;
        EXPECT_EQ(got.physical, ids[i].physical | CAN_EFF_FLAG) << "ECU " << i;
        EXPECT_EQ(b.answer_delay_ms, a.answer_delay_ms) << "ECU " << i;
        EXPECT_EQ(b.infotypes, a.infotypes) << "ECU " << i;
        // Equal sizes, plus every PID of a being found in b, prove that both maps have the same
        // keys; the loop alone would miss an extra PID in b.
        ASSERT_EQ(b.pids.size(), a.pids.size()) << "ECU " << i;
        for (const auto& [pid, value] : a.pids) {
            ASSERT_EQ(b.pids.count(pid), 1u) << "ECU " << i << " PID " << int(pid);
            EXPECT_EQ(b.pids.at(pid).bytes, value.bytes) << "ECU " << i << " PID " << int(pid);
        }
        // k runs over the DTC kinds, the index for which ecu::kStored is one value. Order counts
        // in the comparison: the same codes in another order fail.
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(b.dtcs[k].codes, a.dtcs[k].codes) << "ECU " << i << " kind " << k;
            EXPECT_EQ(b.dtcs[k].supported, a.dtcs[k].supported) << "ECU " << i << " kind " << k;
        }
    }
}

TEST(Scenario, ResponsePendingEntries) {
    // The entries spell their values in different ways: request bytes with and without a space,
    // count as a number and as hex text, delay as a number and as decimal text.
    const ecu::Scenario s = ecu_test::scenario_of(R"({"ecus": [{"response_pending": [
        {"request": "09 02", "count": 2, "delay_ms": 1500},
        {"request": "03"},
        {"request": "010C", "count": "0x03", "delay_ms": "250"}]}]})");
    ASSERT_EQ(s.ecus.size(), 1u);
    const auto& r = s.ecus[0].response_pending;
    ASSERT_EQ(r.size(), 3u);
    // The outer parentheses are needed: the macro would otherwise split its arguments at the comma
    // inside the braces.
    EXPECT_EQ(r[0].request, (std::vector<uint8_t>{0x09, 0x02}));
    EXPECT_EQ(r[0].count, 2);
    EXPECT_EQ(r[0].delay_ms, 1500);
    EXPECT_EQ(r[1].request, std::vector<uint8_t>{0x03});
    EXPECT_EQ(r[1].count, 1);  // defaults: once, no wait
    EXPECT_EQ(r[1].delay_ms, 0);
    EXPECT_EQ(r[2].request, (std::vector<uint8_t>{0x01, 0x0C}));
    EXPECT_EQ(r[2].count, 3);
    EXPECT_EQ(r[2].delay_ms, 250);
}

TEST(Scenario, DtcTexts) {
    // A letter sets the top two bits (P 0, C 0x4000, B 0x8000, U 0xC000) and the first digit has
    // just the two bits below, so B1234 gives 0x8000 + 0x1234 = 0x9234 and P4000 is refused. Four
    // hex digits without a letter are the code itself: C100 has four characters and is read as
    // 0xC100, not as a C code.
    const struct {
        const char* text;
        // An int, since 0x0000 and 0xFFFF are both valid codes and leave no 16-bit value free to
        // mean refusal.
        int code;  // -1: refused
    } cases[] = {{"P0301", 0x0301}, {"p0420", 0x0420}, {"C0035", 0x4035}, {"B1234", 0x9234},
                 {"U0100", 0xC100}, {"U3FFF", 0xFFFF}, {"C100", 0xC100},  {"0000", 0x0000},
                 {"P4000", -1},     {"X0301", -1},     {"P030", -1},      {"P03011", -1},
                 {"G12Z", -1},      {"", -1}};
    for (const auto& c : cases) {
        auto code = ecu::parse_dtc(c.text);
        if (c.code < 0) {
            EXPECT_FALSE(code.has_value()) << c.text;
        } else {
            // value_or(0) turns a refused text into 0, which is also the right answer for "0000";
            // the has_value check that follows tells the two apart.
            EXPECT_EQ(code.value_or(0), c.code) << c.text;
            EXPECT_TRUE(code.has_value()) << c.text;
        }
    }
}

TEST(Scenario, ErrorsNameThePlace) {
    // Several rows sit right beside a limit: counts run from 1 to 255, so 0 and 256 fail; delays
    // end at 60000, so 60001 fails; a request holds at most seven bytes, so eight fail. Others
    // check that two spellings of one thing collide: 0C and 0x0C are two JSON members but one PID,
    // and 09 02 and 0902 are the same request. An ECU without an address gets one by default, so
    // {} followed by address 0 is a clash. In the last row the entry at 500 ms lies beyond the
    // period of 400 ms.
    const struct {
        const char* json;
        const char* error;
    } cases[] = {
        {"{", "not valid JSON"},
        {"[]", "must be a JSON object"},
        {R"({"ecus": []})", "ecus: needs a list of at least one ECU"},
        {R"({"addressing": "16bit", "ecus": [{}]})", "addressing: must be"},
        {R"({"fil": 1, "ecus": [{}]})", "unknown member \"fil\""},
        {R"({"fill": 256, "ecus": [{}]})", "fill: out of range"},
        {R"({"fill": "0xZZ", "ecus": [{}]})", "fill: not a number"},
        {R"({"fill": "AA", "ecus": [{}]})", "fill: not a number"},
        {R"({"fill": "0x100", "ecus": [{}]})", "fill: out of range"},
        {R"({"ecus": [{"pids": {"0C": "0B B"}}]})", "ecus[0].pids.0C: odd"},
        {R"({"ecus": [{"pids": {"0C": "XY"}}]})", "not a hex byte string"},
        {R"({"ecus": [{"pids": {"123": "00"}}]})", "is not a hex byte"},
        {R"({"ecus": [{"infotypes": {"20": "00"}}]})", "InfoType 0x20 is a bitmap; it is derived"},
        {R"({"ecus": [{"pids": {"0C": "00", "0x0C": "01"}}]})", "given twice"},
        {R"({"ecus": [{"pids": {"0C": {"bytes": "00", "nrc": 34}}}]})", "exactly one of"},
        {R"({"ecus": [{"pids": {"0C": {"ramp": {"min": 5, "max": 4}}}}]})", "min is above max"},
        {R"({"ecus": [{"pids": {"0C": {"ramp": {"min": 0, "max": 256}}}}]})",
         "ramp.max: out of range"},
        {R"({"ecus": [{"pids": {"0C": {"steps": []}}}]})", "steps: must be a non-empty"},
        {R"({"ecus": [{"dtcs": {"stored": ["P9999"]}}]})", "dtcs.stored[0]: not a code"},
        {R"({"ecus": [{"dtcs": {"stored": true}}]})", "true is not a list"},
        {R"({"ecus": [{"dtcs": {"stored": {"codes": [], "broken_sequence": 1}}}]})",
         "dtcs.stored.broken_sequence"},
        {R"({"ecus": [{"dtcs": {"pending": {"codes": [], "nrc": "0x100"}}}]})", "dtcs.pending.nrc"},
        {R"({"ecus": [{"dtcs": {"old": []}}]})", "unknown member \"old\""},
        {R"({"ecus": [{"cvn": ["1234"]}]})", "each CVN is four hex bytes"},
        {R"({"ecus": [{"calid": ["01234567890123456"]}]})", "each CALID needs 1..16"},
        {R"({"ecus": [{"ecu_name": "012345678901234567890"}]})", "ecu_name: needs 1..20"},
        {R"({"ecus": [{"vin": "V", "infotypes": {"02": "01"}}]})", "InfoType 0x02 given twice"},
        {R"({"ecus": [{"address": 8}]})", "address: out of range"},
        {R"({"ecus": [{}, {"address": 0}]})", "two ECUs share address 0"},
        {R"({"addressing": "29bit", "ecus": [{"address": "0xF1"}]})", "tester's address"},
        {R"({"ecus": [{"response_pending": {"request": "09 02"}}]})",
         "ecus[0].response_pending: must be a list"},
        {R"({"ecus": [{"response_pending": ["09 02"]}]})",
         "ecus[0].response_pending[0]: must be an object"},
        {R"({"ecus": [{"response_pending": [{"count": 1}]}]})",
         "ecus[0].response_pending[0]: needs request"},
        {R"({"ecus": [{"response_pending": [{"request": "09 2"}]}]})",
         "ecus[0].response_pending[0].request: odd number of hex digits"},
        {R"({"ecus": [{"response_pending": [{"request": ""}]}]})",
         "ecus[0].response_pending[0].request: needs 1..7 bytes"},
        {R"({"ecus": [{"response_pending": [{"request": "01 0C 0D 0E 0F 10 11 12"}]}]})",
         "ecus[0].response_pending[0].request: needs 1..7 bytes"},
        {R"({"ecus": [{"response_pending": [{"request": 9}]}]})",
         "ecus[0].response_pending[0].request: must be a string of hex bytes"},
        {R"({"ecus": [{"response_pending": [{"request": "03", "count": 0}]}]})",
         "ecus[0].response_pending[0].count: out of range 1..255"},
        {R"({"ecus": [{"response_pending": [{"request": "03", "count": 256}]}]})",
         "ecus[0].response_pending[0].count: out of range 1..255"},
        {R"({"ecus": [{"response_pending": [{"request": "03", "count": true}]}]})",
         "ecus[0].response_pending[0].count: must be a number"},
        {R"({"ecus": [{"response_pending": [{"request": "03", "delay_ms": -1}]}]})",
         "ecus[0].response_pending[0].delay_ms: out of range 0..60000"},
        {R"({"ecus": [{"response_pending": [{"request": "03", "delay_ms": 60001}]}]})",
         "ecus[0].response_pending[0].delay_ms: out of range 0..60000"},
        {R"({"ecus": [{"first_cf_delay_ms": -1}]})",
         "ecus[0].first_cf_delay_ms: out of range 0..60000"},
        {R"({"ecus": [{"first_cf_delay_ms": "soon"}]})", "ecus[0].first_cf_delay_ms: "},
        {R"({"ecus": [{"response_pending": [{"request": "03", "times": 2}]}]})",
         "ecus[0].response_pending[0]: unknown member \"times\""},
        {R"({"ecus": [{}, {"response_pending": [{"request": "09 02"}, {"request": "0902"}]}]})",
         "ecus[1].response_pending[1]: request 09 02 given twice"},
        {R"({"schedule": [{"at_ms": 5, "silent": true}, {"at_ms": 1, "silent": false}],
             "ecus": [{}]})",
         "schedule[1]: entries must be in time order"},
        {R"({"schedule": [{"at_ms": 500, "silent": true}], "schedule_period_ms": 400,
             "ecus": [{}]})",
         "schedule_period_ms: must not be shorter"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(ecu::parse_scenario(c.json, error).has_value()) << c.json;
        EXPECT_NE(error.find(c.error), std::string::npos)
            << c.json << "\n  got: " << error << "\n  want: " << c.error;
    }
}

// A 0x or 0X prefix makes the text hexadecimal, so 0X0f is 15. A leading zero alone changes
// nothing: 085 is decimal 85, not a broken octal number.
TEST(Scenario, NumbersAsTextAreHexOrDecimal) {
    const struct {
        // Raw JSON with its own quotes where the value is a string; that lets one table hold both
        // the text "0xAA" and the number 170.
        const char* fill;
        uint8_t value;
    } cases[] = {{"\"0xAA\"", 0xAA}, {"\"0X0f\"", 0x0F}, {"\"085\"", 85}, {"170", 0xAA}};
    for (const auto& c : cases) {
        const ecu::Scenario s =
            ecu_test::scenario_of(std::string(R"({"fill": )") + c.fill + R"(, "ecus": [{}]})");
        EXPECT_EQ(s.fill, c.value) << c.fill;
    }
}

TEST(Scenario, MissingFileIsReported) {
    std::string error;
    EXPECT_FALSE(ecu::load_scenario(scenario_path("no_such.json"), error).has_value());
    EXPECT_NE(error.find("cannot open scenario"), std::string::npos) << error;
}

// The bitmaps of the shipped engine match its PID list bit by bit.
TEST(Scenario, DefaultBitmapsFollowThePids) {
    std::string error;
    auto s = ecu::load_scenario(scenario_path("default.json"), error);
    ASSERT_TRUE(s) << error;
    ecu::ObdServices svc(s->ecus[0], s->unsupported);
    // 1 to 0x80 covers four bitmaps, with bases 0x00, 0x20, 0x40 and 0x60.
    for (int pid = 1; pid <= 0x80; ++pid) {
        // Taking 1 off first keeps the last PID of a range in that range: 0x20 gives 0x1F / 0x20 =
        // 0 and so base 0x00, while 0x21 gives base 0x20.
        const uint8_t base = static_cast<uint8_t>((pid - 1) / 0x20 * 0x20);
        // The first PID of a range is the top bit. For PID 0x0C the shift is 32 - 12 = 20; for
        // 0x20 it is 0, the lowest bit.
        const bool bit = (svc.pid_bitmap(base) >> (0x20 - (pid - base))) & 1u;
        bool expect = s->ecus[0].pids.count(static_cast<uint8_t>(pid)) != 0;
        // The last bit of a bitmap announces that a later range has something in it, so it is
        // expected as soon as one listed PID is higher. If 0x42 were the highest PID, the bits for
        // 0x20 and 0x40 would be set and the one for 0x60 clear.
        if (pid % 0x20 == 0) {
            expect = false;
            for (const auto& [p, v] : s->ecus[0].pids) {
                expect = expect || p > pid;
            }
        }
        EXPECT_EQ(bit, expect) << "PID " << pid;
    }
}

}  // namespace
