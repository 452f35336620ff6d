/*
 * Turns JSON values into the wire and file texts, and reads and rewrites JSON files through the
 * helpers of common/files.h. Invalid UTF-8 is replaced in the wire form but makes the file form
 * throw, which write_json_file catches. Failures come back as a return value, with the reason in
 * *error when the pointer is given.
 */
#include "common/json_text.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/files.h"

namespace {

// Containers are written here because dump offers either no spaces or line breaks; other values go
// to dump. {"a":[1,2]} becomes {"a": [1, 2]}. The recursion goes as deep as the value is nested.
void append_wire(const ojson& v, std::string& out) {
    if (v.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : v.items()) {
            if (!first) {
                out += ", ";
            }
            first = false;
            // Wrapping the key in a JSON string gives it the same quoting and escaping as a text
            // value.
            out += ojson(key).dump(-1, ' ', true, ojson::error_handler_t::replace);
            out += ": ";
            append_wire(member, out);
        }
        out += '}';
    } else if (v.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& element : v) {
            if (!first) {
                out += ", ";
            }
            first = false;
            append_wire(element, out);
        }
        out += ']';
    } else {
        out += v.dump(-1, ' ', true, ojson::error_handler_t::replace);
    }
}

// Bound of a JSON file read by the front end (config.json holds about 14 KiB).
constexpr std::size_t kMaxJsonFileSize = 1024 * 1024;

}  // namespace

std::string to_wire(const ojson& value) {
    std::string out;
    append_wire(value, out);
    return out;
}

std::string to_file_text(const ojson& value, int indent) {
    return value.dump(indent, ' ', true);
}

std::optional<ojson> read_json_file(const std::string& path, std::string* error) {
    std::string text;
    std::string why;
    if (read_file_bounded(path, kMaxJsonFileSize, text, why) != ReadResult::kOk) {
        if (error) {
            *error = why;
        }
        return std::nullopt;
    }
    // Without a callback and with exceptions off, bad input, an empty file included, yields a
    // discarded value instead of a throw.
    ojson parsed = ojson::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
        if (error) {
            *error = path + " is not valid JSON";
        }
        return std::nullopt;
    }
    return parsed;
}

bool write_file_atomic(const std::string& path, const std::string& text, std::string* error) {
    std::string why;
    mode_t mode = 0644;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        // Drops the file type and keeps the permission bits: 0100600 becomes 0600.
        mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        why = "cannot stat " + path + ": " + std::strerror(errno);
        if (error) {
            *error = why;
        }
        return false;
    }
    if (!replace_file_atomically(path, text, why, mode)) {
        if (error) {
            *error = why;
        }
        return false;
    }
    return true;
}

bool write_json_file(const std::string& path, const ojson& value, int indent, std::string* error) {
    std::string text;
    // The text is complete before the file is touched, so a value that cannot be serialised leaves
    // the old file in place.
    try {
        text = to_file_text(value, indent);
    } catch (const ojson::exception& e) {
        if (error) {
            *error = std::string("cannot serialise JSON: ") + e.what();
        }
        return false;
    }
    return write_file_atomic(path, text, error);
}
