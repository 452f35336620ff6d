#pragma once

// The two text forms of JSON that the front end writes, and the file rewrite.
//
// Wire form (every publish): one line, ", " between members, ": " after keys,
// members in insertion order, ASCII only: {"TYP": 1, "CMD": 3}.
// Bytes of a text that are not UTF-8 go out as U+FFFD on the wire.
// File form (config.json): one member per line, indent 2 or 4, ": " after keys,
// non-ASCII escaped as \uXXXX, no newline after the closing brace.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

using ojson = nlohmann::ordered_json;

std::string to_wire(const ojson& value);
std::string to_file_text(const ojson& value, int indent);

// Reads and parses a whole JSON file (at most 1 MiB). On failure returns nothing
// and puts the reason into *error (when given).
std::optional<ojson> read_json_file(const std::string& path, std::string* error = nullptr);

// Replaces the file at path with text so that a reader sees either the old or
// the new content, never a part, also after a power cut (replace_file_atomically:
// temporary file <path>.tmp-XXXXXX in the same folder, fsync, rename, fsync of the
// folder). The old file's permission bits are kept, 0644 for a new file. Returns
// false and fills *error on failure (the old file is then untouched).
bool write_file_atomic(const std::string& path, const std::string& text,
                       std::string* error = nullptr);

// to_file_text + write_file_atomic.
bool write_json_file(const std::string& path, const ojson& value, int indent,
                     std::string* error = nullptr);
