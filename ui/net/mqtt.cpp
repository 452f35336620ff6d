/*
 * Keeps the front end connected to the broker and carries messages both ways. A worker thread
 * steps through the connection states in run(), while the library's callbacks, on its own threads,
 * set the state or hand a result to the waiting worker through finish(). Incoming payloads go
 * through dispatch_incoming, which checks, sorts and emits them as signals of the bridge; outgoing
 * ones go through the Publisher. The state is atomic, and stop_mutex_ guards the stop flag and the
 * connect and disconnect results. Handlers should be connected to the bridge before start(), as
 * messages can arrive soon after.
 */
#include "ui/net/mqtt.h"

#include <MQTTAsync.h>

#include <chrono>
#include <limits>

#include "common/broker_login.h"
#include "ui/base/log.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kConnectWait = 10s;    // longest wait for one connect attempt
constexpr auto kRetryDelay = 5s;      // after a lost or failed connection
constexpr auto kReconnectFirst = 1s;  // the library's first reconnect, doubling up to 5 s
constexpr auto kKeepAlive = 60s;
constexpr auto kStatePause = 1s;      // CONNECTING, SUBSCRIBED and WAIT passes
constexpr auto kStopDisconnect = 2s;  // grace for the DISCONNECT at shutdown

}  // namespace

const char* state_name(MQTTState state) {
    switch (state) {
        case MQTTState::INIT:
            return "INIT";
        case MQTTState::CONNECTING:
            return "CONNECTING";
        case MQTTState::CONNECTED:
            return "CONNECTED";
        case MQTTState::SUBSCRIBED:
            return "SUBSCRIBED";
        case MQTTState::WAIT:
            return "WAIT";
        case MQTTState::DISCONNECTED:
            return "DISCONNECTED";
    }
    return "UNKNOWN";
}

// The signals are emitted on the library's thread. Qt can queue their arguments to a receiver on
// another thread only if the types are registered.
MQTTBridge::MQTTBridge(QObject* parent) : QObject(parent) {
    qRegisterMetaType<MqttMessage>();
    qRegisterMetaType<ojson>();
}

bool publish_json(MqttPublisher& client, const std::string& topic, const ojson& message, int qos,
                  bool retain) {
    return client.publish(topic, to_wire(message), qos, retain);
}

