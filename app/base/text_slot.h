#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

// A fixed-size text slot shared between threads. A store replaces the text whole
// and a load copies it whole under the same lock, so a reader never sees a mixture
// of two texts. A text that does not fit with its terminator is refused, never cut.
template <std::size_t N>
class TextSlot {
public:
    static constexpr std::size_t kCapacity = N - 1;  // characters, without terminator

    bool store(std::string_view text) {
        if (text.size() > kCapacity) {
            return false;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        text.copy(buf_.data(), text.size());
        buf_[text.size()] = '\0';
        len_ = text.size();
        return true;
    }

    std::string load() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::string(buf_.data(), len_);
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        buf_.fill('\0');
        len_ = 0;
    }

private:
    mutable std::mutex mutex_;
    std::array<char, N> buf_{};
    std::size_t len_ = 0;
};
