#include "app/broker/th_mqtt.h"

#include <MQTTClient.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "app/base/config.h"
#include "app/base/globals.h"
#include "app/base/log_limit.h"
#include "app/base/protocol.h"
#include "app/base/publish.h"
#include "app/broker/th_mqtt_internal.h"
#include "app/commands/command.h"
#include "app/commands/intake.h"
#include "common/broker_login.h"

namespace {

constexpr std::size_t kMaxTopics = 50;
constexpr std::size_t kPayloadBufSize = 4000;
constexpr std::size_t kArrivedBufSize = kMaxMessageSize + 1;
constexpr int kMaxReconnects = 9;
constexpr auto kRetryPause = std::chrono::milliseconds(1000);
constexpr auto kConnectedCheck = std::chrono::seconds(5);
constexpr uint16_t kBrokerPort = 1883;
constexpr int kProbeTimeoutMs = 1000;
// QoS 1 messages that may wait for their acknowledgement at once. With one (the library's
// "reliable" default) every publish right after another blocks in the library for about
// 100 ms until the receive thread has handled the first acknowledgement.
constexpr int kMaxInflight = 64;
// Publishes held while the link comes up for the first time: at most this many, of at
// most this many bytes in all, taken within this long of the daemon's start.
constexpr std::size_t kMaxHeld = 32;
constexpr std::size_t kMaxHeldBytes = 64 * 1024;
constexpr auto kHoldWindow = std::chrono::milliseconds(5000);

struct MqttDetails {
    const char* client_id;
    const char* address;
    std::array<const char*, kMaxTopics> topics;
    std::array<int, kMaxTopics> qos;
    int keep_alive;
    int clean_session;
};

// Fixed at build time; read by the MQTT thread and, when publishing, the OBD thread.
const MqttDetails gMqttDetails{
    "mqtt_internal_broker", "127.0.0.1", {"dt/app_to_ui/resp", "dt/ui_to_app/cmd"}, {1, 1}, 20, 1};
// Slots of the topic table in use.
constexpr int topicCount = 2;

MQTTClient_connectOptions gMQTTConnOpts = MQTTClient_connectOptions_initializer;
// The daemon's broker login, read once at the first connect; the connect options point
// into it. Only the MQTT thread touches it.
BrokerLogin g_broker_login;
bool g_broker_login_read = false;
MQTTClient_message gMQTTPublishMsg = MQTTClient_message_initializer;
MQTTClient_deliveryToken gToken = 0;

// The client handle is read by the callbacks without a lock; the publish lock orders a
// publish against replacing or releasing the client and the payload buffer.
std::atomic<MQTTClient> hMqttClient{nullptr};
std::atomic<int> giMQTTState{0};
std::mutex g_publish_mutex;
std::vector<char> g_payload_buf;   // guarded by g_publish_mutex
bool g_payload_allocated = false;  // guarded by g_publish_mutex

// Until the link is up for the first time, publishes are held here in their order and
// sent, before anything else, as soon as it is subscribed: the session's first steps run
// while the broker link is still connecting and none of their messages is lost. A publish
// is held only within the hold window and while there is room; otherwise it goes to the
// library as usual (and is refused while there is no link). A held message is kept until
// it was sent. All guarded by g_publish_mutex, except the flag that the link-ready wait
// reads.
bool g_holding = false;
std::chrono::steady_clock::time_point g_hold_until{};
std::deque<std::string> g_held;
std::size_t g_held_bytes = 0;
std::atomic<bool> g_hold_open{false};  // holding, and a publish now would be held

// Set once the first retained relay packet was dropped, so that only that one is logged.
std::atomic<bool> g_retained_relay_logged{false};

// While the broker stays away every round of connect, reconnect and teardown logs the same
// lines. The connect failure is logged once, then summarised (log_limit.h); the other
// lines of a round are logged until the connect has failed a second time, and the
// outage's end when a connect succeeds. MQTT thread only.
RepeatLog g_connect_fail_log{"INTR_MQTT_INFO : Failed to connect"};
RepeatLog g_create_fail_log{"INTR_MQTT_INFO : Failed to create MQTT Client"};
RepeatLog g_subscribe_fail_log{"INTR_MQTT_INFO : Fail to Subscribe with topics"};
RepeatLog g_disconnect_fail_log{"INTR_MQTT_INFO : MQTT_DISCONNECT failed"};
// Publishes the library refuses while the link is down; under g_publish_mutex.
RepeatLog g_send_fail_log{"INTR_MQTT_INFO : Fail to send the data"};
// A status message published again unchanged at its step's pace (NOECU while no ECU
// answers, WRNGCFG while the configuration stays unusable): its payload line is logged
// once, then summarised, until another status goes out. Under g_publish_mutex.
constexpr const char* kStatusPrefix = "{\"TYP\":1,\"CMD\":0,";
RepeatLog g_same_status_log{"INTER_MQTT_INFO :::: The same status message"};
std::array<char, kStatusMsgSize> g_last_status{};

// The payload line of a publish; called under g_publish_mutex.
void log_payload(const char* text, std::size_t len) {
    const bool status = len < g_last_status.size() &&
                        std::strncmp(text, kStatusPrefix, std::strlen(kStatusPrefix)) == 0;
    if (!status || std::strcmp(text, g_last_status.data()) != 0) {
        log_repeat_end(g_same_status_log);
        const std::size_t kept = status ? len : 0;
        std::memcpy(g_last_status.data(), text, kept);
        g_last_status[kept] = '\0';
    }
    if (status) {
        log_repeat(g_same_status_log, stdout, "INTER_MQTT_INFO :::: Payload [%s] Len[%d]\n", text,
                   static_cast<int>(len));
    } else {
        std::printf("INTER_MQTT_INFO :::: Payload [%s] Len[%d]\n", text, static_cast<int>(len));
    }
}

// A line of a round of the link state machine, logged until the outage repeats.
void round_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void round_line(const char* fmt, ...) {
    if (repeat_active(g_connect_fail_log) && g_connect_fail_log.count > 1) {
        return;
    }
    va_list args;
    va_start(args, fmt);
    std::vprintf(fmt, args);
    va_end(args);
}

// Wakes the connected state early when the link is lost.
std::mutex g_link_wake_mutex;
std::condition_variable g_link_wake;

void mqtt_change_state(int state) {
    {
        std::lock_guard<std::mutex> lock(g_link_wake_mutex);
        giMQTTState.store(state);
    }
    g_link_wake.notify_all();
}

// Fills the connect options' user name and password from the credential file; without
// one (or with a damaged one) the daemon connects without a user name and the broker
// decides. The password is never logged.
void use_broker_login() {
    const std::string path = broker_login_path("app");
    std::string error;
    const BrokerLoginResult result = read_broker_login(path, g_broker_login, error);
    const bool ok = result == BrokerLoginResult::kOk;
    gMQTTConnOpts.username = ok ? g_broker_login.username.c_str() : nullptr;
    gMQTTConnOpts.password = ok ? g_broker_login.password.c_str() : nullptr;
    std::printf("%s%s\n",
                result == BrokerLoginResult::kInvalid ? "INTR_MQTT_ERROR : " : "INTR_MQTT_INFO : ",
                broker_login_text(result, path, g_broker_login, error).c_str());
}

void free_payload_buffer_locked() {
    std::vector<char>().swap(g_payload_buf);
    g_payload_allocated = false;
}

void MQTT_connectionLost(void* context, char* cause) {
    std::printf("%s -> Callback: connection lost [%s]\n",
                context == hMqttClient.load() ? "Client-1" : "Client-2",
                cause != nullptr ? cause : "");
    mqtt_change_state(kMqttStateReconnect);
}

int MQTT_messageArrived(void*, char* topic_name, int topic_len, MQTTClient_message* message) {
    route_arrived_message(topic_name, topic_len, message->payload, message->payloadlen,
                          message->retained != 0);
    MQTTClient_freeMessage(&message);
    MQTTClient_free(topic_name);
    return 1;
}

void MQTT_deliveryComplete(void*, MQTTClient_deliveryToken) {}

// True when something accepts TCP connections on the broker's port. The library spends
// about 20 ms of CPU on each refused connect (it starts and stops its receive thread for
// it), so a plain probe first keeps a stopped broker from costing CPU.
bool broker_port_open() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::fprintf(stderr, "INTR_MQTT_ERROR : probe socket: %s\n", std::strerror(errno));
        return true;  // let the library try and report
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kBrokerPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool open = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
        open = true;
    } else if (errno == EINPROGRESS) {
        pollfd pfd{fd, POLLOUT, 0};
        int n = poll(&pfd, 1, kProbeTimeoutMs);
        if (n > 0) {
            int err = 0;
            socklen_t len = sizeof(err);
            open = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        } else if (n < 0) {
            std::fprintf(stderr, "INTR_MQTT_ERROR : probe poll: %s\n", std::strerror(errno));
        }
    }
    if (close(fd) != 0) {
        std::fprintf(stderr, "INTR_MQTT_ERROR : probe close: %s\n", std::strerror(errno));
    }
    return open;
}

