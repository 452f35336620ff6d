// The ECU's answers as byte-exact frames, request by request, under a fake clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frames.h"

namespace {

using ecu_test::Harness;
using Frames = std::vector<std::string>;

// Supported in 0x01..0x20: 05 0C 0D 11 1F (and 0x20 for the next range), in 0x21..0x40: 21
// (and 0x40), in 0x41..0x60: 42.
const char* const kEngine = R"({
  "addressing": "11bit", "fill": "0xAA", "unsupported": "silent",
  "ecus": [{
    "pids": { "05": "7B", "0C": "0B B8", "0D": "28", "11": {"nrc": "0x22"},
              "1F": {"silent": true}, "21": "00 0F", "42": "36 B0" },
    "dtcs": { "stored": ["P0143", "U0100"], "pending": [],
              "permanent": ["P0301", "P0420", "P0171", "C0035"] },
    "vin": "MA1TEST0000000001", "calid": ["CAL0001"], "cvn": ["1234ABCD"],
    "ecu_name": "ECM-EngineControl"
  }]})";

// Setting permanent and clear to false takes services 0A and 04 away altogether, which the rows
// below see as 7F 0A 11 and 7F 04 11. The fill byte 55 tells these answers from those of kEngine.
const char* const kEngineNegative = R"({
  "addressing": "11bit", "fill": "0x55", "unsupported": "negative",
  "ecus": [{ "pids": { "0C": "0B B8" }, "dtcs": { "permanent": false }, "clear": false }]})";

// No address is given; the single ECU gets 0x10, so it answers as 18DAF110 and listens to 18DA10F1
// besides the functional 18DB33F1.
const char* const kEngine29 = R"({
  "addressing": "29bit", "fill": "0xAA",
  "ecus": [{ "pids": { "0C": "0B B8" }, "dtcs": { "stored": ["P0301"] } }]})";

// Without addresses the ECUs are numbered by position: the first has 7E0 and 7E8, the second 7E1
// and 7E9. PID 0D is in both, 05 in the second alone, so a functional request can draw two answers
// or one.
const char* const kTwoEcus = R"({
  "addressing": "11bit", "fill": "0xAA",
  "ecus": [{ "pids": { "0D": "28" } }, { "pids": { "05": "78", "0D": "29" } }]})";

struct Case {
    const char* name;
    const char* scenario;
    const char* request;
    Frames expected;
};

