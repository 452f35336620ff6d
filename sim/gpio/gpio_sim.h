#pragma once

// Simulated GPIO chips behind the libgpiod 2 functions that the relay thread uses.
// The chips "/dev/gpiochip0", "/dev/gpiochip3" and "/dev/gpiochip4" have
// kLinesPerChip lines each. Every open, close, request and value write is recorded;
// a chip can be told to fail its open or its line requests.

#include <cerrno>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "sim/gpio/gpio_sim_records.h"

namespace gpio_sim {

// Forgets all records, failures and hooks and frees every line. Handles still
// held by the caller become unknown (their later use counts as invalid).
void reset();

// Makes gpiod_chip_open of the chip fail with err until cleared.
void fail_open(const std::string& chip, int err = ENOENT);
// Makes every gpiod_chip_request_lines on the chip fail with err until cleared.
void fail_request(const std::string& chip, int err = EBUSY);
void clear_failures();

std::vector<OpenRecord> opens();
std::vector<std::string> closes();  // path of each chip closed, in order
std::vector<RequestRecord> requests();
// The most recent writes, oldest first: at most kMaxWriteRecords by default, so that the
// record cannot grow without end. set_write_record_limit(0) keeps none: the preload, whose
// record nobody can read, keeps none inside a daemon that runs for days.
std::vector<WriteRecord> writes();
void set_write_record_limit(std::size_t limit);
Counts counts();

// Level of a line: 1 high, 0 low, -1 when the line is not requested.
int level(const std::string& chip, unsigned int offset);
// Consumer name of a requested line, empty when the line is free.
std::string consumer(const std::string& chip, unsigned int offset);

// Called after every successful value write, outside the simulator's lock, so the
// hook may act like another thread arriving at that moment.
void set_write_hook(std::function<void()> hook);

// Levels of every requested line as a JSON object:
// {"/dev/gpiochip0": {"13": 1, ...}, "/dev/gpiochip3": {...}, "/dev/gpiochip4": {...}}
std::string state_json();

// Called with state_json() after every change of a line (request, write, release),
// under the simulator's lock, so calls never overlap and come in order.
void set_change_hook(std::function<void(const std::string&)> hook);

}  // namespace gpio_sim