// Turns off Nagle's delay on the library's connection to the broker, which the library
// offers no option for: a reply that follows the acknowledgement of the command it
// answers would otherwise wait for the broker's delayed TCP acknowledgement (up to about
// 40 ms). The connection is found among the daemon's descriptors by its peer.
void set_broker_link_nodelay() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        std::fprintf(stderr, "INTR_MQTT_ERROR : open /proc/self/fd: %s\n", std::strerror(errno));
        return;
    }
    const int listing = dirfd(dir);
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) {
                std::fprintf(stderr, "INTR_MQTT_ERROR : read /proc/self/fd: %s\n",
                             std::strerror(errno));
            }
            break;
        }
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd < 0 || fd == listing) {
            continue;
        }
        sockaddr_in peer{};
        socklen_t len = sizeof(peer);
        if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
            len != sizeof(peer) || peer.sin_family != AF_INET ||
            peer.sin_port != htons(kBrokerPort) || peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
            continue;  // not a socket, or not the broker's
        }
        const int on = 1;
        if (setsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
            std::fprintf(stderr, "INTR_MQTT_ERROR : TCP_NODELAY on the broker link: %s\n",
                         std::strerror(errno));
        }
    }
    if (closedir(dir) != 0) {
        std::fprintf(stderr, "INTR_MQTT_ERROR : close /proc/self/fd: %s\n", std::strerror(errno));
    }
}