// PID n of a range is bit 32 - n, counted from the lowest. In kEngine 05 gives 08 in the first
// byte, 0C and 0D give 10 + 08 = 18 in the second, 11 gives 80 in the third, 1F and the pointer to
// the next range give 02 + 01 = 03; PIDs that refuse or stay silent still count as listed. Long
// answers show just the first frame, as no flow control follows. Its length covers the whole
// answer: the VIN has 49 02 01 and 17 characters, 20 bytes or 0x14.
const Case kCases[] = {
    {"bitmap 00 from the listed PIDs",
     kEngine,
     "7DF: 02 01 00 55 55 55 55 55",
     {"7E8: 06 41 00 08 18 80 03 AA"}},
    {"bitmap 20 announces 40",
     kEngine,
     "7DF: 02 01 20 55 55 55 55 55",
     {"7E8: 06 41 20 80 00 00 01 AA"}},
    {"bitmap 40 is the last",
     kEngine,
     "7DF: 02 01 40 55 55 55 55 55",
     {"7E8: 06 41 40 40 00 00 00 AA"}},
    {"bitmap 60 not announced: functional silence", kEngine, "7DF: 02 01 60 55 55 55 55 55", {}},
    {"bitmap 60 not announced: physical negative",
     kEngine,
     "7E0: 02 01 60 55 55 55 55 55",
     {"7E8: 03 7F 01 31 AA AA AA AA"}},
    {"two-byte PID", kEngine, "7DF: 02 01 0C 55 55 55 55 55", {"7E8: 04 41 0C 0B B8 AA AA AA"}},
    {"one-byte PID", kEngine, "7DF: 02 01 05 00 00 00 00 00", {"7E8: 03 41 05 7B AA AA AA AA"}},
    {"request shorter than eight bytes is still served",
     kEngine,
     "7DF: 02 01 05",
     {"7E8: 03 41 05 7B AA AA AA AA"}},
    {"three PIDs in one request need a first frame",
     kEngine,
     "7DF: 04 01 05 0C 42 55 55 55",
     {"7E8: 10 09 41 05 7B 0C 0B B8"}},
    {"PID listed with a negative code",
     kEngine,
     "7DF: 02 01 11 55 55 55 55 55",
     {"7E8: 03 7F 01 22 AA AA AA AA"}},
    {"PID listed as never answering", kEngine, "7DF: 02 01 1F 55 55 55 55 55", {}},
    {"unknown PID, functional: silence", kEngine, "7DF: 02 01 01 55 55 55 55 55", {}},
    {"unknown PID, physical: negative",
     kEngine,
     "7E0: 02 01 01 55 55 55 55 55",
     {"7E8: 03 7F 01 31 AA AA AA AA"}},
    {"service 01 without a PID, physical",
     kEngine,
     "7E0: 01 01 55 55 55 55 55 55",
     {"7E8: 03 7F 01 13 AA AA AA AA"}},
    {"stored codes", kEngine, "7DF: 01 03 55 55 55 55 55 55", {"7E8: 06 43 02 01 43 C1 00 AA"}},
    {"empty pending list",
     kEngine,
     "7DF: 01 07 55 55 55 55 55 55",
     {"7E8: 02 47 00 AA AA AA AA AA"}},
    {"four permanent codes need a first frame",
     kEngine,
     "7DF: 01 0A 55 55 55 55 55 55",
     {"7E8: 10 0A 4A 04 03 01 04 20"}},
    {"clear", kEngine, "7DF: 01 04 55 55 55 55 55 55", {"7E8: 01 44 AA AA AA AA AA AA"}},
    {"VIN is a first frame of 20 bytes",
     kEngine,
     "7DF: 02 09 02 55 55 55 55 55",
     {"7E8: 10 14 49 02 01 4D 41 31"}},
    {"CALID padded to 16 bytes",
     kEngine,
     "7DF: 02 09 04 55 55 55 55 55",
     {"7E8: 10 13 49 04 01 43 41 4C"}},
    {"CVN fits one frame",
     kEngine,
     "7DF: 02 09 06 55 55 55 55 55",
     {"7E8: 07 49 06 01 12 34 AB CD"}},
    {"ECU name padded to 20 bytes",
     kEngine,
     "7DF: 02 09 0A 55 55 55 55 55",
     {"7E8: 10 17 49 0A 01 45 43 4D"}},
    {"InfoType bitmap from the listed InfoTypes",
     kEngine,
     "7DF: 02 09 00 55 55 55 55 55",
     {"7E8: 06 49 00 54 40 00 00 AA"}},
    {"unknown InfoType, functional: silence", kEngine, "7DF: 02 09 08 55 55 55 55 55", {}},
    {"unknown InfoType, physical: negative",
     kEngine,
     "7E0: 02 09 08 55 55 55 55 55",
     {"7E8: 03 7F 09 31 AA AA AA AA"}},
    {"unknown service, functional: silence", kEngine, "7DF: 03 22 F1 90 55 55 55 55", {}},
    {"unknown service, physical: negative",
     kEngine,
     "7E0: 03 22 F1 90 55 55 55 55",
     {"7E8: 03 7F 22 11 AA AA AA AA"}},
    {"another ECU's answer is not a request", kEngine, "7E8: 02 01 00 55 55 55 55 55", {}},
    {"29-bit request on an 11-bit bus", kEngine, "18DB33F1: 02 01 00 55 55 55 55 55", {}},
    {"length byte beyond the frame", kEngine, "7DF: 03 01 0C", {}},
    {"a first frame from the tester is not served", kEngine, "7E0: 10 09 01 05 0C 42 0D 0E", {}},
    {"flow control with nothing to send", kEngine, "7E0: 30 00 00 55 55 55 55 55", {}},
    {"negative mode: unknown PID, functional",
     kEngineNegative,
     "7DF: 02 01 01 00 00 00 00 00",
     {"7E8: 03 7F 01 31 55 55 55 55"}},
    {"negative mode: unknown service",
     kEngineNegative,
     "7DF: 01 05 00 00 00 00 00 00",
     {"7E8: 03 7F 05 11 55 55 55 55"}},
    {"negative mode: permanent codes not supported",
     kEngineNegative,
     "7DF: 01 0A 00 00 00 00 00 00",
     {"7E8: 03 7F 0A 11 55 55 55 55"}},
    {"negative mode: clearing not supported",
     kEngineNegative,
     "7DF: 01 04 00 00 00 00 00 00",
     {"7E8: 03 7F 04 11 55 55 55 55"}},
    {"no InfoType at all: bitmap 00 is all zero",
     kEngineNegative,
     "7DF: 02 09 00 00 00 00 00 00",
     {"7E8: 06 49 00 00 00 00 00 55"}},
    {"29-bit functional",
     kEngine29,
     "18DB33F1: 02 01 0C 55 55 55 55 55",
     {"18DAF110: 04 41 0C 0B B8 AA AA AA"}},
    {"29-bit physical",
     kEngine29,
     "18DA10F1: 01 03 55 55 55 55 55 55",
     {"18DAF110: 04 43 01 03 01 AA AA AA"}},
    {"11-bit request on a 29-bit bus", kEngine29, "7DF: 02 01 0C 55 55 55 55 55", {}},
    {"two ECUs answer a functional request",
     kTwoEcus,
     "7DF: 02 01 0D 55 55 55 55 55",
     {"7E8: 03 41 0D 28 AA AA AA AA", "7E9: 03 41 0D 29 AA AA AA AA"}},
    {"only the ECU that knows the PID answers",
     kTwoEcus,
     "7DF: 02 01 05 55 55 55 55 55",
     {"7E9: 03 41 05 78 AA AA AA AA"}},
    {"physical request to the second ECU",
     kTwoEcus,
     "7E1: 02 01 0D 55 55 55 55 55",
     {"7E9: 03 41 0D 29 AA AA AA AA"}},
};

