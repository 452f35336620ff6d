#pragma once

// Bounds on a JSON text from another process, checked in one pass over the bytes before
// it is parsed: a parsed value deeper than a few levels, or with texts and lists far
// longer than any peer sends, costs stack, memory and time in every later step (copy,
// compare, print, widgets), so it is refused before it becomes one.

#include <cstddef>
#include <string>
#include <string_view>

struct JsonLimits {
    std::size_t max_bytes = 0;    // whole payload
    int max_depth = 0;            // arrays and objects inside each other
    std::size_t max_text = 0;     // one string (key or value), bytes between its quotes
    std::size_t max_members = 0;  // entries of one array or members of one object
};

// Empty when text keeps every limit; otherwise what was passed first, such as
// "4096 bytes, at most 2048" or "nested deeper than 8". Brackets and quotes are counted
// as JSON would read them (inside strings they are text), whether or not the text is
// valid JSON, so a text that is not JSON is bounded the same way.
std::string json_bounds_fault(std::string_view text, const JsonLimits& limits);

// At most max_bytes of text for a log line, control bytes and bytes that are not UTF-8
// escaped (\n, \x01, \xff), cut before a UTF-8 sequence rather than inside it, then
// "... (N bytes)" when it was cut.
std::string log_prefix(std::string_view text, std::size_t max_bytes);
