#include "app/base/log_limit.h"

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstring>

namespace {

std::atomic<LogNowFn> g_log_now{nullptr};
std::atomic<unsigned> g_epoch{0};

LogClock::time_point log_now() {
    LogNowFn now = g_log_now.load();
    return now != nullptr ? now() : LogClock::now();
}

// Counts left from before the last forget_repeats() are dropped.
void refresh(RepeatLog& log) {
    const unsigned epoch = g_epoch.load();
    if (log.epoch != epoch) {
        log.epoch = epoch;
        log.count = 0;
        log.unreported = 0;
    }
}

bool current(const RepeatLog& log) {
    return log.epoch == g_epoch.load();
}

long long whole_seconds(LogClock::duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

void set_log_clock(LogNowFn now) {
    g_log_now.store(now);
}

void forget_repeats() {
    ++g_epoch;
}

int log_repeat(RepeatLog& log, std::FILE* out, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const int printed = vlog_repeat(log, out, fmt, args);
    va_end(args);
    return printed;
}

int vlog_repeat(RepeatLog& log, std::FILE* out, const char* fmt, va_list args) {
    const LogClock::time_point now = log_now();
    refresh(log);
    ++log.count;
    ++log.unreported;
    const bool first = log.count == 1;
    if (first) {
        log.first = now;
    } else if (now - log.last_line < kRepeatSummaryInterval) {
        return 0;
    }
    std::array<char, kRepeatLineMax> line{};
    const int n = std::vsnprintf(line.data(), line.size(), fmt, args);
    if (n < 0) {
        line[0] = '\0';
    }
    std::size_t len = std::strlen(line.data());
    if (first) {
        std::fputs(line.data(), out);
        if (len == 0 || line[len - 1] != '\n') {
            std::fputc('\n', out);
        }
    } else {
        while (len > 0 && line[len - 1] == '\n') {
            line[--len] = '\0';
        }
        std::fprintf(out, "%s (repeated %ld times in %lld s, %ld in all)\n", line.data(),
                     log.unreported, whole_seconds(now - log.last_line), log.count);
    }
    log.last_line = now;
    log.unreported = 0;
    return 1;
}

bool repeat_active(const RepeatLog& log) {
    return current(log) && log.count > 0;
}

bool repeat_silenced(const RepeatLog& log) {
    return current(log) && log.count > 0 && log.unreported > 0;
}

void log_repeat_end(RepeatLog& log) {
    refresh(log);
    if (log.count > 1) {
        const auto lasted = std::chrono::duration<double>(log_now() - log.first);
        std::printf("%s ended after %ld times in %.1f s\n", log.what, log.count, lasted.count());
    }
    log.count = 0;
    log.unreported = 0;
}
