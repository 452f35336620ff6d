// Style sheet texts put together from shared parts while compiling: a look that
// several sheets share (a gradient, a bevelled border, a whole button) is written
// once and filled with each sheet's colours. The result is one NUL-terminated text
// with static storage, as a string literal would be.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace style_text {

// A run of parts, in order.
template <std::size_t K>
using Parts = std::array<std::string_view, K>;

inline constexpr Parts<1> as_parts(std::string_view text) {
    return {text};
}
template <std::size_t K>
constexpr const Parts<K>& as_parts(const Parts<K>& parts) {
    return parts;
}

template <std::size_t... K>
constexpr Parts<(K + ... + 0)> join_parts(const Parts<K>&... runs) {
    Parts<(K + ... + 0)> out{};
    std::size_t at = 0;
    (
        [&] {
            for (std::string_view part : runs) {
                out[at++] = part;
            }
        }(),
        ...);
    return out;
}

// Texts and runs of parts, one after the other.
template <typename... P>
constexpr auto parts(const P&... pieces) {
    return join_parts(as_parts(pieces)...);
}

template <std::size_t N>
struct Text {
    char chars[N]{};
    constexpr const char* c_str() const { return chars; }
};

template <std::size_t K>
constexpr std::size_t length_of(const Parts<K>& all) {
    std::size_t n = 0;
    for (std::string_view part : all) {
        n += part.size();
    }
    return n;
}

// The parts as one text, with the closing NUL.
template <const auto& all>
constexpr Text<length_of(all) + 1> compose() {
    Text<length_of(all) + 1> out{};
    std::size_t at = 0;
    for (std::string_view part : all) {
        for (char c : part) {
            out.chars[at++] = c;
        }
    }
    return out;
}

}  // namespace style_text
