// The relay thread over the simulated chips: start-up levels, the request layout, the
// relay packet, failed initialisation and packets that arrive at awkward moments.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/base/globals.h"
#include "app/base/log_limit.h"
#include "app/commands/command.h"
#include "app/commands/intake.h"
#include "app/relays/th_gpio.h"
#include "sim/gpio/gpio_sim.h"

namespace {

using namespace std::chrono_literals;

// Steps the relay state machine against simulated GPIO chips and compares the global relay states,
// the level of each wired line and the simulator's record of calls. A packet goes as text through
// the decoder into intake, which leaves it for the machine to apply; the fixture then steps the
// machine until it reports the wait state. States, pending packet, machine state and simulator
// records are globals, so the fixture resets them around each test. Initialisation has to come
// before a packet can reach the lines. One test runs the machine in a thread of its own, and one
// calls the initialisation directly.
constexpr const char* kChip0 = "/dev/gpiochip0";
constexpr const char* kChip3 = "/dev/gpiochip3";
constexpr const char* kChip4 = "/dev/gpiochip4";

// An offset means something only together with its chip: offset 13 is DO8 on chip 4 but DO11 on
// chip 0.
struct RelayLine {
    const char* chip;
    unsigned int offset;
};

// Where each relay DO0..DO11 is wired.
constexpr std::array<RelayLine, kRelayCount> kRelayMap = {{
    {kChip4, 10},
    {kChip4, 11},
    {kChip3, 31},
    {kChip4, 0},
    {kChip3, 27},
    {kChip3, 26},
    {kChip4, 14},
    {kChip3, 25},
    {kChip4, 13},
    {kChip0, 20},
    {kChip0, 21},
    {kChip0, 13},
}};

using Relays = std::array<int, kRelayCount>;

// Level of every relay's line, in relay order.
Relays relay_levels() {
    Relays levels{};
    for (std::size_t i = 0; i < kRelayCount; ++i) {
        levels[i] = gpio_sim::level(kRelayMap[i].chip, kRelayMap[i].offset);
    }
    return levels;
}

// The line levels that relay states call for: a relay that is on has its line low.
Relays levels_for(const Relays& states) {
    Relays levels{};
    for (std::size_t i = 0; i < kRelayCount; ++i) {
        // Any nonzero state counts as on. An all-zero Relays therefore gives twelve ones, the
        // picture expected after start-up.
        levels[i] = states[i] ? 0 : 1;
    }
    return levels;
}

Relays current_states() {
    Relays states{};
    // A snapshot in the same type as the expected arrays, so one comparison covers all the relays.
    // The bounds come from the global array, which must not hold more than kRelayCount entries.
    std::copy(g_arr_do_states.begin(), g_arr_do_states.end(), states.begin());
    return states;
}

// A relay packet as the front end writes it, with the given members inside "DO".
std::string do_packet(const std::string& members) {
    // The prefix opens four objects (the packet, DATA, params and DO), hence the four closing
    // braces. The members are pasted in unchanged, so odd values such as 1e999 reach the parser
    // exactly as written.
    return R"({"TYP": 2, "CMD": 1, "DATA": {"method": "status", "params": {"msgid": "do_val", "DO": {)" +
           members + "}}}}";
}

// Hands a relay packet text to intake as the broker link does: decoded first.
void send_packet(const std::string& text) {
    // Intake gets the raw text beside the decoded packet. The log expected for a rejected packet
    // repeats that text, so both arguments must come from the same string.
    get_gpio_cntrl_pkt(text.c_str(), relay_packet_from_text(text.c_str()));
}

// Leaves each test in the init state with no chip opened yet, so a test can set up failures before
// the first attempt.
class GpioTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Released before the simulator is reset, so that the relay code gives its handles back
        // while the simulator still has them on record.
        gpio_release_all();
        gpio_sim::reset();
        g_arr_do_states.fill(0);
        // A packet left over from an earlier test would otherwise be applied right after this
        // test's initialisation.
        gpio_cntrl_pkt.clear();
        change_gpio_state(kGpioStateInit);
    }

    // Runs even when an ASSERT has ended the test body early, so a failed test does not hand its
    // open chips to the next one.
    void TearDown() override {
        gpio_release_all();
        gpio_sim::reset();
    }

    // Steps the machine until it waits again (never more than a few steps).
    void run_until_wait() {
        // The cap turns a machine that never settles into a failed assertion instead of a hang. A
        // machine that is already waiting gets no step at all, so a delivered packet is applied
        // only because intake moves the state away from waiting.
        for (int i = 0; i < 10 && g_gpio_state.load() != kGpioStateWait; ++i) {
            gpio_run_state();
        }
        // A failure here returns from this helper only; the calling test goes on with its own
        // checks.
        ASSERT_EQ(g_gpio_state.load(), kGpioStateWait);
    }

    void start() {
        // On a machine already waiting, run_until_wait would do nothing and the test would go on
        // without a fresh initialisation.
        ASSERT_EQ(g_gpio_state.load(), kGpioStateInit);
        run_until_wait();
    }

    // Applies the packet in the calling thread, so states and levels can be compared as soon as it
    // returns. A second packet that arrives meanwhile is applied before the return as well.
    void deliver(const std::string& text) {
        send_packet(text);
        run_until_wait();
    }
};

