// Preload form of the simulated chips: loaded with LD_PRELOAD ahead of libgpiod, its
// gpiod_* functions take the place of the library's in an unchanged program.
//
// Environment:
//   GPIO_SIM_STATE=<file>         levels of all requested lines, replaced atomically
//                                 after every request, write and release
//   GPIO_SIM_FAIL_OPEN=<chips>    comma-separated chips whose open fails (ENOENT)
//   GPIO_SIM_FAIL_REQUEST=<chips> comma-separated chips whose line requests fail (EBUSY)
// A chip is named by its path ("/dev/gpiochip3") or its name ("gpiochip3").

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/files.h"
#include "sim/gpio/gpio_sim.h"

namespace {

// Replaces the state file atomically (temporary file, fsync, rename), so a reader sees
// either the old or the new levels, never a mixture. The caller's view of errno must not
// change: this runs inside the program's gpiod_* calls.
void write_state(const std::string& path, const std::string& text) {
    const int saved_errno = errno;
    std::string error;
    if (!replace_file_atomically(path, text, error)) {
        std::fprintf(stderr, "GPIO_SIM: %s\n", error.c_str());
    }
    errno = saved_errno;
}

std::string chip_path(std::string name) {
    while (!name.empty() && name.front() == ' ') {
        name.erase(0, 1);
    }
    while (!name.empty() && name.back() == ' ') {
        name.pop_back();
    }
    if (!name.empty() && name.front() != '/') {
        name = "/dev/" + name;
    }
    return name;
}

template <typename Fail>
void for_each_chip(const char* list, Fail fail) {
    if (list == nullptr) {
        return;
    }
    std::string rest = list;
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string item = chip_path(rest.substr(0, comma));
        if (!item.empty()) {
            fail(item);
        }
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    }
}

__attribute__((constructor)) void gpio_preload_init() {
    // Nobody can read the record of writes inside the program: keep none.
    gpio_sim::set_write_record_limit(0);
    for_each_chip(std::getenv("GPIO_SIM_FAIL_OPEN"),
                  [](const std::string& chip) { gpio_sim::fail_open(chip, ENOENT); });
    for_each_chip(std::getenv("GPIO_SIM_FAIL_REQUEST"),
                  [](const std::string& chip) { gpio_sim::fail_request(chip, EBUSY); });
    const char* state = std::getenv("GPIO_SIM_STATE");
    if (state != nullptr && state[0] != '\0') {
        const std::string path = state;
        // Written on changes only: the program's child processes (a shell, sudo) load
        // this library too and must not overwrite the file.
        gpio_sim::set_change_hook([path](const std::string& text) { write_state(path, text); });
    }
}

}  // namespace