void pause_before_retry() {
    std::unique_lock<std::mutex> lock(g_link_wake_mutex);
    g_link_wake.wait_for(lock, kRetryPause);
}

// A relay packet, parsed as root, to the relay thread. A retained one is an old wish,
// replayed by the broker at every subscription: relays switch only on a packet sent now.
void route_relay_packet(const char* text, const cJSON* root, bool retained) {
    std::size_t len = std::strlen(text);
    if (retained) {
        if (!g_retained_relay_logged.exchange(true)) {
            std::printf("DO_INFO : retained relay packet ignored\n");
        }
    } else if (len > RelayPacketSlot::kCapacity) {
        std::printf("DO_ERROR: Relay packet of %zu characters refused (at most %zu)\n", len,
                    RelayPacketSlot::kCapacity);
    } else {
        get_gpio_cntrl_pkt(text, relay_packet_from_json(root));
    }
}

// A step that goes on to next when it succeeded; otherwise it is tried again after a
// pause, its failure line left out while its repeats are only counted.
void next_or_retry(bool succeeded, int next, const RepeatLog& repeats, const char* failed_line) {
    if (succeeded) {
        mqtt_change_state(next);
        return;
    }
    if (!repeat_silenced(repeats)) {
        std::fputs(failed_line, stdout);
    }
    pause_before_retry();
}