TEST(Answers, TableOfRequests) {
    for (const Case& c : kCases) {
        // A new harness for each row: the row that clears the codes would otherwise empty the
        // lists for the rows after it.
        Harness h(c.scenario);
        // The time is in microseconds. No answer delay is set in these scenarios, so whatever is
        // due comes back from send itself.
        EXPECT_EQ(h.send(c.request, 1000), c.expected) << c.name;
    }
}

// The probe 02 01 00 answered negatively, or not at all, while other PIDs still answer.
TEST(Answers, BitmapPidListedReplacesTheDerivedOne) {
    Harness nrc(R"({"ecus": [{"pids": {"00": {"nrc": "0x22"}, "0C": "0B B8"}}]})");
    EXPECT_EQ(nrc.send("7DF: 02 01 00", 0), Frames{"7E8: 03 7F 01 22 55 55 55 55"});
    EXPECT_EQ(nrc.send("7DF: 02 01 0C", 1000), Frames{"7E8: 04 41 0C 0B B8 55 55 55"});

    Harness quiet(R"({"ecus": [{"pids": {"00": {"silent": true}, "0C": "0B B8"}}]})");
    EXPECT_TRUE(quiet.send("7DF: 02 01 00", 0).empty());
    EXPECT_EQ(quiet.send("7DF: 02 01 0C", 1000), Frames{"7E8: 04 41 0C 0B B8 55 55 55"});

    // Derived from the list, the bitmap would be 00 10 00 00, for 0C alone. The four bytes given
    // here win, even though they announce PIDs that the ECU does not have.
    Harness fixed(R"({"ecus": [{"pids": {"00": "BE 3F A8 13", "0C": "0B B8"}}]})");
    EXPECT_EQ(fixed.send("7DF: 02 01 00", 0), Frames{"7E8: 06 41 00 BE 3F A8 13 55"});
}

