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

// After the options were read (options_ok: all known and complete): on a usage error prints
// "usage: <program> <arguments>" and returns false; otherwise makes stdout line-buffered, so
// that lines reach a test reading the output as soon as they are written.
inline bool start_program(const char* program, const char* arguments, bool options_ok) {
    if (!options_ok) {
        std::fprintf(stderr, "usage: %s %s\n", program, arguments);
        return false;
    }
    if (setvbuf(stdout, nullptr, _IOLBF, 0) != 0) {
        std::fprintf(stderr, "%s: setvbuf failed\n", program);
    }
    return true;
}

}  // namespace sim
