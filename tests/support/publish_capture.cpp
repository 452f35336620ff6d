#include "publish_capture.h"

#include <mutex>

#include "app/base/publish.h"

namespace {

std::mutex g_capture_mutex;
std::vector<CapturedPublish> g_captured;
bool g_fail = false;

int capture_publish(int topic_index, const char* text) {
    std::lock_guard<std::mutex> lock(g_capture_mutex);
    if (text == nullptr || g_fail) {
        return 0;
    }
    g_captured.push_back({topic_index, text});
    return 1;
}

// A program linked with the capture publishes into it from its start. The seam holds
// atomics that are set before any dynamic initialisation, so the order of static
// initialisers does not matter.
[[maybe_unused]] const bool g_installed = [] {
    install_publish_capture();
    return true;
}();

}  // namespace

void install_publish_capture() {
    // No wait: the capture is always ready.
    set_publish_hook(capture_publish);
}

std::vector<CapturedPublish> captured_publishes() {
    std::lock_guard<std::mutex> lock(g_capture_mutex);
    return g_captured;
}

void reset_captured_publishes() {
    std::lock_guard<std::mutex> lock(g_capture_mutex);
    g_captured.clear();
}

void set_publish_fails(bool fail) {
    std::lock_guard<std::mutex> lock(g_capture_mutex);
    g_fail = fail;
}
