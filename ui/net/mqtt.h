#pragma once

// The front end's one broker connection.
//
// MQTTClientThread runs the connection state machine on a thread of its own;
// the client library's network thread runs the callbacks and decodes incoming
// payloads, which reach the GUI thread only as value copies through the queued
// signals of MQTTBridge. Every page publishes through client().
//
// The client library is Paho's asynchronous C client in its build without TLS
// (libpaho-mqtt3a): the link is plain TCP on the loopback, so neither OpenSSL nor
// a C++ wrapper is loaded. It runs two threads of its own (send and receive),
// started at the first connect.

#include <QMetaType>
#include <QObject>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/json_bounds.h"
#include "common/json_text.h"

inline constexpr char kTopicUiToApp[] = "dt/ui_to_app/cmd";
inline constexpr char kTopicAppToUi[] = "dt/app_to_ui/resp";
inline constexpr char kTopicUiToFota[] = "dt/ui_to_fota/cmd";
inline constexpr char kTopicFotaToUi[] = "dt/fota_to_ui/resp";

// Bounds of an incoming payload, checked before it is parsed; a payload past one is
// dropped with one log line. From the daemon: its longest reply is the live reply (its
// buffer holds 4096 bytes), a DTC reply holds at most 3072 bytes, so at most 384 codes
// of 8 bytes ("P0301",) in a kind; three levels deep; its texts are status words, DTC
// texts, short keys and "--". From the update service: a check reply with its changelog.
inline constexpr JsonLimits kAppReplyLimits{
    .max_bytes = 8192, .max_depth = 8, .max_text = 64, .max_members = 384};
inline constexpr JsonLimits kOtaReplyLimits{
    .max_bytes = 16384, .max_depth = 8, .max_text = 2048, .max_members = 100};
// A DTC reply holds at most this many codes in its three kinds together (what app's
// 3072-byte reply can hold), each a text of at most kMaxDtcText bytes (a DTC text is 5).
inline constexpr std::size_t kMaxDtcCodes = 384;
inline constexpr std::size_t kMaxDtcText = 8;
// Longest quote of a received payload in a log line, and of a dropped one.
inline constexpr std::size_t kLoggedPayload = 200;
inline constexpr std::size_t kLoggedDropped = 40;

enum class MQTTState { INIT, CONNECTING, CONNECTED, SUBSCRIBED, WAIT, DISCONNECTED };
const char* state_name(MQTTState state);

// A payload from app: parsed JSON, UTF-8 text that is not JSON, or raw bytes
// that are not UTF-8.
struct MqttMessage {
    enum class Kind { Json, Text, Bytes };
    Kind kind = Kind::Json;
    ojson json;        // Kind::Json
    std::string data;  // Kind::Text (the text) and Kind::Bytes (the bytes)
};
Q_DECLARE_METATYPE(MqttMessage)
Q_DECLARE_METATYPE(ojson)

class MQTTBridge : public QObject {
    Q_OBJECT
public:
    explicit MQTTBridge(QObject* parent = nullptr);

signals:
    void message_received(const MqttMessage& message);
    void ota_received(const ojson& message);
};

// Publishing side of the link. Callable from any thread.
class MqttPublisher {
public:
    virtual ~MqttPublisher() = default;
    // True when the client library took the message.
    virtual bool publish(const std::string& topic, const std::string& payload, int qos = 0,
                         bool retain = false) = 0;
};

// Publishes a JSON message in the wire form.
bool publish_json(MqttPublisher& client, const std::string& topic, const ojson& message,
                  int qos = 0, bool retain = false);

bool is_valid_utf8(std::string_view bytes);

// Decodes one incoming payload and emits it through the bridge as its topic
// asks; logs what it got. Runs on the network thread. The payload is read in
// place: only what passed the topic's bounds is copied.
void dispatch_incoming(MQTTBridge& bridge, std::string_view topic, std::string_view payload);

class MQTTClientThread {
public:
    // Creates the client and sets its callbacks; no network activity yet.
    explicit MQTTClientThread(MQTTBridge& bridge, std::string broker_address = "localhost",
                              int broker_port = 1883);
    // Stops the loop and closes the connection.
    ~MQTTClientThread();
    MQTTClientThread(const MQTTClientThread&) = delete;
    MQTTClientThread& operator=(const MQTTClientThread&) = delete;

    // Starts the connection loop on its own thread.
    void start();
    MqttPublisher& client();
    MQTTState state() const { return state_.load(); }

private:
    class Publisher;
    struct Callbacks;

    // How the last connect or disconnect request ended, as the library reported it.
    enum class Outcome { kPending, kDone, kFailed };
    struct Result {
        Outcome outcome = Outcome::kPending;
        int code = 0;
        std::string message;
    };

    void run();
    void attempt_connect();
    bool advance(MQTTState from, MQTTState to);
    bool stopping();
    // Sleeps; returns false when the thread is asked to stop meanwhile.
    bool pause(std::chrono::milliseconds how_long);
    // Waits for `result` to leave kPending, at most how_long and not past a stop
    // request; returns a copy of it.
    Result wait_result(const Result& result, std::chrono::milliseconds how_long);
    // Called on the library's threads: records a request's end and wakes the waiter.
    void finish(Result& result, Outcome outcome, int code, const char* message);
    void disconnect_at_stop();

    void on_connect();
    void on_disconnect();

    MQTTBridge& bridge_;
    const std::string broker_address_;
    const int broker_port_;
    std::atomic<MQTTState> state_{MQTTState::INIT};
    // True until a connect attempt has succeeded once; until then the library
    // does not reconnect by itself and the loop starts each attempt.
    std::atomic<bool> never_connected_{true};
    // The broker login's outcome is logged at the first connect attempt only.
    bool login_logged_ = false;
    // The library's client handle (an MQTTAsync); null when creating it failed, and
    // then every publish is refused and the loop logs each connect attempt's failure.
    void* async_ = nullptr;
    std::unique_ptr<Publisher> publisher_;

    // Guards stop_ and both results; stop_cv_ wakes the loop for either.
    std::mutex stop_mutex_;
    std::condition_variable stop_cv_;
    bool stop_ = false;
    Result connect_result_;
    Result disconnect_result_;
    std::thread thread_;
};
