// Preload form of the simulated chips: loaded with LD_PRELOAD ahead of libgpiod, its
// gpiod_* functions take the place of the library's in an unchanged program.
//
// Environment:
//   GPIO_SIM_STATE=<file>         levels of all requested lines, rewritten (temp file +
//                                 rename) after every request, write and release
//   GPIO_SIM_FAIL_OPEN=<chips>    comma-separated chips whose open fails (ENOENT)
//   GPIO_SIM_FAIL_REQUEST=<chips> comma-separated chips whose line requests fail (EBUSY)
// A chip is named by its path ("/dev/gpiochip3") or its name ("gpiochip3").

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/gpio/gpio_sim.h"

namespace {

void log_errno(const char* what, const std::string& path) {
    std::fprintf(stderr, "GPIO_SIM: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
}

// Writes text to a temporary file beside the state file and renames it over the
// state file, so a reader sees either the old or the new levels, never a mixture.
void write_state_file(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp." + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        log_errno("open", tmp);
        return;
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            log_errno("write", tmp);
            close(fd);
            unlink(tmp.c_str());
            return;
        }
        done += static_cast<size_t>(n);
    }
    if (close(fd) != 0) {
        log_errno("close", tmp);
        unlink(tmp.c_str());
        return;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        log_errno("rename", tmp);
        unlink(tmp.c_str());
    }
}

void write_state(const std::string& path, const std::string& text) {
    const int saved_errno = errno;  // the caller's view of errno must not change
    write_state_file(path, text);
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