// Accepts an empty string. For each multi-byte sequence it takes the length from the lead byte and
// gathers the code point from the rest: 0xC3 0xA9 has length 2, starts with 3 and becomes (3 << 6)
// | 0x29 = 0xE9.
bool is_valid_utf8(std::string_view s) {
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t len = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Checked before the continuation bytes are read, so a sequence cut off at the end does
        // not read past the view.
        if (i + len > n) {
            return false;
        }
        for (size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        // kMin is indexed by the sequence length. 0xC0 0x80 decodes to 0, below the 0x80 a
        // two-byte form must reach, and is refused; 0xED 0xA0 0x80 decodes to the surrogate 0xD800
        // and is refused too.
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

namespace {

// True when payload keeps the limits; otherwise logs the one line that drops it.
bool within_limits(std::string_view payload, const JsonLimits& limits, const char* source) {
    const std::string fault = json_bounds_fault(payload, limits);
    if (fault.empty()) {
        return true;
    }
    log_line(std::string("[MQTT] ") + source + " message dropped (" + fault +
             "): " + log_prefix(payload, kLoggedDropped));
    return false;
}

// Empty when a DTC reply (TYP 1, CMD 1) keeps the bounds on its codes, or message is
// not one; otherwise what it passed. Members that are not lists or not texts are left
// to the DTC page, which refuses them.
std::string dtc_reply_fault(const ojson& message) {
    // The object test must come first, as value() throws on other types; a missing member reads as
    // null and does not equal 1.
    if (!message.is_object() || message.value("TYP", ojson()) != 1 ||
        message.value("CMD", ojson()) != 1) {
        return {};
    }
    const auto data = message.find("DATA");
    if (data == message.end() || !data->is_object()) {
        return {};
    }
    std::size_t codes = 0;
    for (const char* kind : {"STRDTC", "PNDDTC", "PRMDTC"}) {
        const auto list = data->find(kind);
        if (list == data->end() || !list->is_array()) {
            continue;
        }
        // The limit holds for the three lists together, so lists of 10, 5 and 2 count as 17.
        // Elements that are not texts count as well.
        codes += list->size();
        for (const ojson& code : *list) {
            // Measured in bytes, not characters; a text of exactly kMaxDtcText bytes passes.
            if (code.is_string() && code.get_ref<const std::string&>().size() > kMaxDtcText) {
                return std::string("a code in ") + kind + " longer than " +
                       std::to_string(kMaxDtcText) + " bytes";
            }
        }
    }
    if (codes > kMaxDtcCodes) {
        return std::to_string(codes) + " codes, at most " + std::to_string(kMaxDtcCodes);
    }
    return {};
}

}  // namespace

// Called from the library's receive callback, so it must not touch widgets; it hands over by
// signal. payload points into a buffer that is released after the return. Topics other than the
// two below are ignored.
void dispatch_incoming(MQTTBridge& bridge, std::string_view topic, std::string_view payload) {
    if (topic == kTopicAppToUi) {
        // Runs on the raw bytes, so a message over the limits is dropped before the parser spends
        // memory on it.
        if (!within_limits(payload, kAppReplyLimits, "ECU")) {
            return;
        }
        MqttMessage m;
        // Tested before parsing, so that bytes that are not text are told apart from text that is
        // not JSON; receivers see the difference in kind.
        if (!is_valid_utf8(payload)) {
            m.kind = MqttMessage::Kind::Bytes;
            m.data = payload;
            log_line("[MQTT] Binary ECU message received");
        } else {
            ojson parsed = ojson::parse(payload, nullptr, false);
            if (parsed.is_discarded()) {
                m.kind = MqttMessage::Kind::Text;
                m.data = payload;
                log_line("[MQTT] Non-JSON ECU message: " + log_prefix(payload, kLoggedPayload));
            } else if (const std::string fault = dtc_reply_fault(parsed); !fault.empty()) {
                log_line("[MQTT] ECU message dropped (" + fault +
                         "): " + log_prefix(payload, kLoggedDropped));
                return;
            } else {
                m.kind = MqttMessage::Kind::Json;
                m.json = std::move(parsed);
                log_line("[MQTT] ECU message received: " + log_prefix(payload, kLoggedPayload));
            }
        }
        // Reached for JSON, plain text and bytes alike; a message over a limit has returned
        // earlier.
        emit bridge.message_received(m);
    } else if (topic == kTopicFotaToUi) {
        // Stricter than the topic above: text that is not JSON and binary data are logged and not
        // passed on, so ota_received carries parsed JSON alone.
        if (!within_limits(payload, kOtaReplyLimits, "OTA")) {
            return;
        }
        if (!is_valid_utf8(payload)) {
            log_line("[MQTT] Binary OTA message received");
            return;
        }
        ojson parsed = ojson::parse(payload, nullptr, false);
        if (parsed.is_discarded()) {
            log_line("[MQTT] Non-JSON OTA message: " + log_prefix(payload, kLoggedPayload));
            return;
        }
        log_line("[MQTT] OTA message received: " + log_prefix(payload, kLoggedPayload));
        emit bridge.ota_received(parsed);
    }
}

namespace {

// The library's error text in the form the link's log lines have always carried:
// "MQTT error [<code>]: <text>", the text from the library's report when it gave one,
// otherwise the library's description of the code.
std::string paho_error(int code, const char* message = nullptr) {
    std::string text = "MQTT error [" + std::to_string(code) + "]";
    // An empty text counts like none. If the library has no description either, the result is the
    // code alone, as in "MQTT error [-1]".
    if (message == nullptr || *message == '\0') {
        message = MQTTAsync_strerror(code);
    }
    if (message != nullptr && *message != '\0') {
        text += std::string(": ") + message;
    }
    return text;
}

}  // namespace

// Publishing through the library's client, which takes publish calls from any thread;
// a publish while no connection exists is refused by the library and reported here.
class MQTTClientThread::Publisher : public MqttPublisher {
public:
    explicit Publisher(void* client) : client_(client) {}
    bool publish(const std::string& topic, const std::string& payload, int qos,
                 bool retain) override {
        // The publisher is created even when the library client could not be, so callers get a
        // false result here and need no check of their own.
        if (client_ == nullptr) {
            log_line("[MQTT] Publish on " + topic + " failed: no client");
            return false;
        }
        // payloadlen is an int, so a larger size would not survive the conversion.
        if (payload.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
            log_line("[MQTT] Publish on " + topic + " failed: a payload of " +
                     std::to_string(payload.size()) + " bytes");
            return false;
        }
        MQTTAsync_message message = MQTTAsync_message_initializer;
        // The library copies the payload before the call returns.
        message.payload = const_cast<char*>(payload.data());
        message.payloadlen = static_cast<int>(payload.size());
        message.qos = qos;
        message.retained = retain ? 1 : 0;
        // Success means that the library has accepted the message, not that the broker has it. No
        // response options are passed, so a later failure is not reported here.
        const int rc = MQTTAsync_sendMessage(client_, topic.c_str(), &message, nullptr);
        if (rc != MQTTASYNC_SUCCESS) {
            log_line("[MQTT] Publish on " + topic + " failed: " + paho_error(rc));
            return false;
        }
        return true;
    }

private:
    // Borrowed: MQTTClientThread destroys the handle, so this object must not publish after that.
    void* const client_;
};

// The library's callbacks, run on its send and receive threads. Each hands over to the
// client object in `context` at once.
struct MQTTClientThread::Callbacks {
    static MQTTClientThread& self(void* context) {
        return *static_cast<MQTTClientThread*>(context);
    }
    // The library calls this after the first connection and after each automatic reconnection,
    // which is why the subscriptions are made in on_connect and not in attempt_connect.
    static void connected(void* context, char* /*cause*/) { self(context).on_connect(); }
    static void connection_lost(void* context, char* /*cause*/) { self(context).on_disconnect(); }
    // Decodes the payload in the library's buffer, then gives the buffer back.
    static int message_arrived(void* context, char* topic, int topic_length,
                               MQTTAsync_message* message) {
        // A length of 0 means that the topic is a terminated string; otherwise the given length
        // counts.
        const std::string_view name =
            topic_length > 0 ? std::string_view(topic, static_cast<std::size_t>(topic_length))
                             : std::string_view(topic);
        // The payload has no terminator, so its length is the one thing that bounds it.
        const std::string_view payload(
            static_cast<const char*>(message->payload),
            message->payloadlen > 0 ? static_cast<std::size_t>(message->payloadlen) : 0);
        try {
            dispatch_incoming(self(context).bridge_, name, payload);
        } catch (const std::exception& e) {
            // Nothing may unwind into the library's thread; the buffer is given back.
            log_line(std::string("[MQTT] Incoming message not handled: ") + e.what());
        }
        // Returning 1 tells the library that the message was taken, which makes this callback
        // responsible for freeing both message and topic. Returning 0 would have it delivered
        // again.
        MQTTAsync_freeMessage(&message);
        MQTTAsync_free(topic);
        return 1;
    }
    // After the client is closed: messages still on their way are given back unread.
    static int message_dropped(void*, char* topic, int, MQTTAsync_message* message) {
        MQTTAsync_freeMessage(&message);
        MQTTAsync_free(topic);
        return 1;
    }
    // Wakes attempt_connect with the result but leaves the state alone; on_connect sets that.
    static void connect_done(void* context, MQTTAsync_successData*) {
        MQTTClientThread& c = self(context);
        c.finish(c.connect_result_, Outcome::kDone, 0, nullptr);
    }
    // The library may give no failure details, so each use of the pointer falls back to the
    // general failure code and no text.
    static void connect_failed(void* context, MQTTAsync_failureData* failure) {
        MQTTClientThread& c = self(context);
        c.finish(c.connect_result_, Outcome::kFailed,
                 failure != nullptr ? failure->code : MQTTASYNC_FAILURE,
                 failure != nullptr ? failure->message : nullptr);
    }
    // Logged without another try; the next connection subscribes again.
    static void subscribe_failed(void*, MQTTAsync_failureData* failure) {
        log_line("[MQTT] Subscribe failed: " +
                 paho_error(failure != nullptr ? failure->code : MQTTASYNC_FAILURE,
                            failure != nullptr ? failure->message : nullptr));
    }
    static void disconnect_done(void* context, MQTTAsync_successData*) {
        MQTTClientThread& c = self(context);
        c.finish(c.disconnect_result_, Outcome::kDone, 0, nullptr);
    }
    static void disconnect_failed(void* context, MQTTAsync_failureData* failure) {
        MQTTClientThread& c = self(context);
        c.finish(c.disconnect_result_, Outcome::kFailed,
                 failure != nullptr ? failure->code : MQTTASYNC_FAILURE,
                 failure != nullptr ? failure->message : nullptr);
    }
};

// Creates the client and its callbacks without connecting; that waits for start(). If a step
// fails, async_ stays null, and publishing, connecting and the destructor each check for that.
MQTTClientThread::MQTTClientThread(MQTTBridge& bridge, std::string broker_address, int broker_port)
    : bridge_(bridge), broker_address_(std::move(broker_address)), broker_port_(broker_port) {
    const std::string uri = "tcp://" + broker_address_ + ":" + std::to_string(broker_port_);
    // No persistence: nothing of the link is kept on disk. An empty client
    // identifier lets the broker assign one (clean session).
    MQTTAsync handle = nullptr;
    int rc = MQTTAsync_create(&handle, uri.c_str(), "", MQTTCLIENT_PERSISTENCE_NONE, nullptr);
    if (rc != MQTTASYNC_SUCCESS) {
        log_line("[MQTT] Creating the client for " + uri + " failed: " + paho_error(rc));
    } else {
        // Callbacks have to be set before the first connect, as the library refuses a change while
        // one is under way.
        rc = MQTTAsync_setCallbacks(handle, this, &Callbacks::connection_lost,
                                    &Callbacks::message_arrived, nullptr);
        if (rc == MQTTASYNC_SUCCESS) {
            rc = MQTTAsync_setConnected(handle, this, &Callbacks::connected);
        }
        if (rc != MQTTASYNC_SUCCESS) {
            log_line("[MQTT] Setting the client's callbacks failed: " + paho_error(rc));
            MQTTAsync_destroy(&handle);
            handle = nullptr;
        }
    }
    async_ = handle;
    // The publisher copies the handle, so it is made after async_ has its final value.
    publisher_ = std::make_unique<Publisher>(async_);
}

// The order matters: the worker is stopped and joined first because it uses the handle, then the
// callbacks are detached, then the link is closed, and the handle is destroyed last.
MQTTClientThread::~MQTTClientThread() {
    {
        std::lock_guard<std::mutex> lock(stop_mutex_);
        // Set under the lock, so that a waiting thread cannot miss it between testing the flag and
        // going to sleep.
        stop_ = true;
    }
    stop_cv_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
    if (async_ == nullptr) {
        return;
    }
    // From here on nothing reaches this object's state or the bridge.
    if (MQTTAsync_setCallbacks(async_, nullptr, nullptr, &Callbacks::message_dropped, nullptr) !=
            MQTTASYNC_SUCCESS ||
        MQTTAsync_setConnected(async_, nullptr, nullptr) != MQTTASYNC_SUCCESS) {
        log_line(
            "[MQTT] Clearing the client's callbacks at shutdown failed (a connect is under way)");
    }
    disconnect_at_stop();
    // Also ends the library's threads, this being the process's only client.
    MQTTAsync handle = async_;
    MQTTAsync_destroy(&handle);
    async_ = nullptr;
}

// Gives the broker an orderly DISCONNECT when a connection exists. It waits for the outcome for
// kStopDisconnect at most, so an unresponsive broker cannot hold up the shutdown for longer than
// that.
void MQTTClientThread::disconnect_at_stop() {
    if (MQTTAsync_isConnected(async_) == 0) {
        return;
    }
    MQTTAsync_disconnectOptions options = MQTTAsync_disconnectOptions_initializer;
    options.onSuccess = &Callbacks::disconnect_done;
    options.onFailure = &Callbacks::disconnect_failed;
    options.context = this;
    const int rc = MQTTAsync_disconnect(async_, &options);
    if (rc != MQTTASYNC_SUCCESS) {
        log_line("[MQTT] Disconnect at shutdown failed: " + paho_error(rc));
        return;
    }
    // The stop flag is set already: wait on the result alone.
    std::unique_lock<std::mutex> lock(stop_mutex_);
    if (!stop_cv_.wait_for(lock, kStopDisconnect,
                           [this] { return disconnect_result_.outcome != Outcome::kPending; })) {
        return;
    }
    if (disconnect_result_.outcome == Outcome::kFailed) {
        log_line("[MQTT] Disconnect at shutdown failed: " +
                 paho_error(disconnect_result_.code, disconnect_result_.message.c_str()));
    }
}

// A second call does nothing while the first thread is still held.
void MQTTClientThread::start() {
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { run(); });
    }
}