TEST_F(GpioTest, AfterStartAllLinesHighAllRelaysOff) {
    g_arr_do_states.fill(1);  // whatever was there before, initialisation turns it off
    testing::internal::CaptureStdout();
    start();
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_NE(out.find("DO_INFO: GPIO initialized, all 12 relays set HIGH.\n"), std::string::npos)
        << out;
    EXPECT_EQ(current_states(), Relays{});
    EXPECT_EQ(relay_levels(), levels_for(Relays{}));
    const gpio_sim::Counts c = gpio_sim::counts();
    EXPECT_EQ(c.open_chips, 3);
    EXPECT_EQ(c.live_requests, 3);
    // Settings and configs serve only to build a request, so none may be left once the three
    // requests are live.
    EXPECT_EQ(c.live_settings + c.live_line_configs + c.live_request_configs, 0);
    EXPECT_EQ(c.invalid_calls, 0);
    EXPECT_TRUE(gpio_sim::writes().empty()) << "the start levels come with the request";
}

TEST_F(GpioTest, RequestsChip4Then3Then0InTableOrderWithConsumers) {
    start();

    const auto opens = gpio_sim::opens();
    ASSERT_EQ(opens.size(), 3u);
    EXPECT_EQ(opens[0].chip, kChip4);
    EXPECT_EQ(opens[1].chip, kChip3);
    EXPECT_EQ(opens[2].chip, kChip0);

    struct Expected {
        const char* chip;
        std::vector<unsigned int> offsets;
        const char* consumer;
    };
    // Within a chip the offsets follow relay order: chip 4 carries DO0, DO1, DO3, DO6 and DO8,
    // which gives 10, 11, 0, 14, 13. The order matters because the values of a write are matched
    // to offsets by position.
    const std::array<Expected, 3> expected = {{
        {kChip4, {10, 11, 0, 14, 13}, "do_ctrl_chip4"},
        {kChip3, {31, 27, 26, 25}, "do_ctrl_chip3"},
        {kChip0, {20, 21, 13}, "do_ctrl_chip0"},
    }};
    const auto requests = gpio_sim::requests();
    // Has to stop the test on a mismatch, since the loop below indexes both arrays.
    ASSERT_EQ(requests.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].chip);
        const auto& r = requests[i];
        EXPECT_TRUE(r.ok);
        EXPECT_FALSE(r.released);
        EXPECT_EQ(r.chip, expected[i].chip);
        EXPECT_EQ(r.offsets, expected[i].offsets);
        EXPECT_EQ(r.consumer, expected[i].consumer);
        EXPECT_EQ(r.directions,
                  std::vector<gpiod_line_direction>(r.offsets.size(), GPIOD_LINE_DIRECTION_OUTPUT));
        // The lines are requested with value 1 already set, which is relay off, so no relay
        // switches on between the request and the first write.
        EXPECT_EQ(r.output_values, std::vector<int>(r.offsets.size(), 1));
        for (unsigned int off : r.offsets) {
            EXPECT_EQ(gpio_sim::consumer(r.chip, off), expected[i].consumer);
        }
    }
}

