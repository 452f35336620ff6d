/*
 * Turns JSON values into message and file text, and reads and writes whole files. A write goes to
 * a temporary file beside the target that is completed, flushed and renamed over it, so a reader
 * finds the old content or the new, not a part. Failures come back as an empty optional or false,
 * with the reason in *error when the caller passes a pointer.
 */
#include "json_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// Puts a space after each comma and colon, which dump() without indent leaves out: {"TYP": 1,
// "CMD": 3}. Non-ASCII text is escaped, and invalid UTF-8 is replaced instead of throwing.
void append_wire(const ojson& v, std::string& out) {
    if (v.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : v.items()) {
            if (!first) {
                out += ", ";
            }
            first = false;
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

// Reads errno, so it must run before another call can change it.
std::string errno_text(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

std::string to_wire(const ojson& value) {
    std::string out;
    append_wire(value, out);
    return out;
}

// Unlike to_wire this throws on invalid UTF-8; write_json_file catches that.
std::string to_file_text(const ojson& value, int indent) {
    return value.dump(indent, ' ', true);
}

std::optional<ojson> read_json_file(const std::string& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error) {
            *error = errno_text("cannot open", path);
        }
        return std::nullopt;
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) {
        if (error) {
            *error = errno_text("cannot read", path);
        }
        return std::nullopt;
    }
    // Parses without exceptions; an empty file also ends as not valid JSON.
    ojson parsed = ojson::parse(buf.str(), nullptr, false);
    if (parsed.is_discarded()) {
        if (error) {
            *error = path + " is not valid JSON";
        }
        return std::nullopt;
    }
    return parsed;
}

bool write_file_atomic(const std::string& path, const std::string& text, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) {
            *error = why;
        }
        return false;
    };
    mode_t mode = 0644;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        // mkstemp gives access to the owner alone, so the target's mode is carried over; a new
        // file gets 0644.
        mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        return fail(errno_text("cannot stat", path));
    }
    // The same directory means the same file system, which rename needs.
    std::string tmp = path + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) {
        return fail(errno_text("cannot create temporary file for", path));
    }
    // The caller builds why before this runs, so close and unlink cannot spoil its errno text.
    auto abandon = [&](const std::string& why) {
        close(fd);
        if (unlink(tmp.c_str()) != 0) {
            return fail(why + "; also " + errno_text("cannot remove", tmp));
        }
        return fail(why);
    };
    if (fchmod(fd, mode) != 0) {
        return abandon(errno_text("cannot set mode of", tmp));
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return abandon(errno_text("cannot write", tmp));
        }
        // write may take a part: after 4096 of 10000 bytes the next call starts at byte 4096.
        done += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename, or a power cut could leave the target name
    // on incomplete content.
    if (fsync(fd) != 0) {
        return abandon(errno_text("cannot flush", tmp));
    }
    // A failed close is not repeated, so abandon, which closes fd, is not used here.
    if (close(fd) != 0) {
        fd = -1;
        std::string why = errno_text("cannot close", tmp);
        if (unlink(tmp.c_str()) != 0) {
            why += "; also " + errno_text("cannot remove", tmp);
        }
        return fail(why);
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        std::string why = errno_text("cannot rename " + tmp + " to", path);
        if (unlink(tmp.c_str()) != 0) {
            why += "; also " + errno_text("cannot remove", tmp);
        }
        return fail(why);
    }
    return true;
}

bool write_json_file(const std::string& path, const ojson& value, int indent, std::string* error) {
    std::string text;
    try {
        // Serialised before the file is touched, so a failure here leaves the old content.
        text = to_file_text(value, indent);
    } catch (const ojson::exception& e) {
        if (error) {
            *error = std::string("cannot serialise JSON: ") + e.what();
        }
        return false;
    }
    return write_file_atomic(path, text, error);
}
