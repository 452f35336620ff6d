#include "app/relays/th_gpio.h"

#include <gpiod.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "app/base/globals.h"
#include "app/base/log_limit.h"
#include "app/commands/command.h"
#include "app/commands/intake.h"

namespace {

constexpr auto kGpioWait = std::chrono::milliseconds(500);

// Relay map, one pair of tables per chip in the order the lines are requested and
// written: the line offsets and the relay that each line switches.
constexpr std::array<unsigned int, 5> gpiochip4_lines = {10, 11, 0, 14, 13};
constexpr std::array<int, 5> chip4_state_idx = {0, 1, 3, 6, 8};
constexpr std::array<unsigned int, 4> gpiochip3_lines = {31, 27, 26, 25};
constexpr std::array<int, 4> chip3_state_idx = {2, 4, 5, 7};
constexpr std::array<unsigned int, 3> gpiochip0_lines = {20, 21, 13};
constexpr std::array<int, 3> chip0_state_idx = {9, 10, 11};
constexpr std::size_t kMaxChipLines = 5;

gpiod_chip* chip4 = nullptr;
gpiod_chip* chip3 = nullptr;
gpiod_chip* chip0 = nullptr;
gpiod_line_request* req_chip4 = nullptr;
gpiod_line_request* req_chip3 = nullptr;
gpiod_line_request* req_chip0 = nullptr;

struct RelayChip {
    const char* path;
    const unsigned int* lines;
    const int* state_idx;
    std::size_t count;
    const char* consumer;
    const char* open_error;
    const char* request_error;
    const char* write_error;
    gpiod_chip** chip;
    gpiod_line_request** req;
};

// Chips in the order they are opened, requested and written.
const std::array<RelayChip, 3> kRelayChips = {{
    {"/dev/gpiochip4", gpiochip4_lines.data(), chip4_state_idx.data(), gpiochip4_lines.size(),
     "do_ctrl_chip4", "DO_ERROR: Failed to open gpiochip4",
     "DO_ERROR: Failed to request lines on chip4", "DO_ERROR: Failed to set lines on chip4", &chip4,
     &req_chip4},
    {"/dev/gpiochip3", gpiochip3_lines.data(), chip3_state_idx.data(), gpiochip3_lines.size(),
     "do_ctrl_chip3", "DO_ERROR: Failed to open gpiochip3",
     "DO_ERROR: Failed to request lines on chip3", "DO_ERROR: Failed to set lines on chip3", &chip3,
     &req_chip3},
    {"/dev/gpiochip0", gpiochip0_lines.data(), chip0_state_idx.data(), gpiochip0_lines.size(),
     "do_ctrl_chip0", "DO_ERROR: Failed to open gpiochip0",
     "DO_ERROR: Failed to request lines on chip0", "DO_ERROR: Failed to set lines on chip0", &chip0,
     &req_chip0},
}};

// The state that follows a finished step: the pending packet if there is one. A packet
// that could not be taken at once (lines not yet requested, or the previous packet still
// being parsed or written) waits in the slot until then; a newer one replaces it whole.
void finish_step() {
    std::lock_guard<std::mutex> lock(g_gpio_mutex);
    change_gpio_state(g_gpio_pkt_pending ? kGpioStatePacket : kGpioStateWait);
}

// Initialisation retried every 500 ms while a chip or its lines are missing: the failure is
// logged once, then summarised, and its end logged once the lines are requested.
RepeatLog g_init_fail_log{"DO_INFO : GPIO initialisation failure"};

void report_init_failure(const char* what) {
    const char* reason = std::strerror(errno);
    log_repeat(g_init_fail_log, stderr, "%s: %s\n", what, reason);
}

void log_line(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
}

}  // namespace

void gpio_release_all() {
    for (const RelayChip& c : kRelayChips) {
        if (*c.req != nullptr) {
            gpiod_line_request_release(*c.req);
            *c.req = nullptr;
        }
    }
    for (const RelayChip& c : kRelayChips) {
        if (*c.chip != nullptr) {
            gpiod_chip_close(*c.chip);
            *c.chip = nullptr;
        }
    }
}