TEST_F(GpioTest, Do0AloneDrivesChip4Line10LowAndRewritesAllTwelve) {
    start();
    deliver(do_packet(R"("DO5": 1, "DO11": 1)"));
    // The record already holds the writes of the first packet, so the new ones are found by their
    // distance from this mark.
    const std::size_t writes_before = gpio_sim::writes().size();

    deliver(do_packet(R"("DO0": 1)"));

    EXPECT_EQ(gpio_sim::level(kChip4, 10), 0);
    Relays want{};
    want[0] = want[5] = want[11] = 1;  // the other relays keep their states
    EXPECT_EQ(current_states(), want);
    EXPECT_EQ(relay_levels(), levels_for(want));

    const auto writes = gpio_sim::writes();
    ASSERT_EQ(writes.size() - writes_before, 3u) << "one write per chip";
    const std::array<std::pair<const char*, std::vector<unsigned int>>, 3> order = {{
        {kChip4, {10, 11, 0, 14, 13}},
        {kChip3, {31, 27, 26, 25}},
        {kChip0, {20, 21, 13}},
    }};
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(writes[writes_before + i].chip, order[i].first);
        EXPECT_EQ(writes[writes_before + i].offsets, order[i].second);
    }
    // Each zero sits at its relay's place in the chip's offset list: DO0 is first on chip 4, DO5
    // third on chip 3 and DO11 last on chip 0.
    EXPECT_EQ(writes[writes_before].values, (std::vector<int>{0, 1, 1, 1, 1}));
    EXPECT_EQ(writes[writes_before + 1].values, (std::vector<int>{1, 1, 0, 1}));
    EXPECT_EQ(writes[writes_before + 2].values, (std::vector<int>{1, 1, 0}));
    EXPECT_EQ(gpio_sim::requests().size(), 3u) << "the lines stay requested";
    EXPECT_EQ(gpio_sim::counts().invalid_calls, 0);
}

// A number is cut to an integer first and then switches on when nonzero. Anything that is not a
// finite number leaves the relay as it was.
TEST_F(GpioTest, MemberValuesAndIgnoredMembers) {
    struct Case {
        const char* name;
        int relay5_before;
        const char* members;
        int relay5_after;
    };
    // The state before is chosen so that a wrong reading would show: true starts from off, because
    // taking it as 1 would switch the relay on.
    const Case cases[] = {
        {"2 switches on", 0, R"("DO5": 2)", 1},
        {"0.4 is cut to 0: off", 1, R"("DO5": 0.4)", 0},
        {"-0.9 is cut to 0: off", 1, R"("DO5": -0.9)", 0},
        {"-3 switches on", 0, R"("DO5": -3)", 1},
        {"a text leaves it off", 0, R"("DO5": "1")", 0},
        {"a text leaves it on", 1, R"("DO5": "0")", 1},
        {"a boolean leaves it off", 0, R"("DO5": true)", 0},
        {"DO12 is ignored", 1, R"("DO12": 0, "DO13": 1)", 1},
        // Out of range reads as infinity: no relay value, the relay keeps its state.
        {"1e999 leaves it off", 0, R"("DO5": 1e999)", 0},
        {"1e999 leaves it on", 1, R"("DO5": 1e999)", 1},
        {"-1e999 leaves it off", 0, R"("DO5": -1e999)", 0},
        {"-1e999 leaves it on", 1, R"("DO5": -1e999)", 1},
        {"1e308 is finite: on", 0, R"("DO5": 1e308)", 1},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Relays 0 and 11 on as witnesses that nothing else moves.
        deliver(do_packet(R"("DO0": 1, "DO11": 1, "DO5": )" + std::to_string(c.relay5_before)));
        const std::size_t writes_before = gpio_sim::writes().size();

        deliver(do_packet(c.members));

        Relays want{};
        want[0] = want[11] = 1;
        want[5] = c.relay5_after;
        EXPECT_EQ(current_states(), want);
        EXPECT_EQ(relay_levels(), levels_for(want));
        // The whole set is written again for each packet, even when its only members are ignored
        // ones such as DO12.
        EXPECT_EQ(gpio_sim::writes().size() - writes_before, 3u);
    }
}

