#pragma once

// A FIFO put where a test's code expects a file, and a guard against that code waiting on
// it for ever. A reader that opens a FIFO without O_NONBLOCK blocks until a writer comes;
// if it still waits when the deadline has passed, the guard opens the write end, which lets
// that open return, and remembers that it had to. So the test ends either way and can
// assert released() == false.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

class FifoGuard {
public:
    FifoGuard(std::string path, std::chrono::milliseconds deadline) : path_(std::move(path)) {
        if (mkfifo(path_.c_str(), 0600) != 0) {
            error_ = "mkfifo " + path_ + ": " + std::strerror(errno);
            return;
        }
        watcher_ = std::thread([this, deadline] { watch(deadline); });
    }
    ~FifoGuard() { finish(); }
    FifoGuard(const FifoGuard&) = delete;
    FifoGuard& operator=(const FifoGuard&) = delete;

    // Empty when the FIFO is in place.
    const std::string& error() const { return error_; }

    // Call once the code under test has returned: stops the watch. True when a reader was
    // still waiting at the deadline.
    bool finish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (watcher_.joinable()) {
            watcher_.join();
        }
        return released_;
    }

private:
    void watch(std::chrono::milliseconds deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (wake_.wait_for(lock, deadline, [this] { return stop_; })) {
            return;
        }
        // A write end opened without blocking succeeds only while a reader holds the FIFO
        // open (or waits in open): that reader is released.
        const int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            released_ = true;
            close(fd);
        }
    }

    const std::string path_;
    std::string error_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool released_ = false;  // written by the watcher, read after join
    std::thread watcher_;
};
