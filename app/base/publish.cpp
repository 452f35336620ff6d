#include "app/base/publish.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "app/base/log_limit.h"

namespace {

// Written once at start-up (or by a test), read by the OBD thread at every publish.
std::atomic<PublishHook> g_publish_hook{nullptr};
std::atomic<LinkReadyHook> g_link_ready_hook{nullptr};

// The callers' lines about refused publishes, while the link keeps refusing them.
std::mutex g_publish_fail_mutex;
RepeatLog g_publish_fail_log{"OBD2_INFO : Publish failures"};  // under g_publish_fail_mutex

}  // namespace

void set_publish_hook(PublishHook publish, LinkReadyHook wait_ready) {
    g_link_ready_hook.store(wait_ready);
    g_publish_hook.store(publish);
}

int publish_data(int topic_index, const char* text) {
    PublishHook publish = g_publish_hook.load();
    const int res = publish != nullptr ? publish(topic_index, text) : 0;
    if (res == 1) {
        std::lock_guard<std::mutex> lock(g_publish_fail_mutex);
        log_repeat_end(g_publish_fail_log);
    }
    return res;
}

void log_publish_failure(const char* fmt, ...) {
    std::lock_guard<std::mutex> lock(g_publish_fail_mutex);
    va_list args;
    va_start(args, fmt);
    vlog_repeat(g_publish_fail_log, stdout, fmt, args);
    va_end(args);
}

bool wait_publish_ready(int timeout_ms) {
    LinkReadyHook wait_ready = g_link_ready_hook.load();
    if (wait_ready != nullptr) {
        return wait_ready(timeout_ms);
    }
    return g_publish_hook.load() != nullptr;
}
