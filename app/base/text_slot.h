#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

// A fixed-size slot shared between threads for one received message: its text and the
// value decoded from it, stored together. A store replaces both whole and a load copies
// one of them whole under the same lock, so a reader never sees a mixture of two
// messages. A text that does not fit with its terminator is refused, never cut.
template <std::size_t N, typename Value>
class TextSlot {
public:
    static constexpr std::size_t kCapacity = N - 1;  // characters, without terminator

    bool store(std::string_view text, const Value& value) {
        if (text.size() > kCapacity) {
            return false;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        text.copy(buf_.data(), text.size());
        buf_[text.size()] = '\0';
        len_ = text.size();
        value_ = value;
        return true;
    }

    std::string load() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::string(buf_.data(), len_);
    }

    Value value() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        buf_.fill('\0');
        len_ = 0;
        value_ = Value{};
    }

private:
    mutable std::mutex mutex_;
    std::array<char, N> buf_{};
    std::size_t len_ = 0;
    Value value_{};
};
