// libgpiod 2 functions over simulated chips. Only what the relay thread uses is
// provided: chip open/close, line settings with a direction, line configuration with
// output values, request configuration with a consumer, line requests, writing all
// values of a request and releasing it.

#include <gpiod.h>

#include <array>
#include <cerrno>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sim/gpio/gpio_sim_state.h"

// Carries a line from configuration to release: settings are copied into a line configuration, a
// request turns that into a record, checks it and takes the lines, and writes then change their
// levels. The functions share one Sim and work under its mutex. Handles are looked up by address
// in the sets of live handles before they are read, so a stale one is counted as an invalid call.
// Failures are reported through errno with a null pointer or -1, and changes to the lines are
// passed to the change hook while the mutex is still held.
#define GPIO_SIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace gpio_sim {
namespace {

// What a line request asks for: each line with its direction and starting value.
RequestRecord request_record(const gpiod_chip* chip, const gpiod_request_config* req_cfg,
                             const gpiod_line_config* line_cfg) {
    // Without a request configuration the consumer is empty. The record starts as refused, and the
    // caller sets ok once the lines are granted.
    RequestRecord rec{chip->path, {}, {}, {}, req_cfg ? req_cfg->consumer : "", false, false};
    for (size_t i = 0; i < line_cfg->lines.size(); ++i) {
        const auto& [offset, settings] = line_cfg->lines[i];
        rec.offsets.push_back(offset);
        rec.directions.push_back(settings.direction);
        const gpiod_line_value v =
            i < line_cfg->output_values.size() ? line_cfg->output_values[i] : settings.output_value;
        rec.output_values.push_back(v == GPIOD_LINE_VALUE_ACTIVE ? 1 : 0);
    }
    return rec;
}

// Why the request is refused (a failure set for the chip, no lines, a line out of range or
// taken), or 0.
int request_error(Sim& s, const RequestRecord& rec) {
    auto& lines = s.chips[rec.chip];
    int err = 0;
    // A failure set for the chip wins over what is wrong with the request itself.
    if (auto f = s.request_failures.find(rec.chip); f != s.request_failures.end()) {
        err = f->second;
    } else if (rec.offsets.empty()) {
        err = EINVAL;
    }
    for (unsigned int offset : rec.offsets) {
        // The first error found stays, and the range test comes before the array is indexed.
        // Offsets 40 and then a taken 13 give EINVAL, because 40 is not below 32; in the opposite
        // order they give EBUSY.
        if (err == 0 && offset >= kLinesPerChip) {
            err = EINVAL;
        } else if (err == 0 && lines[offset].requested) {
            err = EBUSY;
        }
    }
    return err;
}

// Call only after request_error() returned 0: the offsets index the array unchecked. Lines that
// are not outputs read as level 0, whatever value was configured.
void take_lines(std::array<Line, kLinesPerChip>& lines, const RequestRecord& rec) {
    for (size_t i = 0; i < rec.offsets.size(); ++i) {
        auto& line = lines[rec.offsets[i]];
        line.requested = true;
        line.consumer = rec.consumer;
        line.level = rec.directions[i] == GPIOD_LINE_DIRECTION_OUTPUT ? rec.output_values[i] : 0;
    }
}

}  // namespace
}  // namespace gpio_sim

using gpio_sim::sim;

GPIO_SIM_EXPORT struct gpiod_chip* gpiod_chip_open(const char* path) {
    auto& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A null path is looked up as an empty name, so the attempt is still recorded.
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
    // The path is copied before the chip is deleted. Lines requested through the chip stay taken,
    // since a request keeps its own copy of the path.
    s.closes.push_back(chip->path);
    delete chip;
}

GPIO_SIM_EXPORT struct gpiod_line_settings* gpiod_line_settings_new(void) {
    return gpio_sim::new_handle(&gpio_sim::Sim::live_settings);
}

GPIO_SIM_EXPORT void gpiod_line_settings_free(struct gpiod_line_settings* settings) {
    gpio_sim::free_handle(&gpio_sim::Sim::live_settings, settings);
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
    // A value outside the enum matches no case; it also discards the direction set before.
    settings->direction = GPIOD_LINE_DIRECTION_AS_IS;
    errno = EINVAL;
    return -1;
}

GPIO_SIM_EXPORT struct gpiod_line_config* gpiod_line_config_new(void) {
    return gpio_sim::new_handle(&gpio_sim::Sim::live_line_configs);
}

