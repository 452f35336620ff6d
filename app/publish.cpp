#include "publish.h"

#include <atomic>

namespace {

// Written once at start-up (or by a test), read by the OBD thread at every publish.
std::atomic<PublishHook> g_publish_hook{nullptr};
std::atomic<LinkReadyHook> g_link_ready_hook{nullptr};

}  // namespace

void set_publish_hook(PublishHook publish, LinkReadyHook wait_ready) {
    g_link_ready_hook.store(wait_ready);
    g_publish_hook.store(publish);
}

int publish_data(int topic_index, const char* text) {
    PublishHook publish = g_publish_hook.load();
    return publish != nullptr ? publish(topic_index, text) : 0;
}

bool wait_publish_ready(int timeout_ms) {
    LinkReadyHook wait_ready = g_link_ready_hook.load();
    if (wait_ready != nullptr) {
        return wait_ready(timeout_ms);
    }
    return g_publish_hook.load() != nullptr;
}