TEST_F(GpioTest, PacketWithoutDataIsRejectedAndChangesNothing) {
    struct Case {
        const char* packet;
        const char* error;
    };
    const Case cases[] = {
        {R"({"TYP": 2, "CMD": 1})", "DO_ERROR: Missing DATA object"},
        {R"({"TYP": 2, "CMD": 1, "DATA": 5})", "DO_ERROR: Missing DATA object"},
        {R"({"TYP": 2, "CMD": 1, "DATA": {"method": "status"}})",
         "DO_ERROR: Missing params object"},
        {R"({"TYP": 2, "CMD": 1, "DATA": {"params": {"msgid": "do_val"}}})",
         "DO_ERROR: DO object missing"},
        {R"({"TYP": 2, "CMD": 1, "DATA": {)", "DO_ERROR: Invalid JSON format"},
        // JSON has no NaN: such a packet does not parse at all.
        {R"({"TYP": 2, "CMD": 1, "DATA": {"params": {"DO": {"DO3": NaN}}}})",
         "DO_ERROR: Invalid JSON format"},
    };
    start();
    // Two relays are on beforehand, so that falling back to all off would be noticed as well as
    // switching something on.
    deliver(do_packet(R"("DO3": 1, "DO9": 1)"));
    Relays held{};
    held[3] = held[9] = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.packet);
        const std::size_t writes_before = gpio_sim::writes().size();
        testing::internal::CaptureStdout();
        deliver(c.packet);
        const std::string out = testing::internal::GetCapturedStdout();

        // The output is compared whole, so an extra line fails too. The order is the packet's
        // text, then the particular reason, then the general failure.
        const std::string want = std::string("DO_INFO : PACKET : ") + c.packet + "\n" + c.error +
                                 "\n" + "DO_ERROR: Failed to parse packet\n";
        EXPECT_EQ(out, want);
        EXPECT_EQ(gpio_sim::writes().size(), writes_before) << "no line is written";
        EXPECT_EQ(current_states(), held);
        EXPECT_EQ(relay_levels(), levels_for(held));
    }

    // The full packet that the front end sends next is applied normally.
    deliver(do_packet(
        R"("DO0": 1, "DO1": 1, "DO2": 1, "DO3": 1, "DO4": 1, "DO5": 1, "DO6": 1, "DO7": 1)"));
    // DO9 is not named in this packet and stays on from before, hence the lone 1 at index 9.
    const Relays want = {1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0, 0};
    EXPECT_EQ(current_states(), want);
    EXPECT_EQ(relay_levels(), levels_for(want));
}

// The machine in a thread of its own, as in the daemon, but stoppable.
class RunningMachine {
public:
    RunningMachine()
        : thread_([this] {
              // The flag is read between steps only, so stopping waits for the step under way,
              // including the pause after a failed initialisation.
              while (!stop_.load()) {
                  gpio_run_state();
              }
          }) {}
    // Destroying a std::thread that is still joinable ends the program, so the thread is joined
    // even when a test leaves early.
    ~RunningMachine() { stop(); }
    void stop() {
        stop_.store(true);
        // Lets stop be called by the test and then again by the destructor.
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    // Must stay declared before thread_: members are initialised in this order, and the thread
    // reads the flag as soon as it starts.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Failed attempts are included, with ok false, and the order of the attempts is kept.
std::vector<gpio_sim::OpenRecord> opens_of(const std::string& chip) {
    std::vector<gpio_sim::OpenRecord> out;
    for (const auto& o : gpio_sim::opens()) {
        if (o.chip == chip) {
            out.push_back(o);
        }
    }
    return out;
}

// Counts matches that do not overlap, since each search resumes behind the last match. The text
// looked for must not be empty, or the position would never move on.
std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t pos = text.find(what); pos != std::string::npos;
         pos = text.find(what, pos + what.size())) {
        ++n;
    }
    return n;
}

// A log clock that moves on by one second at every reading: the repeat log then writes a
// summary for every tenth failure after the first, whatever the real pace.
std::atomic<long> g_log_seconds{0};
LogClock::time_point second_per_reading() {
    // The counter is not set back between uses, so only differences count: if the first failure
    // reads t, the tenth one after it reads t + 10, which gives the "10 s" in the summary.
    return LogClock::time_point(std::chrono::seconds(g_log_seconds++));
}
// Installed for one scope only, so the stepping clock is withdrawn even when an ASSERT ends the
// test early.
struct SecondPerReadingClock {
    SecondPerReadingClock() { set_log_clock(second_per_reading); }
    ~SecondPerReadingClock() { set_log_clock(nullptr); }
};