TEST(Answers, UnsupportedSilenceIsLogged) {
    Harness h(kEngine);
    EXPECT_TRUE(h.send("7DF: 02 01 01 55 55 55 55 55", 0).empty());
    // Silence looks the same on the bus whatever its cause, so the log has to give the reason. The
    // text breaks off in an open bracket; what follows it is not checked.
    EXPECT_TRUE(h.logged("request 01 01 (functional) -> no answer (unsupported PID 0x01"));
}

TEST(Answers, DelayHoldsTheAnswerBack) {
    // A PID's own delay replaces that of the ECU and is not added to it: 0D is asked at 100 ms and
    // due at 250 ms, not at 300 ms.
    Harness h(R"({"ecus": [{"answer_delay_ms": 50,
                 "pids": {"0C": "0B B8", "0D": {"bytes": "28", "delay_ms": 150}}}]})");
    EXPECT_TRUE(h.send("7DF: 02 01 0C 55 55 55 55 55", 0).empty());
    // advance takes a point in time, not a span. One microsecond before the answer is due, nothing
    // may have left yet.
    EXPECT_TRUE(h.advance(49999).empty());
    EXPECT_EQ(h.advance(50000), Frames{"7E8: 04 41 0C 0B B8 55 55 55"});
    EXPECT_TRUE(h.send("7DF: 02 01 0D 55 55 55 55 55", 100000).empty());
    EXPECT_TRUE(h.advance(249999).empty());
    EXPECT_EQ(h.advance(250000), Frames{"7E8: 03 41 0D 28 55 55 55 55"});
}

TEST(Answers, ValuesChangeOverTime) {
    // A ramp without a shape goes up in the first half of the period and down in the second: 0 to
    // 1000 in 500 ms, so 250 ms gives 500 = 01 F4, and 750 ms the same. The sawtooth rises over
    // the whole period and then drops, so 1500 ms is half way, 50 = 32. Size 2 gives two bytes,
    // high byte first.
    Harness h(R"({"ecus": [{"pids": {
        "0C": {"ramp": {"min": 0, "max": 1000, "period_ms": 1000}, "size": 2},
        "0D": {"ramp": {"min": 0, "max": 100, "period_ms": 1000, "shape": "sawtooth"}},
        "05": {"steps": ["01", "02", "03"], "step_ms": 100}}}]})");
    struct Step {
        int64_t t_ms;
        const char* request;
        const char* expected;
    };
    // For steps the index is the time divided by step_ms, modulo the number of steps: 2250 / 100 =
    // 22 and 22 % 3 = 1, the second value. 2399 is still slot 23, and 2400 opens slot 24, back at
    // the first.
    const Step steps[] = {
        {0, "7DF: 02 01 0C", "7E8: 04 41 0C 00 00 55 55 55"},
        {250, "7DF: 02 01 0C", "7E8: 04 41 0C 01 F4 55 55 55"},  // 500, half way up
        {500, "7DF: 02 01 0C", "7E8: 04 41 0C 03 E8 55 55 55"},  // 1000 at the top
        {750, "7DF: 02 01 0C", "7E8: 04 41 0C 01 F4 55 55 55"},  // on the way down
        {1000, "7DF: 02 01 0C", "7E8: 04 41 0C 00 00 55 55 55"},
        {1500, "7DF: 02 01 0D", "7E8: 03 41 0D 32 55 55 55 55"},  // sawtooth: 50 at half
        {1990, "7DF: 02 01 0D", "7E8: 03 41 0D 63 55 55 55 55"},  // 99 just before the drop
        {2000, "7DF: 02 01 0D", "7E8: 03 41 0D 00 55 55 55 55"},
        {2100, "7DF: 02 01 05", "7E8: 03 41 05 01 55 55 55 55"},  // steps: slot 21 -> first
        {2250, "7DF: 02 01 05", "7E8: 03 41 05 02 55 55 55 55"},
        {2399, "7DF: 02 01 05", "7E8: 03 41 05 03 55 55 55 55"},
        {2400, "7DF: 02 01 05", "7E8: 03 41 05 01 55 55 55 55"},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(h.send(s.request, s.t_ms * 1000), Frames{s.expected}) << "at " << s.t_ms;
    }
}

