// The simulated chips' state, shared by the inspection functions (gpio_sim.h) and the
// libgpiod functions over it: the lines of each chip, the handles handed out, and the records.
#pragma once

#include <gpiod.h>

#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim/gpio/gpio_sim_records.h"

// The objects behind libgpiod's opaque handles.
struct gpiod_chip {
    std::string path;
};

struct gpiod_line_settings {
    gpiod_line_direction direction = GPIOD_LINE_DIRECTION_AS_IS;
    gpiod_line_value output_value = GPIOD_LINE_VALUE_INACTIVE;
};

struct gpiod_line_config {
    std::vector<std::pair<unsigned int, gpiod_line_settings>> lines;  // in order added
    std::vector<gpiod_line_value> output_values;
};

struct gpiod_request_config {
    std::string consumer;
};

struct gpiod_line_request {
    std::string chip;
    std::vector<unsigned int> offsets;
    std::vector<gpiod_line_direction> directions;
    std::size_t record;  // index into the request records
};

namespace gpio_sim {

inline constexpr std::array<const char*, 3> kChipPaths = {"/dev/gpiochip0", "/dev/gpiochip3",
                                                          "/dev/gpiochip4"};

struct Line {
    bool requested = false;
    int level = 0;
    std::string consumer;
};

struct Sim {
    std::mutex mutex;
    std::map<std::string, std::array<Line, kLinesPerChip>> chips;
    std::map<std::string, int> open_failures;
    std::map<std::string, int> request_failures;
    std::set<const gpiod_chip*> live_chips;
    std::set<const gpiod_line_request*> live_requests;
    std::set<const gpiod_line_settings*> live_settings;
    std::set<const gpiod_line_config*> live_line_configs;
    std::set<const gpiod_request_config*> live_request_configs;
    int invalid_calls = 0;
    std::vector<OpenRecord> opens;
    std::vector<std::string> closes;
    std::vector<RequestRecord> requests;
    std::vector<WriteRecord> writes;
    std::size_t write_record_limit = kMaxWriteRecords;
    std::function<void()> write_hook;
    std::function<void(const std::string&)> change_hook;

    Sim() { reset_lines(); }

    void reset_lines() {
        chips.clear();
        for (const char* path : kChipPaths) {
            chips[path] = {};
        }
    }

    std::string json() const {
        std::string out = "{";
        bool first_chip = true;
        for (const auto& [path, lines] : chips) {
            out += first_chip ? "\"" : ", \"";
            first_chip = false;
            out += path + "\": {";
            bool first_line = true;
            for (unsigned int off = 0; off < kLinesPerChip; ++off) {
                if (!lines[off].requested) {
                    continue;
                }
                out += first_line ? "\"" : ", \"";
                first_line = false;
                out += std::to_string(off) + "\": " + std::to_string(lines[off].level);
            }
            out += "}";
        }
        out += "}\n";
        return out;
    }

    void changed() {
        if (change_hook) {
            change_hook(json());
        }
    }
};

// The one simulator of the process. Never destroyed: the relay thread may still call in
// while the process exits.
inline Sim& sim() {
    static Sim* instance = new Sim;
    return *instance;
}

// Removes p from a set of live handles; counts a call with an unknown handle.
template <typename T>
inline bool forget(Sim& s, std::set<const T*>& live, const T* p) {
    if (live.erase(p) == 0) {
        ++s.invalid_calls;
        return false;
    }
    return true;
}

template <typename T>
inline bool known(Sim& s, const std::set<const T*>& live, const T* p) {
    if (live.count(p) == 0) {
        ++s.invalid_calls;
        return false;
    }
    return true;
}

// A new handle of kind T, live until freed.
template <typename T>
T* new_handle(std::set<const T*> Sim::*live) {
    auto& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto* p = new T;
    (s.*live).insert(p);
    return p;
}

// Frees a handle of kind T; an unknown one is counted and never touched.
template <typename T>
void free_handle(std::set<const T*> Sim::*live, T* p) {
    if (p == nullptr) {
        return;
    }
    auto& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (forget(s, s.*live, static_cast<const T*>(p))) {
        delete p;
    }
}

}  // namespace gpio_sim