TEST_F(GpioTest, Chip3MissingRetriedEvery500msWithoutLeakingHandles) {
    constexpr std::size_t kRetries = 20;
    SecondPerReadingClock clock;
    gpio_sim::fail_open(kChip3, ENOENT);
    testing::internal::CaptureStderr();
    {
        RunningMachine machine;
        // Twenty attempts 500 ms apart take about ten seconds; the limit only keeps a stalled
        // machine from blocking the test run.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (opens_of(kChip3).size() < kRetries && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
        }
        // Joined before anything is read, so the records no longer grow while they are checked. A
        // further attempt may slip in after the count is reached, hence the "at least" below.
        machine.stop();
    }
    const std::string err = testing::internal::GetCapturedStderr();

    const auto chip3 = opens_of(kChip3);
    ASSERT_GE(chip3.size(), kRetries);
    // Logged once in full, then one summary for every ten failures after the first.
    const std::string line = "DO_ERROR: Failed to open gpiochip3: No such file or directory";
    EXPECT_EQ(count_of(err, line + "\n"), 1U) << err;
    // With 20 attempts there are 19 failures after the first, so (20 - 1) / 10 gives one summary;
    // the second comes at 21 attempts.
    EXPECT_EQ(count_of(err, line + " (repeated 10 times in 10 s, "), (chip3.size() - 1) / 10)
        << err;
    // One line in full plus the summaries accounts for everything on stderr, so any other message
    // fails here.
    EXPECT_EQ(count_of(err, "\n"), 1 + (chip3.size() - 1) / 10) << err;
    std::vector<long> gaps_ms;
    for (std::size_t i = 1; i < chip3.size(); ++i) {
        EXPECT_FALSE(chip3[i].ok);
        gaps_ms.push_back(static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(chip3[i].when - chip3[i - 1].when)
                .count()));
    }
    for (long gap : gaps_ms) {
        // The small allowance under 500 ms covers gaps that are cut down to whole milliseconds.
        EXPECT_GE(gap, 495) << "retried too early";
    }
    std::sort(gaps_ms.begin(), gaps_ms.end());
    // The median is used so that a few slow steps on a busy machine do not fail the test. There
    // are at least 19 gaps here, so the index is valid.
    EXPECT_LT(gaps_ms[gaps_ms.size() / 2], 700) << "median retry gap";

    // Chip 4 was opened and closed again on every attempt; chip 0 was never reached.
    const auto chip4 = opens_of(kChip4);
    const auto closes = gpio_sim::closes();
    EXPECT_EQ(chip4.size(), chip3.size());
    // One close of chip 4 for each attempt and nothing else, because a failed open of chip 3
    // leaves nothing to close.
    EXPECT_EQ(closes, std::vector<std::string>(chip4.size(), kChip4));
    EXPECT_TRUE(opens_of(kChip0).empty());
    EXPECT_TRUE(gpio_sim::requests().empty());
    const gpio_sim::Counts c = gpio_sim::counts();
    EXPECT_EQ(c.open_chips, 0);
    EXPECT_EQ(c.live_requests, 0);
    EXPECT_EQ(c.invalid_calls, 0);
    EXPECT_EQ(g_gpio_state.load(), kGpioStateInit);

    // Once the chip is back, the next attempt succeeds and the failure's end is logged.
    gpio_sim::clear_failures();
    testing::internal::CaptureStdout();
    run_until_wait();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(relay_levels(), levels_for(Relays{}));
    // The list was copied before the successful attempt, so its size is the number of failures
    // alone.
    EXPECT_NE(out.find("DO_INFO : GPIO initialisation failure ended after " +
                       std::to_string(chip3.size()) + " times"),
              std::string::npos)
        << out;
}

TEST_F(GpioTest, RefusedRequestReleasesEarlierRequestsAndClosesAllChips) {
    struct Case {
        const char* chip;
        const char* error;
        std::size_t released;  // requests made before the refused one
    };
    // Chip 4 is requested first, so nothing has to be released when it is refused. Chip 0 comes
    // last, after two requests that succeeded.
    const Case cases[] = {
        {kChip4, "DO_ERROR: Failed to request lines on chip4: Device or resource busy\n", 0},
        {kChip0, "DO_ERROR: Failed to request lines on chip0: Device or resource busy\n", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chip);
        forget_repeats();  // each case is a failure of its own, logged in full
        // Drops the refusal and the records of the previous case, so the counts below start from
        // zero.
        gpio_sim::reset();
        gpio_sim::fail_request(c.chip, EBUSY);
        testing::internal::CaptureStderr();
        EXPECT_EQ(gpio_init(), 0);
        const std::string err = testing::internal::GetCapturedStderr();

        EXPECT_EQ(err, c.error);
        const auto requests = gpio_sim::requests();
        ASSERT_EQ(requests.size(), c.released + 1);
        for (std::size_t i = 0; i < c.released; ++i) {
            EXPECT_TRUE(requests[i].ok);
            EXPECT_TRUE(requests[i].released);
        }
        EXPECT_FALSE(requests.back().ok);
        // Sorted because the order of closing does not matter. All three chips appear even when
        // the first request is refused, as they are opened before any line is requested.
        auto closes = gpio_sim::closes();
        std::sort(closes.begin(), closes.end());
        EXPECT_EQ(closes, (std::vector<std::string>{kChip0, kChip3, kChip4}));
        const gpio_sim::Counts n = gpio_sim::counts();
        EXPECT_EQ(n.open_chips + n.live_requests + n.live_settings + n.live_line_configs +
                      n.live_request_configs + n.invalid_calls,
                  0);
    }
}