// Can be called before start(). The reference lasts as long as this object.
MqttPublisher& MQTTClientThread::client() {
    return *publisher_;
}

bool MQTTClientThread::stopping() {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    return stop_;
}

// Sleeps unless a stop is asked for. Returns true when the time ran out and false on a stop, so
// run() can assign it straight to its loop flag. A wake-up from finish() does not shorten it, as
// the predicate looks at stop_ alone.
bool MQTTClientThread::pause(std::chrono::milliseconds how_long) {
    std::unique_lock<std::mutex> lock(stop_mutex_);
    return !stop_cv_.wait_for(lock, how_long, [this] { return stop_; });
}

// Waits until finish() fills in result, the time is up or a stop is asked for. The copy is made
// under the lock; an outcome of kPending in it means that no answer came before the wait ended.
MQTTClientThread::Result MQTTClientThread::wait_result(const Result& result,
                                                       std::chrono::milliseconds how_long) {
    std::unique_lock<std::mutex> lock(stop_mutex_);
    stop_cv_.wait_for(lock, how_long,
                      [this, &result] { return stop_ || result.outcome != Outcome::kPending; });
    return result;
}

// Counterpart of wait_result, called on the library's threads. The text is copied because the
// library's pointer need not outlive the callback; null becomes an empty string.
void MQTTClientThread::finish(Result& result, Outcome outcome, int code, const char* message) {
    {
        std::lock_guard<std::mutex> lock(stop_mutex_);
        result.outcome = outcome;
        result.code = code;
        result.message = message != nullptr ? message : "";
    }
    stop_cv_.notify_all();
}