TEST(Answers, BusyClearingThenPositiveAndTheCodesAreGone) {
    // busy_answers counts requests, not time: the first two get 7F 04 78 and the third clears.
    // Unlike response_pending, no further frame follows the 78 by itself; the tester has to ask
    // again.
    Harness h(R"({"fill": "0xAA", "ecus": [{"clear": {"busy_answers": 2},
                 "dtcs": {"stored": ["P0301"], "pending": ["P0301"], "permanent": ["P0301"]}}]})");
    const char* clear = "7DF: 01 04 55 55 55 55 55 55";
    EXPECT_EQ(h.send(clear, 0), Frames{"7E8: 03 7F 04 78 AA AA AA AA"});
    EXPECT_EQ(h.send(clear, 300000), Frames{"7E8: 03 7F 04 78 AA AA AA AA"});
    EXPECT_EQ(h.send(clear, 600000), Frames{"7E8: 01 44 AA AA AA AA AA AA"});
    EXPECT_EQ(h.send("7DF: 01 03 55 55 55 55 55 55", 700000),
              Frames{"7E8: 02 43 00 AA AA AA AA AA"});
    EXPECT_EQ(h.send("7DF: 01 07 55 55 55 55 55 55", 710000),
              Frames{"7E8: 02 47 00 AA AA AA AA AA"});
    // Permanent codes outlast the clearing that emptied the stored and pending lists.
    EXPECT_EQ(h.send("7DF: 01 0A 55 55 55 55 55 55", 720000),
              Frames{"7E8: 04 4A 01 03 01 AA AA AA"});
    // The next clearing is busy again.
    EXPECT_EQ(h.send(clear, 800000), Frames{"7E8: 03 7F 04 78 AA AA AA AA"});
}

