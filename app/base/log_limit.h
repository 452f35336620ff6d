#pragma once

// A failure that repeats at a retry cadence (no CAN device, a silent bus, the broker
// down, an unusable configuration) is logged once in full; while it goes on, one summary
// line with its count at most every kRepeatSummaryInterval; and when it ends, one line
// saying so with how many times it happened. The retry cadence itself is the caller's.
//
// A RepeatLog belongs to one thread, or is used under one lock: it has none of its own.
//
// Lines, for a failure that happened n times in all:
//   first    the caller's line as it stands
//   summary  the caller's latest line, then " (repeated k times in s s, n in all)"
//   end      "<what> ended after n times in s s" (only when n > 1: a single failure
//            needs no second line)

#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdio>

using LogClock = std::chrono::steady_clock;
inline constexpr auto kRepeatSummaryInterval = std::chrono::seconds(10);
// Longest line a repeat log prints; a longer one is cut there.
inline constexpr std::size_t kRepeatLineMax = 512;

struct RepeatLog {
    const char* what;                  // the failure in the end line, with its prefix
    long count = 0;                    // occurrences since it began; 0 when not under way
    long unreported = 0;               // occurrences since its last line
    LogClock::time_point first{};      // when it began
    LogClock::time_point last_line{};  // when its last line (first or summary) was printed
    unsigned epoch = 0;                // forget_repeats() generation of the counts
};

// The clock of every repeat log; tests install a fake one, nullptr restores the steady
// clock. Install it before the threads that log start.
using LogNowFn = LogClock::time_point (*)();
void set_log_clock(LogNowFn now);

// Forgets every failure under way, in every repeat log, without end lines: for tests
// that start afresh. Call it while no thread logs.
void forget_repeats();

// One occurrence of the failure. Prints the line (printf format) to out when it is the
// first, or as a summary when the last line is kRepeatSummaryInterval old; otherwise only
// counts it. Returns 1 when a line was printed, 0 when the occurrence was only counted,
// so that lines which belong to the same occurrence can follow the same choice.
int log_repeat(RepeatLog& log, std::FILE* out, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
// The same with the arguments of a caller's own variadic function.
int vlog_repeat(RepeatLog& log, std::FILE* out, const char* fmt, va_list args)
    __attribute__((format(printf, 3, 0)));

// True while the failure is under way (it happened and has not ended since).
bool repeat_active(const RepeatLog& log);

// True when its latest occurrence was only counted: further lines of that occurrence
// are left out too.
bool repeat_silenced(const RepeatLog& log);

// The failure ended (the step succeeded): prints the end line on standard output when it
// happened more than once, and clears the log. Nothing when it was not under way.
void log_repeat_end(RepeatLog& log);
