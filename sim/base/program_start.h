#pragma once

// The start both simulator programs share: options given as "--name value" pairs, and a
// line-buffered stdout.

#include <cstdio>
#include <functional>
#include <string>

namespace sim {

// Hands each "--name value" pair to take, which returns false for a name it does not know.
// False on such a name or a name without a value.
inline bool parse_option_pairs(
    int argc, char** argv,
    const std::function<bool(const std::string& name, const std::string& value)>& take) {
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc || !take(argv[i], argv[i + 1])) {
            return false;
        }
    }
    return true;
}

// Lines reach a test reading the output as soon as they are written.
inline void line_buffered_stdout(const char* program) {
    if (setvbuf(stdout, nullptr, _IOLBF, 0) != 0) {
        std::fprintf(stderr, "%s: setvbuf failed\n", program);
    }
}

}  // namespace sim
