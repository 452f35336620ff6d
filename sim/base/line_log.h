#pragma once

// A simulator's log lines gathered in memory and written to a descriptor in one write: when
// the program is about to wait or to put frames on the bus (flush), or when kLimit bytes have
// gathered. A reader of the log thus sees every line once the program goes idle, while a
// burst of frames costs one write instead of one per line. Only whole lines are written.

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace sim {

class LineLog {
public:
    static constexpr size_t kLimit = 64 * 1024;

    // `program` names the writer in the one report of a failed write (on stderr).
    LineLog(int fd, const char* program) : fd_(fd), program_(program) { buf_.reserve(kLimit); }
    LineLog(const LineLog&) = delete;
    LineLog& operator=(const LineLog&) = delete;
    ~LineLog() { flush(); }

    // Appends `line` and a newline.
    void add(std::string_view line) {
        buf_.append(line);
        end_line();
    }

    // The line under construction: append to it, then end_line().
    std::string& line() { return buf_; }
    void end_line() {
        buf_ += '\n';
        if (buf_.size() >= kLimit) {
            flush();
        }
    }

    // Writes what has gathered. A write that fails is reported once and its lines dropped,
    // so the buffer never grows past one line over kLimit.
    void flush() {
        size_t done = 0;
        while (done < buf_.size()) {
            const ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                if (!failed_) {
                    std::fprintf(stderr, "%s: write of log lines failed: %s\n", program_,
                                 n < 0 ? std::strerror(errno) : "nothing written");
                    failed_ = true;
                }
                break;
            }
            done += static_cast<size_t>(n);
        }
        buf_.clear();
    }

private:
    int fd_;
    const char* program_;
    std::string buf_;
    bool failed_ = false;
};

}  // namespace sim