GPIO_SIM_EXPORT void gpiod_line_config_free(struct gpiod_line_config* config) {
    gpio_sim::free_handle(&gpio_sim::Sim::live_line_configs, config);
}

GPIO_SIM_EXPORT int gpiod_line_config_add_line_settings(struct gpiod_line_config* config,
                                                        const unsigned int* offsets,
                                                        size_t num_offsets,
                                                        struct gpiod_line_settings* settings) {
    auto& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Only an unknown handle adds to the invalid calls; missing or zero offsets just fail with
    // EINVAL.
    if (!gpio_sim::known(s, s.live_line_configs, static_cast<const gpiod_line_config*>(config)) ||
        offsets == nullptr || num_offsets == 0) {
        errno = EINVAL;
        return -1;
    }
    // Null settings mean the defaults, as-is and inactive. The copy lets the caller change or free
    // the settings afterwards.
    const gpiod_line_settings copy = settings != nullptr ? *settings : gpiod_line_settings{};
    for (size_t i = 0; i < num_offsets; ++i) {
        bool replaced = false;
        // An offset added again keeps its place and takes the new settings, so output values still
        // match by position and no offset appears twice: adding 5, 13 and 5 leaves the order 5,
        // 13.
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
    // Replaces the whole earlier list; zero values empty it. The count is not compared with the
    // lines: surplus values are ignored when the request is made.
    config->output_values.assign(values, values + num_values);
    return 0;
}

GPIO_SIM_EXPORT struct gpiod_request_config* gpiod_request_config_new(void) {
    return gpio_sim::new_handle(&gpio_sim::Sim::live_request_configs);
}

GPIO_SIM_EXPORT void gpiod_request_config_free(struct gpiod_request_config* config) {
    gpio_sim::free_handle(&gpio_sim::Sim::live_request_configs, config);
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
    using namespace gpio_sim;
    auto& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The tests stop at the first unknown handle, so one call adds at most one invalid call. Such
    // a call leaves no request record, unlike a refusal further down.
    if (!known(s, s.live_chips, static_cast<const gpiod_chip*>(chip)) ||
        !known(s, s.live_line_configs, static_cast<const gpiod_line_config*>(line_cfg)) ||
        (req_cfg != nullptr &&
         !known(s, s.live_request_configs, static_cast<const gpiod_request_config*>(req_cfg)))) {
        errno = EINVAL;
        return nullptr;
    }
    RequestRecord rec = request_record(chip, req_cfg, line_cfg);
    const int err = request_error(s, rec);
    if (err != 0) {
        s.requests.push_back(std::move(rec));
        errno = err;
        return nullptr;
    }
    rec.ok = true;
    take_lines(s.chips[chip->path], rec);
    // The index is the size before the push below, so it names this request's own record. Offsets
    // and directions are copied before rec is moved from, and nothing points back to the
    // configurations.
    auto* request =
        new gpiod_line_request{chip->path, rec.offsets, rec.directions, s.requests.size()};
    s.requests.push_back(std::move(rec));
    s.live_requests.insert(request);
    s.changed();
    return request;
}

GPIO_SIM_EXPORT int gpiod_line_request_set_values(struct gpiod_line_request* request,
                                                  const enum gpiod_line_value* values) {
    // Declared outside the locked block so that the copy outlives the lock.
    std::function<void()> hook;
    {
        auto& s = sim();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!gpio_sim::known(s, s.live_requests, static_cast<const gpiod_line_request*>(request)) ||
            values == nullptr) {
            errno = EINVAL;
            return -1;
        }
        // Checks the whole request before changing a level, so a failed write changes nothing: if
        // the second line is an input, the call gives EPERM and the first line keeps its level.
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
        // At the limit the oldest record makes room for the new one. A limit of 0 skips this, as
        // there would be no first record to erase.
        if (s.write_record_limit > 0) {
            if (s.writes.size() >= s.write_record_limit) {
                s.writes.erase(s.writes.begin());
            }
            s.writes.push_back(std::move(rec));
        }
        s.changed();
        // Copied under the lock, since another thread may replace the hook, and called after
        // unlocking, so the hook can itself write or release lines without blocking on the mutex.
        // The request is not read again after the hook.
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
        // Clears the requested flag, level and consumer together, so the line can be requested
        // again.
        lines[offset] = {};
    }
    // The index stays valid because records are only appended until reset(), which also forgets
    // the live requests.
    if (request->record < s.requests.size()) {
        s.requests[request->record].released = true;
    }
    delete request;
    s.changed();
}
