// The update service's log lines: "[FOTA] ..." on stdout, "[FOTA] error: ..." on stderr,
// each flushed at once.
#pragma once

#include <cstdio>
#include <string>

namespace fota {

inline void log_line(const std::string& line) {
    std::printf("[FOTA] %s\n", line.c_str());
    std::fflush(stdout);
}

inline void log_error(const std::string& line) {
    std::fprintf(stderr, "[FOTA] error: %s\n", line.c_str());
    std::fflush(stderr);
}

}  // namespace fota
