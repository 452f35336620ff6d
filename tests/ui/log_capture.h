// Collects the front end's log lines while it exists.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "ui/base/log.h"

// Installs a sink that appends each line it is handed to lines_, under the mutex that the readers
// also take. Copying is deleted because the sink holds this object's address.
class LogCapture {
public:
    LogCapture() {
        set_log_sink([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~LogCapture() { set_log_sink({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // Counts matching lines, not matches: two hits in one line add 1. It searches a copy, without
    // the lock.
    int count(const std::string& needle) const {
        int n = 0;
        for (const auto& l : lines()) {
            n += l.find(needle) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};