// Response pending: 7F <service> 78 one or more times, then the real answer, each after the
// one before it by delay_ms; the first after the ECU's own answer delay.
TEST(Answers, ResponsePendingBeforeTheAnswer) {
    // For 09 02 the 0x78 goes out at 5 ms and the answer 1500 ms later, at 1505 ms. For 03 the
    // count of 3 gives 5, 105 and 205 ms, with the answer at 305 ms. For 01 0D the PID's 40 ms
    // stand in for the 5 ms, then come 10 ms more. PID 1F is not among the pids, so its entry must
    // have no effect.
    const char* const scenario = R"({"fill": "0xAA", "ecus": [{
        "answer_delay_ms": 5, "pids": {"0C": "0B B8", "0D": {"bytes": "28", "delay_ms": 40}},
        "dtcs": {"stored": ["P0301"]}, "vin": "MA1TEST0000000001",
        "response_pending": [{"request": "09 02", "count": 1, "delay_ms": 1500},
                             {"request": "03", "count": 3, "delay_ms": 100},
                             {"request": "01 0D", "delay_ms": 10},
                             {"request": "01 1F", "count": 2},
                             {"request": "04"}]}]})";
    using Timed = std::vector<std::pair<int64_t, std::string>>;
    const struct {
        const char* name;
        const char* request;
        Timed expected;  // frames with the time they were sent (the request comes at 0)
    } cases[] = {
        {"VIN after one 0x78: first frame 1.5 s later",
         "7DF: 02 09 02 55 55 55 55 55",
         {{5000, "7E8: 03 7F 09 78 AA AA AA AA"}, {1505000, "7E8: 10 14 49 02 01 4D 41 31"}}},
        {"the same on the physical identifier",
         "7E0: 02 09 02 55 55 55 55 55",
         {{5000, "7E8: 03 7F 09 78 AA AA AA AA"}, {1505000, "7E8: 10 14 49 02 01 4D 41 31"}}},
        {"stored codes after three",
         "7DF: 01 03 55 55 55 55 55 55",
         {{5000, "7E8: 03 7F 03 78 AA AA AA AA"},
          {105000, "7E8: 03 7F 03 78 AA AA AA AA"},
          {205000, "7E8: 03 7F 03 78 AA AA AA AA"},
          {305000, "7E8: 04 43 01 03 01 AA AA AA"}}},
        {"a PID with its own delay: the first 0x78 after it",
         "7DF: 02 01 0D 55 55 55 55 55",
         {{40000, "7E8: 03 7F 01 78 AA AA AA AA"}, {50000, "7E8: 03 41 0D 28 AA AA AA AA"}}},
        {"no delay given: the answer right behind the 0x78",
         "7DF: 01 04 55 55 55 55 55 55",
         {{5000, "7E8: 03 7F 04 78 AA AA AA AA"}, {5000, "7E8: 01 44 AA AA AA AA AA AA"}}},
        {"another InfoType is answered at once",
         "7DF: 02 09 00 55 55 55 55 55",
         {{5000, "7E8: 06 49 00 40 00 00 00 AA"}}},
        {"another PID is answered at once",
         "7DF: 02 01 0C 55 55 55 55 55",
         {{5000, "7E8: 04 41 0C 0B B8 AA AA AA"}}},
        {"the request must match whole: two PIDs are not 01 0D",
         "7DF: 03 01 0C 0D 55 55 55 55",
         {{40000, "7E8: 06 41 0C 0B B8 0D 28 AA"}}},
        {"a request left unanswered gets no 0x78 either", "7DF: 02 01 1F 55 55 55 55 55", {}},
    };
    for (const auto& c : cases) {
        Harness h(scenario);
        const std::vector<std::string> at_once = h.send(c.request, 0);
        Timed got;
        for (const std::string& f : at_once) {
            // Frames that send returns are booked at time 0. The expected answers wait at least 5
            // ms, so one that skips its delay shows up with a wrong time.
            got.emplace_back(0, f);
        }
        // Ten seconds reach far past the last frame expected, at 1.505 s, so a surplus 0x78 or a
        // second answer is found as well.
        for (auto& t : h.advance_timed(10000000)) {
            got.push_back(std::move(t));
        }
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

// Only the ECU whose scenario names the request says 0x78; the other answers as usual.
TEST(Answers, ResponsePendingIsPerEcu) {
    Harness h(R"({"ecus": [{"answer_delay_ms": 5, "dtcs": {"stored": ["P0301"]},
                            "response_pending": [{"request": "03", "delay_ms": 200}]},
                           {"answer_delay_ms": 15, "dtcs": {"stored": ["P0700"]}}]})");
    EXPECT_TRUE(h.send("7DF: 01 03", 0).empty());
    // The second ECU answers at 15 ms, between the first one's 0x78 at 5 ms and its answer at 5 +
    // 200 = 205 ms: waiting in one ECU must not hold up the other.
    EXPECT_EQ(h.advance_timed(1000000), (std::vector<std::pair<int64_t, std::string>>{
                                            {5000, "7E8: 03 7F 03 78 55 55 55 55"},
                                            {15000, "7E9: 04 43 01 07 00 55 55 55"},
                                            {205000, "7E8: 04 43 01 03 01 55 55 55"}}));
    // The 5 ms in the log run to the first frame, here the 0x78; the wait after it is given
    // separately.
    EXPECT_TRUE(
        h.logged("request 03 (functional) -> 43 01 03 01 in 5 ms (1 codes, 1 x response "
                 "pending, 200 ms apart)"));
}

TEST(Answers, ClearingRefusedOrKeepingTheCodes) {
    Harness refused(R"({"ecus": [{"clear": {"nrc": "0x22"}, "dtcs": {"stored": ["P0301"]}}]})");
    // Asking three times shows that this refusal does not wear off, in contrast to busy_answers.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(refused.send("7DF: 01 04", i * 100000), Frames{"7E8: 03 7F 04 22 55 55 55 55"});
    }
    EXPECT_EQ(refused.send("7DF: 01 03", 400000), Frames{"7E8: 04 43 01 03 01 55 55 55"});

    // The reverse case: the ECU confirms with 44, yet the code is still there when the list is
    // read again.
    Harness kept(R"({"ecus": [{"clear": {"clears_dtcs": false}, "dtcs": {"stored": ["P0301"]}}]})");
    EXPECT_EQ(kept.send("7DF: 01 04", 0), Frames{"7E8: 01 44 55 55 55 55 55 55"});
    EXPECT_EQ(kept.send("7DF: 01 03", 100000), Frames{"7E8: 04 43 01 03 01 55 55 55"});
}