// A failed or lost connection: another connect, or after ten a teardown. The count is
// the MQTT thread's and is cleared only when it passes the limit.
void link_reconnect_step(std::uint8_t& reconnect_count) {
    if (reconnect_count > kMaxReconnects) {
        round_line("INTR_MQTT_ERROR : MQTT_RECONNECT Failed.\n");
        mqtt_change_state(kMqttStateTeardown);
        reconnect_count = 0;
        return;
    }
    // A short pause keeps a stopped broker from costing CPU and log lines.
    pause_before_retry();
    mqtt_change_state(kMqttStateConnect);
    round_line("INTR_MQTT_INFO : Retrying to connect - [%d]\n", reconnect_count + 1);
    ++reconnect_count;
}

void link_teardown_step() {
    if (MQTT_Disconnect() == 1) {
        log_repeat_end(g_disconnect_fail_log);
        mqtt_change_state(kMqttStateCreate);
        return;
    }
    log_repeat(g_disconnect_fail_log, stdout, "INTR_MQTT_ERROR : MQTT_DISCONNECT failed.\n");
    pause_before_retry();
}

// Grows the payload buffer to hold a text of len bytes: a reply is never sent cut. False
// (logged) when it cannot grow. Under g_publish_mutex with the buffer allocated.
bool fit_payload_buffer_locked(std::size_t len) {
    if (len > g_payload_buf.size()) {
        std::printf(
            "INTR_MQTT_INFO : Payload of %zu bytes exceeds the %zu-byte buffer; "
            "buffer grown\n",
            len, g_payload_buf.size());
        try {
            g_payload_buf.resize(len);
        } catch (const std::bad_alloc&) {
            std::printf("INTR_MQTT_ERROR : Fail to send the data [%d]\n", MQTTCLIENT_FAILURE);
            return false;
        }
    }
    return true;
}

// Hands one text to the library through the payload buffer, which holds it
// (fit_payload_buffer_locked). Under g_publish_mutex.
int send_locked(int topic_index, const char* text, std::size_t len) {
    std::memcpy(g_payload_buf.data(), text, len);
    gMQTTPublishMsg.payload = g_payload_buf.data();
    gMQTTPublishMsg.payloadlen = static_cast<int>(len);
    gMQTTPublishMsg.qos = gMqttDetails.qos[topic_index];
    gMQTTPublishMsg.retained = 0;
    return MQTTClient_publishMessage(hMqttClient.load(), gMqttDetails.topics[topic_index],
                                     &gMQTTPublishMsg, &gToken);
}

// Whether more publishes can be held now; under g_publish_mutex.
bool hold_has_room_locked() {
    return g_holding && std::chrono::steady_clock::now() < g_hold_until &&
           g_held.size() < kMaxHeld && g_held_bytes < kMaxHeldBytes;
}

// Holds a publish made before the link was first up. True when it was held (its payload
// line is logged now, in the order of the publishes); false when the window has passed or
// there is no room, which is a refused publish. Under g_publish_mutex.
bool hold_publish_locked(int topic_index, const char* text, std::size_t len) {
    bool held = false;
    if (hold_has_room_locked() && len <= kMaxHeldBytes - g_held_bytes) {
        try {
            std::string entry;
            entry.reserve(len + 1);
            entry.push_back(static_cast<char>('0' + topic_index));
            entry.append(text, len);
            g_held.push_back(std::move(entry));
            g_held_bytes += len;
            held = true;
        } catch (const std::bad_alloc&) {
            held = false;
        }
    }
    g_hold_open.store(hold_has_room_locked());
    if (!held) {
        log_repeat(g_send_fail_log, stdout, "INTR_MQTT_ERROR : Fail to send the data [%d]\n",
                   MQTTCLIENT_DISCONNECTED);
        return false;
    }
    log_repeat_end(g_send_fail_log);
    log_payload(text, len);
    return true;
}

}  // namespace