// Changes the state only if it is still from, so a change made by a callback meanwhile wins. If
// the link drops during the pause in SUBSCRIBED, the state is already DISCONNECTED, the step to
// WAIT fails and the loop handles the loss.
bool MQTTClientThread::advance(MQTTState from, MQTTState to) {
    return state_.compare_exchange_strong(from, to);
}

// The usual path is INIT, CONNECTING, CONNECTED, SUBSCRIBED, WAIT. A lost link goes through
// DISCONNECTED back to CONNECTING, where the loop idles until the library's reconnection makes
// on_connect set CONNECTED.
void MQTTClientThread::run() {
    bool running = true;
    while (running) {
        switch (state_.load()) {
            case MQTTState::INIT:
                attempt_connect();
                break;
            case MQTTState::CONNECTING:
            case MQTTState::WAIT:
                running = pause(kStatePause);
                break;
            case MQTTState::CONNECTED:
                log_line("[State] CONNECTED → Ready to receive messages...");
                advance(MQTTState::CONNECTED, MQTTState::SUBSCRIBED);
                break;
            case MQTTState::SUBSCRIBED:
                // Sent with QoS 1 and retained, so the broker keeps it for a subscriber that comes
                // later. The state is passed once per connection, so it goes out again after a
                // reconnection.
                publish_json(*publisher_, kTopicUiToApp, ojson{{"TYP", 1}, {"CMD", 11}}, 1, true);
                running = pause(kStatePause);
                advance(MQTTState::SUBSCRIBED, MQTTState::WAIT);
                break;
            case MQTTState::DISCONNECTED:
                log_line("[State] DISCONNECTED → Retrying in 5 seconds...");
                // Before the first success the library does not reconnect by itself, so the next
                // state is INIT for a new attempt. After it, the library retries on its own, and a
                // second connect from here would compete with that.
                running = pause(kRetryDelay);
                // A CONNECTED set by the callback meanwhile stays.
                advance(MQTTState::DISCONNECTED,
                        never_connected_ ? MQTTState::INIT : MQTTState::CONNECTING);
                break;
        }
        // attempt_connect returns nothing, so a stop asked for during it is noticed here.
        running = running && !stopping();
    }
}

