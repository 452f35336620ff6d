#include "ui/net/mqtt.h"

#include <MQTTAsync.h>
#include <mqtt/async_client.h>

#include <chrono>

#include "common/broker_login.h"
#include "ui/base/log.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kConnectWait = 10s;    // longest wait for one connect attempt
constexpr auto kRetryDelay = 5s;      // after a lost or failed connection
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

MQTTBridge::MQTTBridge(QObject* parent) : QObject(parent) {
    qRegisterMetaType<MqttMessage>();
    qRegisterMetaType<ojson>();
}

bool publish_json(MqttPublisher& client, const std::string& topic, const ojson& message, int qos,
                  bool retain) {
    return client.publish(topic, to_wire(message), qos, retain);
}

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
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

namespace {

// True when payload keeps the limits; otherwise logs the one line that drops it.
bool within_limits(const std::string& payload, const JsonLimits& limits, const char* source) {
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
        codes += list->size();
        for (const ojson& code : *list) {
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

void dispatch_incoming(MQTTBridge& bridge, const std::string& topic, const std::string& payload) {
    if (topic == kTopicAppToUi) {
        if (!within_limits(payload, kAppReplyLimits, "ECU")) {
            return;
        }
        MqttMessage m;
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
        emit bridge.message_received(m);
    } else if (topic == kTopicFotaToUi) {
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

// Publishing through the Paho client; a publish while no connection exists is
// refused by the library and reported here.
class MQTTClientThread::Publisher : public MqttPublisher {
public:
    explicit Publisher(mqtt::async_client& client) : client_(client) {}
    bool publish(const std::string& topic, const std::string& payload, int qos,
                 bool retain) override {
        try {
            client_.publish(topic, payload.data(), payload.size(), qos, retain);
            return true;
        } catch (const mqtt::exception& e) {
            log_line("[MQTT] Publish on " + topic + " failed: " + e.what());
            return false;
        }
    }

private:
    mqtt::async_client& client_;
};

MQTTClientThread::MQTTClientThread(MQTTBridge& bridge, std::string broker_address, int broker_port)
    : bridge_(bridge), broker_address_(std::move(broker_address)), broker_port_(broker_port) {
    // The link is plain TCP on the loopback: the library's SSL start-up (error strings,
    // algorithm tables, some 3 MiB of libcrypto) is of no use and is skipped.
    static std::once_flag library_init;
    std::call_once(library_init, [] {
        MQTTAsync_init_options options = MQTTAsync_init_options_initializer;
        options.do_openssl_init = 0;
        MQTTAsync_global_init(&options);
    });
    const std::string uri = "tcp://" + broker_address_ + ":" + std::to_string(broker_port_);
    // No persistence: nothing of the link is kept on disk. An empty client
    // identifier lets the broker assign one (clean session).
    async_ = std::make_unique<mqtt::async_client>(uri, "", nullptr);
    publisher_ = std::make_unique<Publisher>(*async_);
    async_->set_connected_handler([this](const std::string&) { on_connect(); });
    async_->set_connection_lost_handler([this](const std::string&) { on_disconnect(); });
    async_->set_message_callback([this](mqtt::const_message_ptr msg) {
        dispatch_incoming(bridge_, msg->get_topic(), msg->get_payload_str());
    });
}

MQTTClientThread::~MQTTClientThread() {
    {
        std::lock_guard<std::mutex> lock(stop_mutex_);
        stop_ = true;
    }
    stop_cv_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
    async_->disable_callbacks();
    try {
        if (async_->is_connected()) {
            async_->disconnect()->wait_for(kStopDisconnect);
        }
    } catch (const mqtt::exception& e) {
        log_line(std::string("[MQTT] Disconnect at shutdown failed: ") + e.what());
    }
}

void MQTTClientThread::start() {
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { run(); });
    }
}

MqttPublisher& MQTTClientThread::client() {
    return *publisher_;
}

bool MQTTClientThread::pause(std::chrono::milliseconds how_long) {
    std::unique_lock<std::mutex> lock(stop_mutex_);
    return !stop_cv_.wait_for(lock, how_long, [this] { return stop_; });
}

bool MQTTClientThread::advance(MQTTState from, MQTTState to) {
    return state_.compare_exchange_strong(from, to);
}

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
                publish_json(*publisher_, kTopicUiToApp, ojson{{"TYP", 1}, {"CMD", 11}}, 1, true);
                running = pause(kStatePause);
                advance(MQTTState::SUBSCRIBED, MQTTState::WAIT);
                break;
            case MQTTState::DISCONNECTED:
                log_line("[State] DISCONNECTED → Retrying in 5 seconds...");
                running = pause(kRetryDelay);
                // A CONNECTED set by the callback meanwhile stays.
                advance(MQTTState::DISCONNECTED,
                        never_connected_ ? MQTTState::INIT : MQTTState::CONNECTING);
                break;
        }
        if (running) {
            std::lock_guard<std::mutex> lock(stop_mutex_);
            running = !stop_;
        }
    }
}

void MQTTClientThread::attempt_connect() {
    log_line("[State] INIT → CONNECTING");
    state_ = MQTTState::CONNECTING;
    log_line("[MQTT] Connecting to " + broker_address_ + ":" + std::to_string(broker_port_));
    auto builder = mqtt::connect_options_builder()
                       .mqtt_version(MQTTVERSION_3_1_1)
                       .clean_session(true)
                       .keep_alive_interval(60s)
                       .connect_timeout(kConnectWait)
                       .automatic_reconnect(1s, kRetryDelay);
    // The front end's broker login; without its credential file it connects without a
    // user name and the broker decides. The password is never logged.
    const std::string login_path = broker_login_path("ui");
    BrokerLogin login;
    std::string login_error;
    const BrokerLoginResult login_result = read_broker_login(login_path, login, login_error);
    if (login_result == BrokerLoginResult::kOk) {
        builder.user_name(login.username).password(login.password);
    }
    if (!login_logged_) {
        login_logged_ = true;
        log_line("[MQTT] " + broker_login_text(login_result, login_path, login, login_error));
    }
    auto opts = builder.finalize();
    clear_broker_login(login);
    try {
        auto token = async_->connect(opts);
        if (!token->wait_for(kConnectWait + 1s)) {
            log_line("[MQTT] Connect exception: no answer from the broker");
            state_ = MQTTState::DISCONNECTED;
            return;
        }
        never_connected_ = false;
    } catch (const mqtt::exception& e) {
        // A refusal by the broker comes back as its CONNACK code (1 to 5).
        if (e.get_return_code() > 0) {
            log_line("[MQTT] Connection failed with code " + std::to_string(e.get_return_code()));
        } else {
            log_line(std::string("[MQTT] Connect exception: ") + e.what());
        }
        state_ = MQTTState::DISCONNECTED;
    }
}

void MQTTClientThread::on_connect() {
    log_line("[MQTT] Connected successfully to broker!");
    never_connected_ = false;
    state_ = MQTTState::CONNECTED;
    try {
        async_->subscribe(kTopicAppToUi, 0);
        async_->subscribe(kTopicFotaToUi, 0);
    } catch (const mqtt::exception& e) {
        log_line(std::string("[MQTT] Subscribe failed: ") + e.what());
    }
    publish_json(*publisher_, kTopicUiToApp, ojson{{"TYP", 1}, {"CMD", 3}});
}

void MQTTClientThread::on_disconnect() {
    log_line("[MQTT] Disconnected from broker.");
    state_ = MQTTState::DISCONNECTED;
}