void mqtt_send_held_publishes() {
    std::lock_guard<std::mutex> lock(g_publish_mutex);
    if (!g_holding || !g_payload_allocated) {
        return;
    }
    while (!g_held.empty()) {
        const std::string& entry = g_held.front();
        const int topic_index = entry[0] - '0';
        const std::size_t len = entry.size() - 1;
        if (!fit_payload_buffer_locked(len)) {
            return;
        }
        int rc = send_locked(topic_index, entry.c_str() + 1, len);
        if (rc != MQTTCLIENT_SUCCESS) {
            log_repeat(g_send_fail_log, stdout, "INTR_MQTT_ERROR : Fail to send the data [%d]\n",
                       rc);
            return;
        }
        g_held_bytes -= len;
        g_held.pop_front();
    }
    std::deque<std::string>().swap(g_held);
    g_holding = false;
    g_hold_open.store(false);
}

int mqtt_init() {
    MQTTClient client = nullptr;
    int rc = MQTTClient_create(&client, gMqttDetails.address, gMqttDetails.client_id,
                               MQTTCLIENT_PERSISTENCE_NONE, nullptr);
    if (rc != MQTTCLIENT_SUCCESS) {
        client = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(g_publish_mutex);
        hMqttClient.store(client);
    }
    if (client == nullptr) {
        // Nothing to set callbacks on: the create is tried again.
        if (log_repeat(g_create_fail_log, stdout,
                       "INTR_MQTT_ERROR : Failed to create MQTT Client [%d] \n", rc) == 1) {
            std::printf("INTR_MQTT_INFO : --------------------------------- [%d] \n", 0);
        }
        return 0;
    }
    log_repeat_end(g_create_fail_log);
    int result = 1;
    rc = MQTTClient_setCallbacks(client, client, MQTT_connectionLost, MQTT_messageArrived,
                                 MQTT_deliveryComplete);
    if (rc != MQTTCLIENT_SUCCESS) {
        std::printf("INTR_MQTT_ERROR : Failed to set MQTT Callback [%d] \n", rc);
        result = 0;
        // The create is tried again: this client goes, or every retry would leak one.
        std::lock_guard<std::mutex> lock(g_publish_mutex);
        hMqttClient.store(nullptr);
        MQTTClient_destroy(&client);
    }
    round_line("INTR_MQTT_INFO : --------------------------------- [%d] \n", result);
    return result;
}

int mqtt_connect() {
    int result = 1;
    if (!g_broker_login_read) {
        g_broker_login_read = true;
        use_broker_login();
    }
    gMQTTConnOpts.keepAliveInterval = gMqttDetails.keep_alive;
    gMQTTConnOpts.cleansession = gMqttDetails.clean_session;
    gMQTTConnOpts.reliable = 0;
    gMQTTConnOpts.maxInflightMessages = kMaxInflight;
    int rc = broker_port_open() ? MQTTClient_connect(hMqttClient.load(), &gMQTTConnOpts)
                                : MQTTCLIENT_FAILURE;
    if (rc != MQTTCLIENT_SUCCESS) {
        log_repeat(g_connect_fail_log, stdout, "INTR_MQTT_ERROR : Failed to connect [%d]\n", rc);
        result = 0;
    } else {
        log_repeat_end(g_connect_fail_log);
        set_broker_link_nodelay();
    }
    std::lock_guard<std::mutex> lock(g_publish_mutex);
    free_payload_buffer_locked();
    try {
        g_payload_buf.assign(kPayloadBufSize, '\0');
        g_payload_allocated = true;
    } catch (const std::bad_alloc&) {
        std::printf("INTR_MQTT_ERROR : MQTT connection error.\n");
        result = 0;
    }
    return result;
}

