// The simulated chips: the one state behind the libgpiod functions (gpiod_functions.cpp),
// and what a test asks of it.

#include "sim/gpio/gpio_sim.h"

#include <mutex>

#include "sim/gpio/gpio_sim_state.h"

namespace gpio_sim {

// Works on the one shared Sim under its mutex, so a test's calls here can run beside gpiod_* calls
// on other threads. The records are returned as copies, so a result stays as it was while later
// calls add more. Failures and hooks set here take effect in later gpiod_* calls, whose outcome
// the reading functions then show. reset() empties the sets of live handles without deleting the
// objects, and puts the write limit back to its default.
void reset() {
    Sim& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.reset_lines();
    s.open_failures.clear();
    s.request_failures.clear();
    s.live_chips.clear();
    s.live_requests.clear();
    s.live_settings.clear();
    s.live_line_configs.clear();
    s.live_request_configs.clear();
    s.invalid_calls = 0;
    s.opens.clear();
    s.closes.clear();
    s.requests.clear();
    s.writes.clear();
    s.write_record_limit = kMaxWriteRecords;
    s.write_hook = nullptr;
    s.change_hook = nullptr;
}

// Drops the oldest records first until the new limit holds: with 5 writes kept and a limit of 2,
// the first three go.
void set_write_record_limit(std::size_t limit) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    sim().write_record_limit = limit;
    while (sim().writes.size() > limit) {
        sim().writes.erase(sim().writes.begin());
    }
}

void fail_open(const std::string& chip, int err) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    sim().open_failures[chip] = err;
}

void fail_request(const std::string& chip, int err) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    sim().request_failures[chip] = err;
}

void clear_failures() {
    std::lock_guard<std::mutex> lock(sim().mutex);
    sim().open_failures.clear();
    sim().request_failures.clear();
}

std::vector<OpenRecord> opens() {
    std::lock_guard<std::mutex> lock(sim().mutex);
    return sim().opens;
}

std::vector<std::string> closes() {
    std::lock_guard<std::mutex> lock(sim().mutex);
    return sim().closes;
}

std::vector<RequestRecord> requests() {
    std::lock_guard<std::mutex> lock(sim().mutex);
    return sim().requests;
}

std::vector<WriteRecord> writes() {
    std::lock_guard<std::mutex> lock(sim().mutex);
    return sim().writes;
}

Counts counts() {
    Sim& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    return {static_cast<int>(s.live_chips.size()),
            static_cast<int>(s.live_requests.size()),
            static_cast<int>(s.live_settings.size()),
            static_cast<int>(s.live_line_configs.size()),
            static_cast<int>(s.live_request_configs.size()),
            s.invalid_calls};
}

int level(const std::string& chip, unsigned int offset) {
    Sim& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.chips.find(chip);
    // find() is used because indexing the map would add an unknown chip, which json() would then
    // list. The offset is tested before the array is indexed, so 32 and above give -1.
    if (it == s.chips.end() || offset >= kLinesPerChip || !it->second[offset].requested) {
        return -1;
    }
    return it->second[offset].level;
}

std::string consumer(const std::string& chip, unsigned int offset) {
    Sim& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.chips.find(chip);
    if (it == s.chips.end() || offset >= kLinesPerChip || !it->second[offset].requested) {
        return {};
    }
    return it->second[offset].consumer;
}

void set_write_hook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    sim().write_hook = std::move(hook);
}

std::string state_json() {
    std::lock_guard<std::mutex> lock(sim().mutex);
    return sim().json();
}

// The hook runs with the mutex held, and std::mutex is not recursive, so it must not call
// functions that lock, state_json() included; it gets that text as its argument.
void set_change_hook(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    sim().change_hook = std::move(hook);
}

}  // namespace gpio_sim
