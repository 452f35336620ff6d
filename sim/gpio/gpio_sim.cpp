// libgpiod 2 functions over simulated chips. Only what the relay thread uses is
// provided: chip open/close, line settings with a direction, line configuration with
// output values, request configuration with a consumer, line requests, writing all
// values of a request and releasing it.

#include "sim/gpio/gpio_sim.h"

#include <array>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#define GPIO_SIM_EXPORT extern "C" __attribute__((visibility("default")))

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
namespace {

constexpr std::array<const char*, 3> kChipPaths = {"/dev/gpiochip0", "/dev/gpiochip3",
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

// Never destroyed: the relay thread may still call in while the process exits.
Sim& sim() {
    static Sim* instance = new Sim;
    return *instance;
}

// Removes p from a set of live handles; counts a call with an unknown handle.
template <typename T>
bool forget(Sim& s, std::set<const T*>& live, const T* p) {
    if (live.erase(p) == 0) {
        ++s.invalid_calls;
        return false;
    }
    return true;
}

template <typename T>
bool known(Sim& s, const std::set<const T*>& live, const T* p) {
    if (live.count(p) == 0) {
        ++s.invalid_calls;
        return false;
    }
    return true;
}

}  // namespace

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

void set_change_hook(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    sim().change_hook = std::move(hook);
}

}  // namespace gpio_sim

using gpio_sim::sim;

GPIO_SIM_EXPORT struct gpiod_chip* gpiod_chip_open(const char* path) {
    auto& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    const std::string name = path != nullptr ? path : "";
    const auto now = std::chrono::steady_clock::now();
    int err = 0;
    if (auto f = s.open_failures.find(name); f != s.open_failures.end()) {
        err = f->second;
    } else if (s.chips.count(name) == 0) {
        err = ENOENT;
    }
    if (err != 0) {
        s.opens.push_back({name, false, now});
        errno = err;
        return nullptr;
    }
    auto* chip = new gpiod_chip{name};
    s.live_chips.insert(chip);
    s.opens.push_back({name, true, now});
    return chip;
}

GPIO_SIM_EXPORT void gpiod_chip_close(struct gpiod_chip* chip) {
    if (chip == nullptr) {
        return;
    }
    auto& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!gpio_sim::forget(s, s.live_chips, static_cast<const gpiod_chip*>(chip))) {
        return;  // unknown or already closed: never touch it
    }
    s.closes.push_back(chip->path);
    delete chip;
}

GPIO_SIM_EXPORT struct gpiod_line_settings* gpiod_line_settings_new(void) {
    auto& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto* settings = new gpiod_line_settings;
    s.live_settings.insert(settings);
    return settings;
}

GPIO_SIM_EXPORT void gpiod_line_settings_free(struct gpiod_line_settings* settings) {
    if (settings == nullptr) {
        return;
    }
    auto& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (gpio_sim::forget(s, s.live_settings, static_cast<const gpiod_line_settings*>(settings))) {
        delete settings;
    }
}

GPIO_SIM_EXPORT int gpiod_line_settings_set_direction(struct gpiod_line_settings* settings,
                                                      enum gpiod_line_direction direction) {
    auto& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!gpio_sim::known(s, s.live_settings, static_cast<const gpiod_line_settings*>(settings))) {
        errno = EINVAL;
        return -1;
    }
    switch (direction) {
        case GPIOD_LINE_DIRECTION_AS_IS:
        case GPIOD_LINE_DIRECTION_INPUT:
        case GPIOD_LINE_DIRECTION_OUTPUT:
            settings->direction = direction;
            return 0;
    }
    settings->direction = GPIOD_LINE_DIRECTION_AS_IS;
    errno = EINVAL;
    return -1;
}

GPIO_SIM_EXPORT struct gpiod_line_config* gpiod_line_config_new(void) {
    auto& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto* config = new gpiod_line_config;
    s.live_line_configs.insert(config);
    return config;
}

GPIO_SIM_EXPORT void gpiod_line_config_free(struct gpiod_line_config* config) {
    if (config == nullptr) {
        return;
    }
    auto& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (gpio_sim::forget(s, s.live_line_configs, static_cast<const gpiod_line_config*>(config))) {
        delete config;
    }
}

GPIO_SIM_EXPORT int gpiod_line_config_add_line_settings(struct gpiod_line_config* config,
                                                        const unsigned int* offsets,
                                                        size_t num_offsets,
                                                        struct gpiod_line_settings* settings) {
    auto& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!gpio_sim::known(s, s.live_line_configs, static_cast<const gpiod_line_config*>(config)) ||
        offsets == nullptr || num_offsets == 0) {
        errno = EINVAL;
        return -1;
    }
    const gpiod_line_settings copy = settings != nullptr ? *settings : gpiod_line_settings{};
    for (size_t i = 0; i < num_offsets; ++i) {
        bool replaced = false;
        for (auto& [offset, line] : config->lines) {
            if (offset == offsets[i]) {
                line = copy;
                replaced = true;
            }
        }
        if (!replaced) {
            config->lines.emplace_back(offsets[i], copy);
        }
    }
    return 0;
}

GPIO_SIM_EXPORT int gpiod_line_config_set_output_values(struct gpiod_line_config* config,
                                                        const enum gpiod_line_value* values,
                                                        size_t num_values) {
    auto& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!gpio_sim::known(s, s.live_line_configs, static_cast<const gpiod_line_config*>(config)) ||
        (values == nullptr && num_values > 0)) {
        errno = EINVAL;
        return -1;
    }
    config->output_values.assign(values, values + num_values);
    return 0;
}

