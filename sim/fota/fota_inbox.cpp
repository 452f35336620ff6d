/*
 * Carries events from the broker library's callbacks and the signal thread to the main loop. A
 * callback copies what it is given into an Event, queues it under the inbox's mutex and wakes the
 * loop, which swaps the whole queue out and acts on it. Messages are bounded in number; connection
 * and subscription events are not, so a flood of messages cannot keep them out.
 */
#include "sim/fota/fota_inbox.h"

#include <cstring>
#include <new>
#include <utility>

#include "sim/fota/fota_log.h"

namespace fota {
namespace {

// Runs on the library's and the signal thread; never throws. An event that cannot be made
// or, when bounded, finds the inbox full is counted as dropped.
template <typename Make>
void push_event(Inbox& in, bool bounded, Make make) noexcept {
    try {
        Event e = make();
        std::lock_guard<std::mutex> lock(in.mutex);
        if (bounded && in.events.size() >= kMaxQueuedMessages) {
            ++in.dropped;
        } else {
            in.events.push_back(std::move(e));
        }
    } catch (const std::bad_alloc&) {
        // Unwinding has already released the lock taken in the try block, so locking again here
        // does not deadlock.
        std::lock_guard<std::mutex> lock(in.mutex);
        ++in.dropped;
    }
    // Needed after a drop too: the main loop's wait condition also looks at dropped, and the loop
    // logs the count.
    in.wake.notify_one();
}

void post_message(Inbox& in, const char* topic, std::size_t topic_len, const void* payload,
                  std::size_t size) noexcept {
    push_event(in, true, [&] {
        Event e;
        e.type = EventKind::kMessage;
        e.topic.assign(topic, topic_len);
        e.size = size;
        // A payload of exactly 65536 bytes is still copied; a longer one leaves text empty but
        // keeps size, by which the main loop recognises and ignores it.
        if (size <= kMaxPayload && payload != nullptr) {
            e.text.assign(static_cast<const char*>(payload), size);
        }
        return e;
    });
}

}  // namespace

void post(Inbox& in, EventKind type, int code, const char* text) noexcept {
    push_event(in, false, [&] {
        Event e;
        e.type = type;
        e.code = code;
        e.text = text != nullptr ? text : "";
        return e;
    });
}

int on_message(void* context, char* topic, int topic_len, MQTTAsync_message* message) {
    const std::size_t tlen =
        topic_len > 0 ? static_cast<std::size_t>(topic_len) : std::strlen(topic);
    const std::size_t size =
        message->payloadlen > 0 ? static_cast<std::size_t>(message->payloadlen) : 0;
    post_message(*static_cast<Inbox*>(context), topic, tlen, message->payload, size);
    // Returning 1 tells the library that the message is taken, which leaves freeing message and
    // topic to this callback, so the copies must be made first.
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topic);
    return 1;
}

void on_connected(void* context, char* cause) {
    post(*static_cast<Inbox*>(context), EventKind::kConnected, 0, cause);
}

void on_connection_lost(void* context, char* cause) {
    post(*static_cast<Inbox*>(context), EventKind::kConnectionLost, 0, cause);
}

void on_connect_failure(void* context, MQTTAsync_failureData* response) {
    post(*static_cast<Inbox*>(context), EventKind::kConnectFailed,
         response != nullptr ? response->code : 0,
         response != nullptr ? response->message : nullptr);
}

void on_subscribe_success(void* context, MQTTAsync_successData* response) {
    // push_event calls the lambda before it returns, while response is still valid.
    push_event(*static_cast<Inbox*>(context), false, [response] {
        Event e;
        e.type = EventKind::kSubscribed;
        // Two topics: the granted QoS of each comes as a list.
        if (response != nullptr && response->alt.qosList != nullptr) {
            e.granted = {response->alt.qosList[0], response->alt.qosList[1]};
        }
        return e;
    });
}

void on_subscribe_failure(void* context, MQTTAsync_failureData* response) {
    post(*static_cast<Inbox*>(context), EventKind::kSubscribeFailed,
         response != nullptr ? response->code : 0,
         response != nullptr ? response->message : nullptr);
}

void on_disconnect_success(void* context, MQTTAsync_successData* /*response*/) {
    post(*static_cast<Inbox*>(context), EventKind::kDisconnected, 0, nullptr);
}

void on_disconnect_failure(void* context, MQTTAsync_failureData* response) {
    // Code 0 of kDisconnected means success, so a failure that brings no code of its own is
    // reported as MQTTASYNC_FAILURE.
    post(*static_cast<Inbox*>(context), EventKind::kDisconnected,
         response != nullptr && response->code != 0 ? response->code : MQTTASYNC_FAILURE,
         response != nullptr ? response->message : nullptr);
}

void wait_for_signal(Inbox* in, sigset_t set) {
    int sig = 0;
    const int rc = sigwait(&set, &sig);
    if (rc != 0) {
        log_error(std::string("sigwait failed: ") + std::strerror(rc));
        sig = 0;
    }
    {
        std::lock_guard<std::mutex> lock(in->mutex);
        // 0, after a failed sigwait, makes the main loop end with exit code 1; a signal number
        // makes it end with 0.
        in->signal = sig;
    }
    in->wake.notify_one();
}

}  // namespace fota