gpiod_line_request* init_chip(gpiod_chip* chip, const unsigned int* lines, std::size_t count,
                              const int* state_idx, const char* consumer) {
    if (count == 0 || count > kMaxChipLines) {
        errno = EINVAL;
        return nullptr;
    }
    std::array<gpiod_line_value, kMaxChipLines> values{};
    for (std::size_t i = 0; i < count; ++i) {
        g_arr_do_states[state_idx[i]] = 0;
        values[i] = GPIOD_LINE_VALUE_ACTIVE;  // high: the level of a relay that is off
    }

    gpiod_line_request* request = nullptr;
    int err = 0;
    gpiod_line_settings* settings = gpiod_line_settings_new();
    gpiod_line_config* line_cfg = gpiod_line_config_new();
    gpiod_request_config* req_cfg = gpiod_request_config_new();
    bool ok = settings != nullptr && line_cfg != nullptr && req_cfg != nullptr &&
              gpiod_line_settings_set_direction(settings, GPIOD_LINE_DIRECTION_OUTPUT) == 0;
    for (std::size_t i = 0; ok && i < count; ++i) {
        ok = gpiod_line_config_add_line_settings(line_cfg, &lines[i], 1, settings) == 0;
    }
    ok = ok && gpiod_line_config_set_output_values(line_cfg, values.data(), count) == 0;
    if (ok) {
        gpiod_request_config_set_consumer(req_cfg, consumer);
        request = gpiod_chip_request_lines(chip, req_cfg, line_cfg);
    }
    if (request == nullptr) {
        err = errno != 0 ? errno : ENOMEM;
    }
    gpiod_request_config_free(req_cfg);
    gpiod_line_config_free(line_cfg);
    gpiod_line_settings_free(settings);
    if (request == nullptr) {
        errno = err;  // for the caller's report
    }
    return request;
}

int gpio_init() {
    for (const RelayChip& c : kRelayChips) {
        errno = 0;
        *c.chip = gpiod_chip_open(c.path);
        if (*c.chip == nullptr) {
            report_init_failure(c.open_error);
            gpio_release_all();
            return 0;
        }
    }
    for (const RelayChip& c : kRelayChips) {
        errno = 0;
        *c.req = init_chip(*c.chip, c.lines, c.count, c.state_idx, c.consumer);
        if (*c.req == nullptr) {
            report_init_failure(c.request_error);
            gpio_release_all();
            return 0;
        }
    }
    log_repeat_end(g_init_fail_log);
    log_line("DO_INFO: GPIO initialized, all 12 relays set HIGH.");
    return 1;
}

int parse_do_packet(const RelayPacket& packet) {
    if (packet.fault != RelayFault::kNone) {
        log_line(relay_fault_line(packet.fault));
        return 0;
    }
    for (std::size_t n = 0; n < kRelayCount; ++n) {
        if (packet.levels[n] != kRelayKeep) {
            g_arr_do_states[n] = packet.levels[n];
        }
    }
    return 1;
}

int control_do_over_gpio() {
    for (const RelayChip& c : kRelayChips) {
        if (*c.req == nullptr) {
            return 0;
        }
    }
    for (const RelayChip& c : kRelayChips) {
        std::array<gpiod_line_value, kMaxChipLines> values{};
        for (std::size_t i = 0; i < c.count; ++i) {
            // A relay is switched on by a low line.
            values[i] = g_arr_do_states[c.state_idx[i]] == 0 ? GPIOD_LINE_VALUE_ACTIVE
                                                             : GPIOD_LINE_VALUE_INACTIVE;
        }
        if (gpiod_line_request_set_values(*c.req, values.data()) != 0) {
            std::perror(c.write_error);
        }
    }
    return 1;
}

void gpio_run_state() {
    switch (g_gpio_state.load()) {
        case kGpioStateInit:
            if (gpio_init() == 1) {
                finish_step();
            } else {
                std::this_thread::sleep_for(kGpioWait);
            }
            break;
        case kGpioStatePacket: {
            {
                std::lock_guard<std::mutex> lock(g_gpio_mutex);
                g_gpio_pkt_pending = false;
            }
            if (parse_do_packet(gpio_cntrl_pkt.value()) == 1) {
                std::lock_guard<std::mutex> lock(g_gpio_mutex);
                change_gpio_state(kGpioStateApply);
            } else {
                log_line("DO_ERROR: Failed to parse packet");
                finish_step();
            }
            break;
        }
        case kGpioStateApply:
            control_do_over_gpio();
            finish_step();
            break;
        case kGpioStateWait: {
            std::unique_lock<std::mutex> lock(g_gpio_mutex);
            g_gpio_wake.wait_for(lock, kGpioWait,
                                 [] { return g_gpio_state.load() != kGpioStateWait; });
            break;
        }
        default:
            std::this_thread::sleep_for(kGpioWait);
            break;
    }
}

void* gpio_state_machine(void* /*arg*/) {
    {
        std::lock_guard<std::mutex> lock(g_gpio_mutex);
        change_gpio_state(kGpioStateInit);
    }
    for (;;) {
        gpio_run_state();
    }
}
