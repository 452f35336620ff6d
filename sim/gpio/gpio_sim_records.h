#pragma once

// What the simulated chips record: the opens, line requests and value writes made on them,
// and the handles still live.

#include <gpiod.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace gpio_sim {

inline constexpr unsigned int kLinesPerChip = 32;

struct OpenRecord {
    std::string chip;  // path as given to gpiod_chip_open
    bool ok;
    std::chrono::steady_clock::time_point when;
};

struct RequestRecord {
    std::string chip;
    std::vector<unsigned int> offsets;  // in request order
    std::vector<gpiod_line_direction> directions;
    std::vector<int> output_values;  // starting values, in request order
    std::string consumer;
    bool ok;        // false when the request was refused
    bool released;  // released since
};

struct WriteRecord {
    std::string chip;
    std::vector<unsigned int> offsets;  // lines written, in request order
    std::vector<int> values;
};

// Objects handed out and not yet freed, and calls made with a handle that was
// never handed out or was already freed.
struct Counts {
    int open_chips;
    int live_requests;
    int live_settings;
    int live_line_configs;
    int live_request_configs;
    int invalid_calls;
};

// At most this many of the most recent writes are kept by default.
inline constexpr std::size_t kMaxWriteRecords = 10000;

}  // namespace gpio_sim