GPIO_SIM_EXPORT struct gpiod_request_config* gpiod_request_config_new(void) {
    auto& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto* config = new gpiod_request_config;
    s.live_request_configs.insert(config);
    return config;
}

GPIO_SIM_EXPORT void gpiod_request_config_free(struct gpiod_request_config* config) {
    if (config == nullptr) {
        return;
    }
    auto& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (gpio_sim::forget(s, s.live_request_configs,
                         static_cast<const gpiod_request_config*>(config))) {
        delete config;
    }
}

GPIO_SIM_EXPORT void gpiod_request_config_set_consumer(struct gpiod_request_config* config,
                                                       const char* consumer) {
    auto& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (gpio_sim::known(s, s.live_request_configs,
                        static_cast<const gpiod_request_config*>(config))) {
        config->consumer = consumer != nullptr ? consumer : "";
    }
}

GPIO_SIM_EXPORT struct gpiod_line_request* gpiod_chip_request_lines(
    struct gpiod_chip* chip, struct gpiod_request_config* req_cfg,
    struct gpiod_line_config* line_cfg) {
    auto& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!gpio_sim::known(s, s.live_chips, static_cast<const gpiod_chip*>(chip)) ||
        !gpio_sim::known(s, s.live_line_configs, static_cast<const gpiod_line_config*>(line_cfg)) ||
        (req_cfg != nullptr &&
         !gpio_sim::known(s, s.live_request_configs,
                          static_cast<const gpiod_request_config*>(req_cfg)))) {
        errno = EINVAL;
        return nullptr;
    }
    gpio_sim::RequestRecord rec{chip->path, {},   {}, {}, req_cfg ? req_cfg->consumer : "",
                                false,      false};
    for (size_t i = 0; i < line_cfg->lines.size(); ++i) {
        const auto& [offset, settings] = line_cfg->lines[i];
        rec.offsets.push_back(offset);
        rec.directions.push_back(settings.direction);
        const gpiod_line_value v =
            i < line_cfg->output_values.size() ? line_cfg->output_values[i] : settings.output_value;
        rec.output_values.push_back(v == GPIOD_LINE_VALUE_ACTIVE ? 1 : 0);
    }
    auto& lines = s.chips[chip->path];
    int err = 0;
    if (auto f = s.request_failures.find(chip->path); f != s.request_failures.end()) {
        err = f->second;
    } else if (rec.offsets.empty()) {
        err = EINVAL;
    }
    for (unsigned int offset : rec.offsets) {
        if (err == 0 && offset >= gpio_sim::kLinesPerChip) {
            err = EINVAL;
        } else if (err == 0 && lines[offset].requested) {
            err = EBUSY;
        }
    }
    if (err != 0) {
        s.requests.push_back(std::move(rec));
        errno = err;
        return nullptr;
    }
    rec.ok = true;
    for (size_t i = 0; i < rec.offsets.size(); ++i) {
        auto& line = lines[rec.offsets[i]];
        line.requested = true;
        line.consumer = rec.consumer;
        line.level = rec.directions[i] == GPIOD_LINE_DIRECTION_OUTPUT ? rec.output_values[i] : 0;
    }
    auto* request =
        new gpiod_line_request{chip->path, rec.offsets, rec.directions, s.requests.size()};
    s.requests.push_back(std::move(rec));
    s.live_requests.insert(request);
    s.changed();
    return request;
}

GPIO_SIM_EXPORT int gpiod_line_request_set_values(struct gpiod_line_request* request,
                                                  const enum gpiod_line_value* values) {
    std::function<void()> hook;
    {
        auto& s = sim();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!gpio_sim::known(s, s.live_requests, static_cast<const gpiod_line_request*>(request)) ||
            values == nullptr) {
            errno = EINVAL;
            return -1;
        }
        for (size_t i = 0; i < request->offsets.size(); ++i) {
            if (values[i] != GPIOD_LINE_VALUE_ACTIVE && values[i] != GPIOD_LINE_VALUE_INACTIVE) {
                errno = EINVAL;
                return -1;
            }
            if (request->directions[i] != GPIOD_LINE_DIRECTION_OUTPUT) {
                errno = EPERM;
                return -1;
            }
        }
        gpio_sim::WriteRecord rec{request->chip, request->offsets, {}};
        auto& lines = s.chips[request->chip];
        for (size_t i = 0; i < request->offsets.size(); ++i) {
            const int v = values[i] == GPIOD_LINE_VALUE_ACTIVE ? 1 : 0;
            rec.values.push_back(v);
            lines[request->offsets[i]].level = v;
        }
        if (s.write_record_limit > 0) {
            if (s.writes.size() >= s.write_record_limit) {
                s.writes.erase(s.writes.begin());
            }
            s.writes.push_back(std::move(rec));
        }
        s.changed();
        hook = s.write_hook;
    }
    if (hook) {
        hook();
    }
    return 0;
}

GPIO_SIM_EXPORT void gpiod_line_request_release(struct gpiod_line_request* request) {
    if (request == nullptr) {
        return;
    }
    auto& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!gpio_sim::forget(s, s.live_requests, static_cast<const gpiod_line_request*>(request))) {
        return;
    }
    auto& lines = s.chips[request->chip];
    for (unsigned int offset : request->offsets) {
        lines[offset] = {};
    }
    if (request->record < s.requests.size()) {
        s.requests[request->record].released = true;
    }
    delete request;
    s.changed();
}