// Makes one attempt and blocks the worker until it succeeds, fails, times out or a stop is asked
// for. Failures leave the state at DISCONNECTED, so run() tries again after kRetryDelay.
void MQTTClientThread::attempt_connect() {
    log_line("[State] INIT → CONNECTING");
    // Set before the connect call; set later, it could overwrite the CONNECTED of a quick
    // callback.
    state_ = MQTTState::CONNECTING;
    log_line("[MQTT] Connecting to " + broker_address_ + ":" + std::to_string(broker_port_));
    MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer;
    options.MQTTVersion = MQTTVERSION_3_1_1;
    options.cleansession = 1;
    options.keepAliveInterval = static_cast<int>(kKeepAlive.count());
    options.connectTimeout = static_cast<int>(kConnectWait.count());
    options.automaticReconnect = 1;
    options.minRetryInterval = static_cast<int>(kReconnectFirst.count());
    options.maxRetryInterval = static_cast<int>(kRetryDelay.count());
    options.onSuccess = &Callbacks::connect_done;
    options.onFailure = &Callbacks::connect_failed;
    options.context = this;
    // The front end's broker login; without its credential file it connects without a
    // user name and the broker decides. The password is never logged; the library keeps
    // its own copies of both for its reconnections.
    const std::string login_path = broker_login_path("ui");
    BrokerLogin login;
    std::string login_error;
    const BrokerLoginResult login_result = read_broker_login(login_path, login, login_error);
    if (login_result == BrokerLoginResult::kOk) {
        // These point into login, which therefore has to stay unchanged until MQTTAsync_connect
        // has returned.
        options.username = login.username.c_str();
        options.password = login.password.c_str();
    }
    // Logged on the first attempt alone, so that the retries do not repeat it every few seconds.
    if (!login_logged_) {
        login_logged_ = true;
        log_line("[MQTT] " + broker_login_text(login_result, login_path, login, login_error));
    }
    if (async_ == nullptr) {
        clear_broker_login(login);
        log_line("[MQTT] Connect exception: no client");
        state_ = MQTTState::DISCONNECTED;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(stop_mutex_);
        // Reset before connecting, since the callback may run before MQTTAsync_connect returns and
        // its result would be wiped. It also removes the outcome of the previous attempt.
        connect_result_ = Result{};
    }
    const int rc = MQTTAsync_connect(async_, &options);
    clear_broker_login(login);
    if (rc != MQTTASYNC_SUCCESS) {
        log_line("[MQTT] Connect exception: " + paho_error(rc));
        state_ = MQTTState::DISCONNECTED;
        return;
    }
    // Waits 11 s, one more than the library's own connect timeout, so that the library's report
    // normally comes first and the log gets its reason.
    const Result result = wait_result(connect_result_, kConnectWait + 1s);
    switch (result.outcome) {
        case Outcome::kDone:
            // The state is left to on_connect, which also subscribes; setting it here could
            // overwrite a later disconnect.
            never_connected_ = false;
            break;
        case Outcome::kFailed:
            // A refusal by the broker comes back as its CONNACK code (1 to 5).
            if (result.code > 0) {
                log_line("[MQTT] Connection failed with code " + std::to_string(result.code));
            } else {
                log_line("[MQTT] Connect exception: " +
                         paho_error(result.code, result.message.c_str()));
            }
            state_ = MQTTState::DISCONNECTED;
            break;
        case Outcome::kPending:
            // No answer in time; when the thread is asked to stop, the loop ends silently.
            if (!stopping()) {
                log_line("[MQTT] Connect exception: no answer from the broker");
            }
            state_ = MQTTState::DISCONNECTED;
            break;
    }
}

