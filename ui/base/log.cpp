/*
 * Writes log lines to standard output and an optional sink, with one mutex keeping lines from
 * different threads apart.
 */
#include "ui/base/log.h"

#include <cstdio>
#include <mutex>

namespace {
std::mutex g_log_mutex;
std::function<void(const std::string&)> g_log_sink;
}  // namespace

void log_line(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    if (g_log_sink) {
        // Runs with the mutex held, so a sink must not call log_line or set_log_sink.
        g_log_sink(text);
    }
}

void set_log_sink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log_sink = std::move(sink);
}