int mqtt_subscriber_topics() {
    for (int i = 0; i < topicCount; ++i) {
        std::printf("topic list : %s\n", gMqttDetails.topics[i]);
    }
    // The library writes the granted QoS back into the table it is given; a copy keeps
    // the settings that publishing reads on the OBD thread untouched.
    std::array<int, kMaxTopics> granted = gMqttDetails.qos;
    int rc = MQTTClient_subscribeMany(hMqttClient.load(), topicCount,
                                      const_cast<char* const*>(gMqttDetails.topics.data()),
                                      granted.data());
    // The broker may refuse a single topic (granted QoS 0x80) while the call succeeds.
    bool refused = false;
    for (int i = 0; i < topicCount; ++i) {
        if (granted[i] == 0x80) {
            refused = true;
        }
    }
    if (rc != MQTTCLIENT_SUCCESS || refused) {
        log_repeat(g_subscribe_fail_log, stdout,
                   "INTR_MQTT_ERROR : Fail to Subscribe with topics\n");
        return 0;
    }
    log_repeat_end(g_subscribe_fail_log);
    std::printf("INTR_MQTT_INFO : successfully Subscribed topics\n");
    return 1;
}

int MQTT_Disconnect() {
    int result = 1;
    MQTTClient client = hMqttClient.load();
    if (client != nullptr && MQTTClient_isConnected(client) == 1) {
        int rc = MQTTClient_unsubscribeMany(client, topicCount,
                                            const_cast<char* const*>(gMqttDetails.topics.data()));
        if (rc != MQTTCLIENT_SUCCESS) {
            std::printf("INTR_MQTT_ERROR : Fail to unsubscribe all topics \n");
            result = 0;
        }
        rc = MQTTClient_disconnect(client, 100);
        if (rc != MQTTCLIENT_SUCCESS) {
            std::printf("INTR_MQTT_ERROR : Fail to disconnect with MQTT Broker\n");
            result = 0;
        }
    } else {
        round_line("INTR_MQTT_ERROR : Device not connected with Server\n");
    }
    std::lock_guard<std::mutex> lock(g_publish_mutex);
    if (client != nullptr) {
        MQTTClient_destroy(&client);
        hMqttClient.store(nullptr);
        round_line("INTR_MQTT_ERROR : MQTT Handle distroied...\n");
    }
    if (g_payload_allocated) {
        free_payload_buffer_locked();
        round_line("INTR_MQTT_INFO : Payload buffer free\n");
    }
    return result;
}

int MQTT_Publish_Data(int topic_index, const char* text) {
    std::lock_guard<std::mutex> lock(g_publish_mutex);
    if (topic_index < 0 || topic_index >= topicCount || text == nullptr) {
        return 0;
    }
    std::size_t len = std::strlen(text);
    if (g_holding) {
        return hold_publish_locked(topic_index, text, len) ? 1 : 0;
    }
    if (!g_payload_allocated || !fit_payload_buffer_locked(len)) {
        return 0;
    }
    // While publishes are refused the payload line waits for the outcome: a refused one is
    // only counted with its failure, one that goes through is logged after its call.
    const bool refusing = repeat_active(g_send_fail_log);
    if (!refusing) {
        log_payload(text, len);
    }
    int rc = send_locked(topic_index, text, len);
    if (rc != MQTTCLIENT_SUCCESS) {
        log_repeat(g_send_fail_log, stdout, "INTR_MQTT_ERROR : Fail to send the data [%d]\n", rc);
        return 0;
    }
    if (refusing) {
        log_repeat_end(g_send_fail_log);
        log_payload(text, len);
    }
    return 1;
}

void mqtt_hold_early_publishes() {
    std::lock_guard<std::mutex> lock(g_publish_mutex);
    g_holding = true;
    g_hold_until = std::chrono::steady_clock::now() + kHoldWindow;
    g_hold_open.store(true);
}

void mqtt_install_publish_hook() {
    set_publish_hook(MQTT_Publish_Data, mqtt_wait_connected);
}