TEST(Answers, AnnouncedCountCanDifferFromTheList) {
    // Just the count byte is replaced. The frame length stays that of the real list: 43, the count
    // and 2 x 2 code bytes make 6.
    Harness h(R"({"ecus": [{"dtcs": {"stored": {"codes": ["P0143", "U0100"], "count": 3}}}]})");
    EXPECT_EQ(h.send("7DF: 01 03", 0), Frames{"7E8: 06 43 03 01 43 C1 00 55"});
}

// Faults of one DTC kind: a negative answer, and a segmented answer whose consecutive frame
// carries the wrong sequence number; the other kinds answer as usual.
TEST(Answers, DtcKindRefusedOrBrokenOff) {
    // Three codes are the fewest that need segmenting: 43, the count and 6 code bytes make 8, one
    // more than a single frame holds. Six bytes go into the first frame, and 01 71 is left for a
    // consecutive frame, where broken_sequence shows.
    Harness h(R"({"ecus": [{"dtcs": {
                 "stored": {"codes": ["P0301", "P0420", "P0171"], "broken_sequence": true},
                 "pending": {"codes": ["P0301"], "nrc": "0x22"},
                 "permanent": {"codes": ["P0301", "P0420", "P0171"]}}}]})");
    EXPECT_EQ(h.send("7DF: 01 03", 0), Frames{"7E8: 10 08 43 03 03 01 04 20"});
    // Flow control on 7E0, the ECU's physical identifier, releases the rest. The first consecutive
    // frame normally starts with 21, as for the permanent codes below; 22 is the fault asked for.
    EXPECT_EQ(h.send("7E0: 30 00 00 55 55 55 55 55", 10000),
              Frames{"7E8: 22 01 71 55 55 55 55 55"});
    EXPECT_TRUE(
        h.logged("request 03 (functional) -> 43 03 03 01 04 20 01 71 (3 codes, sequence "
                 "broken)"));
    // The nrc wins over the list: P0301 is given but not sent.
    EXPECT_EQ(h.send("7DF: 01 07", 100000), Frames{"7E8: 03 7F 07 22 55 55 55 55"});
    EXPECT_EQ(h.send("7DF: 01 0A", 200000), Frames{"7E8: 10 08 4A 03 03 01 04 20"});
    EXPECT_EQ(h.send("7E0: 30 00 00 55 55 55 55 55", 210000),
              Frames{"7E8: 21 01 71 55 55 55 55 55"});
}

TEST(Silence, ControlledFromOutside) {
    Harness h(kEngine);
    const char* req = "7DF: 02 01 0C 55 55 55 55 55";
    EXPECT_EQ(h.send(req, 0).size(), 1u);
    h.sim().set_silent(true, "test");
    EXPECT_TRUE(h.send(req, 100000).empty());
    EXPECT_TRUE(h.logged("(silent, ignored)"));
    h.sim().set_silent(false, "test");
    // Exactly one frame: the request ignored at 100 ms is not made up for once the ECU speaks
    // again.
    EXPECT_EQ(h.send(req, 200000), Frames{"7E8: 04 41 0C 0B B8 AA AA AA"});
}