TEST_F(GpioTest, PacketsBeforeInitAreKeptAndTheNewestApplied) {
    gpio_sim::fail_open(kChip3, ENOENT);
    // Captured only to keep the expected error out of the test output; the text is not checked.
    testing::internal::CaptureStderr();
    gpio_run_state();  // fails, waits 500 ms
    testing::internal::GetCapturedStderr();

    send_packet(do_packet(R"("DO0": 1)"));
    send_packet(do_packet(R"("DO1": 1, "DO2": 1)"));
    EXPECT_EQ(g_gpio_state.load(), kGpioStateInit) << "nothing to write to yet";

    gpio_sim::clear_failures();
    // Goes through initialisation and on to the kept packet before the machine waits for the first
    // time.
    run_until_wait();

    Relays want{};
    // DO0 stays off: the second packet replaces the first one and is not merged with it.
    want[1] = want[2] = 1;
    EXPECT_EQ(current_states(), want);
    EXPECT_EQ(relay_levels(), levels_for(want));
    EXPECT_EQ(gpio_sim::writes().size(), 3u) << "applied once, whole";
}

TEST_F(GpioTest, PacketDuringApplyIsKeptAndAppliedNext) {
    start();
    bool sent = false;
    gpio_sim::set_write_hook([&sent] {
        // The hook runs on every write, so without the flag each write would send another packet
        // and the machine would never come to rest.
        if (!sent) {
            sent = true;  // arrives while the first packet is being written
            send_packet(do_packet(R"("DO0": 0, "DO1": 1)"));
        }
    });

    deliver(do_packet(R"("DO0": 1)"));

    ASSERT_TRUE(sent);
    // The first packet switches DO0 on and the second switches it off again, so only DO1 is left
    // on.
    Relays want{};
    want[1] = 1;
    EXPECT_EQ(current_states(), want);
    EXPECT_EQ(relay_levels(), levels_for(want));
    EXPECT_EQ(gpio_sim::writes().size(), 6u) << "both packets written whole";
}

// The stand-in keeps only the newest writes: preloaded into a daemon that runs for days,
// its record must not grow with every relay packet.
TEST_F(GpioTest, StandInKeepsABoundedRecordOfWrites) {
    start();
    // Each packet makes three writes, so even with the division rounded down this exceeds the
    // limit by at least 28.
    const std::size_t packets = gpio_sim::kMaxWriteRecords / 3 + 10;
    for (std::size_t i = 0; i < packets; ++i) {
        deliver(do_packet(i % 2 == 0 ? R"("DO0": 1)" : R"("DO0": 0)"));
    }
    const auto writes = gpio_sim::writes();
    EXPECT_EQ(writes.size(), gpio_sim::kMaxWriteRecords);
    Relays want{};
    // The last index is packets - 1, and even indexes switch DO0 on.
    want[0] = (packets - 1) % 2 == 0 ? 1 : 0;
    EXPECT_EQ(relay_levels(), levels_for(want)) << "the newest packet is on the lines";
    // Searched from the back because a packet writes chip 4 first and chip 0 last, so the final
    // record is not the one that holds DO0.
    const auto newest = std::find_if(writes.rbegin(), writes.rend(),
                                     [](const auto& w) { return w.chip == kChip4; });
    ASSERT_NE(newest, writes.rend());
    const auto at = std::find(newest->offsets.begin(), newest->offsets.end(), 10u);
    ASSERT_NE(at, newest->offsets.end());
    EXPECT_EQ(newest->values[static_cast<std::size_t>(at - newest->offsets.begin())],
              levels_for(want)[0])
        << "the last record is the newest write";
}

TEST_F(GpioTest, StandInWithoutARecordStillDrivesTheLines) {
    start();
    gpio_sim::set_write_record_limit(0);
    // With no record to look at, only the line levels can show that the write took place.
    deliver(do_packet(R"("DO0": 1)"));
    EXPECT_TRUE(gpio_sim::writes().empty());
    Relays want{};
    want[0] = 1;
    EXPECT_EQ(relay_levels(), levels_for(want));
}

}  // namespace
