#pragma once

// Console log of the front end: one line per event on standard output, flushed
// at once so a supervisor (or a test) reading the stream sees it immediately.
// Safe to call from any thread.

#include <functional>
#include <string>

void log_line(const std::string& text);

// Also hands every line to sink (for tests); an empty function removes it.
void set_log_sink(std::function<void(const std::string&)> sink);