bool mqtt_wait_connected(int timeout_ms) {
    std::unique_lock<std::mutex> lock(g_link_wake_mutex);
    // While early publishes are held the link takes them: the caller need not wait.
    return g_link_wake.wait_for(lock, std::chrono::milliseconds(timeout_ms), [] {
        return giMQTTState.load() == kMqttStateConnected || g_hold_open.load();
    });
}

void route_arrived_message(const char* topic, int topic_len, const void* payload, int payload_len,
                           bool retained) {
    const char* cmd_topic = gMqttDetails.topics[kTopicCmd];
    std::size_t tlen = topic_len > 0 ? static_cast<std::size_t>(topic_len) : std::strlen(topic);
    if (tlen != std::strlen(cmd_topic) || std::memcmp(topic, cmd_topic, tlen) != 0) {
        return;
    }
    std::size_t len =
        payload != nullptr && payload_len > 0 ? static_cast<std::size_t>(payload_len) : 0;
    // Bounded before it is copied or parsed: a message too large or too deep is refused
    // whole, never cut.
    if (bound_incoming_message(static_cast<const char*>(payload), len) != 1) {
        return;
    }
    std::array<char, kArrivedBufSize> text{};
    if (len > 0) {
        std::memcpy(text.data(), payload, len);
    }
    text[len] = '\0';
    handle_incoming_packet(text.data(), retained);
}

void handle_incoming_packet(const char* text, bool retained) {
    cJSON* root = cJSON_Parse(text);
    if (root == nullptr) {
        std::printf("ERROR: Invalid JSON format.\n");
        return;
    }
    const cJSON* typ = cJSON_GetObjectItemCaseSensitive(root, "TYP");
    if (!cJSON_IsNumber(typ)) {
        std::printf("ERROR: 'TYP' field missing or not a number.\n");
        cJSON_Delete(root);
        return;
    }
    // Decoded here, once: the session and the relay thread take the typed value.
    int value = json_number_to_int(typ->valuedouble);
    if (value == kTypCommand) {
        command_for_can(text, command_from_text(text));
    } else if (value == kTypRelay) {
        route_relay_packet(text, root, retained);
    } else {
        std::printf("MQTT_ERROR : Unknown TYP value: %d\n", value);
    }
    cJSON_Delete(root);
}

void* proto_intrnl_mqtt_main(void*) {
    std::uint8_t reconnect_count = 0;
    mqtt_change_state(kMqttStateCreate);
    for (;;) {
        switch (giMQTTState.load()) {
            case kMqttStateCreate:
                next_or_retry(mqtt_init() == 1, kMqttStateConnect, g_create_fail_log,
                              "INTR_MQTT_ERROR : MQTT_INIT failed.\n");
                break;
            case kMqttStateConnect:
                if (mqtt_connect() == 1) {
                    mqtt_change_state(kMqttStateSubscribe);
                } else {
                    round_line("INTR_MQTT_ERROR : MQTT_CONNECT failed.\n");
                    mqtt_change_state(kMqttStateReconnect);
                }
                break;
            case kMqttStateReconnect:
                link_reconnect_step(reconnect_count);
                break;
            case kMqttStateSubscribe: {
                const bool subscribed = mqtt_subscriber_topics() == 1;
                if (subscribed) {
                    mqtt_send_held_publishes();
                }
                next_or_retry(subscribed, kMqttStateConnected, g_subscribe_fail_log,
                              "INTR_MQTT_ERROR : MQTT_SUBSCRIBE failed.\n");
                break;
            }
            case kMqttStateTeardown:
                link_teardown_step();
                break;
            case kMqttStateConnected: {
                mqtt_send_held_publishes();  // any that the library refused at the first go
                std::unique_lock<std::mutex> lock(g_link_wake_mutex);
                g_link_wake.wait_for(lock, kConnectedCheck,
                                     [] { return giMQTTState.load() != kMqttStateConnected; });
                break;
            }
            default:
                mqtt_change_state(kMqttStateCreate);
                break;
        }
    }
    return nullptr;
}