TEST(Silence, GoingSilentDropsAnAnswerUnderWay) {
    Harness h(R"({"ecus": [{"answer_delay_ms": 20, "vin": "MA1TEST0000000001",
                 "pids": {"0C": "0B B8"}}]})");
    EXPECT_EQ(h.send("7DF: 02 09 02 55 55 55 55 55", 0), Frames{});
    // From here the ECU waits for flow control with 14 of 20 bytes unsent, so the silence falls in
    // the middle of a transfer.
    EXPECT_EQ(h.advance(20000).size(), 1u);  // the first frame
    h.sim().set_silent(true, "test");
    EXPECT_TRUE(h.send("7E0: 30 00 00 55 55 55 55 55", 30000).empty());
    EXPECT_TRUE(h.send("7DF: 02 01 0C 55 55 55 55 55", 40000).empty());
    h.sim().set_silent(false, "test");
    // With the delay of 20 ms, the request at 40 ms would have been due at 60 ms, inside this
    // span. It came during silence and must stay unanswered.
    EXPECT_TRUE(h.advance(100000).empty());  // nothing of the earlier answers comes out
    // Even a late flow control must find nothing: the transfer was dropped, not paused.
    EXPECT_EQ(h.send("7E0: 30 00 00 55 55 55 55 55", 110000), Frames{});
}

TEST(Silence, FollowsTheRepeatingSchedule) {
    // The period folds the time: the ECU is silent from 100 to 200 ms of every 300. 450 and 1050
    // both fold to 150 and get no answer; 1150 folds to 250 and is answered.
    Harness h(R"({"schedule": [{"at_ms": 100, "silent": true}, {"at_ms": 200, "silent": false}],
                 "schedule_period_ms": 300, "ecus": [{"pids": {"0C": "0B B8"}}]})");
    const char* req = "7DF: 02 01 0C";
    const struct {
        int64_t t_ms;
        bool answered;
    } expect[] = {{50, true},   {150, false}, {250, true},   {350, true},
                  {450, false}, {550, true},  {1050, false}, {1150, true}};
    for (const auto& e : expect) {
        EXPECT_EQ(h.send(req, e.t_ms * 1000).size(), e.answered ? 1u : 0u) << "at " << e.t_ms;
    }
}

TEST(Silence, SilentFromTheStart) {
    Harness h(R"({"start_silent": true, "ecus": [{"pids": {"0C": "0B B8"}}]})");
    EXPECT_TRUE(h.send("7DF: 02 01 00", 0).empty());
    // Five seconds on and still silent, as there is no schedule to end it.
    EXPECT_TRUE(h.send("7DF: 02 01 0C", 5000000).empty());
    EXPECT_TRUE(h.sim().silent());
}

TEST(Filters, PassRequestsAndFlowControlOnly) {
    const ecu::Scenario two = ecu_test::scenario_of(kTwoEcus);
    ecu::EcuSim sim(two, 0, [](const std::string&) {});
    const std::vector<can_filter> f = sim.filters();
    // Flow control comes in on the physical identifiers, so it needs no filter of its own.
    ASSERT_EQ(f.size(), 3u);  // 0x7DF once, 0x7E0, 0x7E1
    // A frame passes when its identifier agrees with can_id in the bits of the mask. Both flag
    // bits are in the mask but clear in can_id, which keeps out extended and remote frames; with
    // the 11 low bits alone, a 29-bit identifier ending in those same bits would pass.
    const uint32_t sff = CAN_SFF_MASK | CAN_EFF_FLAG | CAN_RTR_FLAG;
    EXPECT_EQ(f[0].can_id, 0x7DFu);
    EXPECT_EQ(f[0].can_mask, sff);
    EXPECT_EQ(f[1].can_id, 0x7E0u);
    EXPECT_EQ(f[2].can_id, 0x7E1u);

    const ecu::Scenario s29 = ecu_test::scenario_of(kEngine29);
    ecu::EcuSim sim29(s29, 0, [](const std::string&) {});
    const std::vector<can_filter> g = sim29.filters();
    ASSERT_EQ(g.size(), 2u);
    // Here the flag is set in can_id as well, so with the mask checked below a standard frame
    // cannot match.
    EXPECT_EQ(g[0].can_id, 0x18DB33F1u | CAN_EFF_FLAG);
    EXPECT_EQ(g[1].can_id, 0x18DA10F1u | CAN_EFF_FLAG);
    EXPECT_EQ(g[1].can_mask, CAN_EFF_MASK | CAN_EFF_FLAG | CAN_RTR_FLAG);
}

}  // namespace
