#include "publish_capture.h"

#include <mutex>

#include "th_mqtt.h"

namespace {
std::mutex g_capture_mutex;
std::vector<CapturedPublish> g_captured;
bool g_fail = false;
}  // namespace

int MQTT_Publish_Data(int topic_index, const char* text) {
    std::lock_guard<std::mutex> lock(g_capture_mutex);
    if (text == nullptr || g_fail) {
        return 0;
    }
    g_captured.push_back({topic_index, text});
    return 1;
}

bool mqtt_wait_connected(int) {
    return true;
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
