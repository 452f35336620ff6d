// The inbox of the update service: what the broker library's callbacks and the signal thread
// hand to the main loop, copied, so that only the main thread decides and sends.
#pragma once

#include <MQTTAsync.h>
#include <signal.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

namespace fota {

constexpr std::size_t kMaxPayload = 64 * 1024;  // a scenario is well below
constexpr std::size_t kMaxQueuedMessages = 1000;

enum class EventKind {
    kMessage,          // topic, payload (empty when over the bound), size
    kConnected,        // text: the library's cause
    kConnectFailed,    // code, text
    kConnectionLost,   // text: the cause
    kSubscribed,       // granted
    kSubscribeFailed,  // code, text
    kDisconnected,     // code: 0 done, else the failure
};

struct Event {
    EventKind type = EventKind::kMessage;
    std::string topic;
    std::string text;
    std::size_t size = 0;
    int code = 0;
    std::array<int, 2> granted{};
};

struct Inbox {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Event> events;
    std::size_t dropped = 0;  // events not taken: queue full or no memory
    int signal = -1;          // the signal that ends the service; 0: waiting for one failed
};

// Hands an event without a payload to the main loop; never throws.
void post(Inbox& in, EventKind type, int code, const char* text) noexcept;

// The broker library's callbacks; context is the Inbox.
int on_message(void* context, char* topic, int topic_len, MQTTAsync_message* message);
void on_connected(void* context, char* cause);
void on_connection_lost(void* context, char* cause);
void on_connect_failure(void* context, MQTTAsync_failureData* response);
void on_subscribe_success(void* context, MQTTAsync_successData* response);
void on_subscribe_failure(void* context, MQTTAsync_failureData* response);
void on_disconnect_success(void* context, MQTTAsync_successData* response);
void on_disconnect_failure(void* context, MQTTAsync_failureData* response);

// SIGINT and SIGTERM are blocked in every thread; this one takes the first that comes.
void wait_for_signal(Inbox* in, sigset_t set);

}  // namespace fota