// Runs on the library's thread for each connection. Sessions are clean, so the broker has
// forgotten the subscriptions and they are made again each time. A subscription that fails is
// logged and does not stop the other one.
void MQTTClientThread::on_connect() {
    log_line("[MQTT] Connected successfully to broker!");
    never_connected_ = false;
    state_ = MQTTState::CONNECTED;
    for (const char* topic : {kTopicAppToUi, kTopicFotaToUi}) {
        MQTTAsync_responseOptions options = MQTTAsync_responseOptions_initializer;
        options.onFailure = &Callbacks::subscribe_failed;
        options.context = this;
        const int rc = MQTTAsync_subscribe(async_, topic, 0, &options);
        if (rc != MQTTASYNC_SUCCESS) {
            log_line("[MQTT] Subscribe failed: " + paho_error(rc));
        }
    }
    // 3 is the command that the DTC page sends as its idle command.
    publish_json(*publisher_, kTopicUiToApp, ojson{{"TYP", 1}, {"CMD", 3}});
}

// Only records the loss, as a callback must not block; the worker finds the new state at its next
// pass, up to 1 s later when it is pausing in WAIT.
void MQTTClientThread::on_disconnect() {
    log_line("[MQTT] Disconnected from broker.");
    state_ = MQTTState::DISCONNECTED;
}
