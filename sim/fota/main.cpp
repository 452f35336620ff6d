// sim_fota: a stand-in for the station's update service. It answers the front end's update
// commands on the local broker as a scenario says, and takes a new scenario on its control
// topic.
//
//   sim_fota [--broker HOST] [--port N] [--scenario FILE]
//
// The broker library's callbacks and the signal thread only put copies into the inbox; the
// main thread takes them out, decides, and sends the planned replies when they are due,
// waiting on the inbox until the next one.
#include <MQTTAsync.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/broker_login.h"
#include "sim/base/program_start.h"
#include "sim/fota/fota_inbox.h"
#include "sim/fota/fota_log.h"
#include "sim/fota/fota_plan.h"
#include "sim/fota/fota_scenario.h"

namespace {

using namespace fota;
using Clock = std::chrono::steady_clock;

constexpr const char* kCmdTopic = "dt/ui_to_fota/cmd";
constexpr const char* kRespTopic = "dt/fota_to_ui/resp";
constexpr const char* kScenarioTopic = "sim/fota/scenario";
constexpr const char* kStateTopic = "sim/fota/state";
constexpr int kRespQos = 0;
constexpr int kStateQos = 1;
constexpr int kSubscribeQos = 1;

constexpr std::size_t kMaxLoggedPayload = 300;
constexpr int kKeepAliveS = 20;
constexpr int kMinRetryS = 1;  // reconnect pauses double from here ...
constexpr int kMaxRetryS = 2;  // ... up to here, so a restarted broker is found quickly
constexpr int kDisconnectTimeoutMs = 1000;
constexpr auto kDisconnectWait = std::chrono::seconds(3);
constexpr int kGrantRefused = 0x80;

struct Options {
    std::string broker = "127.0.0.1";
    int port = 1883;
    std::string scenario;
};

std::string paho_error(int rc) {
    const char* text = MQTTAsync_strerror(rc);
    return "rc " + std::to_string(rc) + (text != nullptr ? std::string(" ") + text : "");
}

// A payload as one log line: control characters as blanks, long ones cut.
std::string printable(const std::string& text) {
    std::string out = text.substr(0, kMaxLoggedPayload);
    std::replace_if(
        out.begin(), out.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }, ' ');
    if (text.size() > kMaxLoggedPayload) {
        out += "... (" + std::to_string(text.size()) + " bytes)";
    }
    return out;
}

// ---- the service: the running scenario and the replies still to send ----

struct Pending {
    Clock::time_point due;
    int command = 0;
    std::string payload;
};

struct Service {
    MQTTAsync paho = nullptr;  // the broker client
    Inbox* inbox = nullptr;
    std::string uri;
    fota::Scenario scenario;
    std::deque<Pending> pending;  // in the order of their due times
};

bool send_text(Service& svc, const char* topic, const std::string& text, int qos) {
    MQTTAsync_message msg = MQTTAsync_message_initializer;
    msg.payload = const_cast<char*>(text.data());  // the library copies it
    msg.payloadlen = static_cast<int>(text.size());
    msg.qos = qos;
    msg.retained = 0;
    const int rc = MQTTAsync_sendMessage(svc.paho, topic, &msg, nullptr);
    if (rc != MQTTASYNC_SUCCESS) {
        log_error(std::string("publish on ") + topic + " failed (" + paho_error(rc) +
                  "): " + printable(text));
        return false;
    }
    return true;
}

void publish_state(Service& svc, const std::string& text) {
    if (send_text(svc, kStateTopic, text, kStateQos)) {
        log_line("state " + text);
    }
}

void cancel_download(Service& svc, const char* why) {
    const auto n = std::erase_if(svc.pending,
                                 [](const Pending& p) { return p.command == fota::kCmdDownload; });
    if (n > 0) {
        log_line(std::string("download cancelled (") + why +
                 "), planned replies dropped: " + std::to_string(n));
    }
}

// Each reply is due its delay after the one before, the first after the command.
void schedule(Service& svc, int command, Clock::time_point start) {
    Clock::time_point due = start;
    for (fota::PlannedReply& r : fota::plan_replies(svc.scenario, command)) {
        due += std::chrono::milliseconds(r.delay_ms);
        auto at = std::upper_bound(svc.pending.begin(), svc.pending.end(), due,
                                   [](Clock::time_point t, const Pending& p) { return t < p.due; });
        svc.pending.insert(at, Pending{due, command, std::move(r.payload)});
    }
}

constexpr std::array<const char*, 5> kCommandNames = {"", "check", "download", "install",
                                                      "discard"};

void handle_command(Service& svc, const std::string& payload) {
    std::string why;
    const int command = fota::command_of(payload, why);
    if (command == fota::kCmdNone) {
        log_line("command ignored (" + why + "): " + printable(payload));
        return;
    }
    log_line("command " + std::string(kCommandNames[command]) + ": " + printable(payload));
    if (command != fota::kCmdCheck) {
        // A new download starts from the beginning; install and discard end a running one.
        cancel_download(svc, kCommandNames[command]);
    }
    schedule(svc, command, Clock::now());
}

void handle_scenario(Service& svc, const std::string& payload) {
    std::string error;
    std::vector<std::string> warnings;
    auto s = fota::parse_scenario(payload, error, &warnings);
    for (const std::string& w : warnings) {
        log_line("scenario: " + w);
    }
    if (!s) {
        log_line("scenario refused (" + error + "), \"" + svc.scenario.name + "\" stays");
        publish_state(svc, fota::state_error_text(error));
        return;
    }
    svc.scenario = std::move(*s);
    log_line("scenario \"" + svc.scenario.name + "\" taken");
    cancel_download(svc, "new scenario");
    publish_state(svc, fota::state_ok_text(svc.scenario.name, false));
}

void subscribe(Service& svc) {
    std::array<char*, 2> topics = {const_cast<char*>(kCmdTopic), const_cast<char*>(kScenarioTopic)};
    std::array<int, 2> qos = {kSubscribeQos, kSubscribeQos};
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    opts.onSuccess = on_subscribe_success;
    opts.onFailure = on_subscribe_failure;
    opts.context = svc.inbox;
    const int rc = MQTTAsync_subscribeMany(svc.paho, static_cast<int>(topics.size()), topics.data(),
                                           qos.data(), &opts);
    if (rc != MQTTASYNC_SUCCESS) {
        log_error("subscribe failed (" + paho_error(rc) + ")");
    }
}

void handle_event(Service& svc, const Event& e) {
    switch (e.type) {
        case EventKind::kMessage:
            if (e.size > kMaxPayload) {
                log_line("message of " + std::to_string(e.size) + " bytes on " + e.topic +
                         " ignored (at most " + std::to_string(kMaxPayload) + ")");
            } else if (e.topic == kCmdTopic) {
                handle_command(svc, e.text);
            } else if (e.topic == kScenarioTopic) {
                handle_scenario(svc, e.text);
            } else {
                log_line("message on unexpected topic " + printable(e.topic) + " ignored");
            }
            return;
        case EventKind::kConnected:
            log_line("connected to " + svc.uri);
            subscribe(svc);  // the broker keeps no subscriptions of a clean session
            return;
        case EventKind::kConnectFailed:
            log_error("connect to " + svc.uri + " failed (" + paho_error(e.code) +
                      (e.text.empty() ? "" : ", " + e.text) + "), retrying");
            return;
        case EventKind::kConnectionLost:
            log_line("connection to " + svc.uri + " lost" +
                     (e.text.empty() ? "" : " (" + e.text + ")") + ", reconnecting");
            return;
        case EventKind::kSubscribed:
            if (e.granted[0] == kGrantRefused || e.granted[1] == kGrantRefused) {
                log_error(std::string("broker refused the subscription to ") + kCmdTopic + " or " +
                          kScenarioTopic);
                return;
            }
            log_line(std::string("subscribed to ") + kCmdTopic + " and " + kScenarioTopic);
            publish_state(svc, fota::state_ok_text(svc.scenario.name, true));
            return;
        case EventKind::kSubscribeFailed:
            log_error("subscribe failed (" + paho_error(e.code) +
                      (e.text.empty() ? "" : ", " + e.text) + ")");
            return;
        case EventKind::kDisconnected:
            return;  // only awaited while stopping
    }
}

void send_due(Service& svc, Clock::time_point now) {
    while (!svc.pending.empty() && svc.pending.front().due <= now) {
        const Pending p = std::move(svc.pending.front());
        svc.pending.pop_front();
        if (send_text(svc, kRespTopic, p.payload, kRespQos)) {
            log_line("reply " + p.payload);
        }
    }
}

// Returns the exit code once a signal came.
int serve(Service& svc) {
    Inbox& in = *svc.inbox;
    for (;;) {
        std::deque<Event> batch;
        std::size_t dropped = 0;
        int sig = -1;
        {
            std::unique_lock<std::mutex> lock(in.mutex);
            auto ready = [&in] { return !in.events.empty() || in.dropped > 0 || in.signal >= 0; };
            if (svc.pending.empty()) {
                in.wake.wait(lock, ready);
            } else {
                in.wake.wait_until(lock, svc.pending.front().due, ready);
            }
            batch.swap(in.events);
            dropped = std::exchange(in.dropped, 0);
            sig = in.signal;
        }
        if (sig == 0) {
            return 1;  // no way left to be stopped
        }
        if (sig > 0) {
            log_line(std::string("stopping on ") + strsignal(sig));
            return 0;
        }
        if (dropped > 0) {
            log_error(std::to_string(dropped) + " incoming events dropped (inbox full)");
        }
        for (const Event& e : batch) {
            handle_event(svc, e);
        }
        send_due(svc, Clock::now());
    }
}

// Leaves the broker cleanly when connected, waiting a bounded time for the library.
void disconnect(Service& svc) {
    if (MQTTAsync_isConnected(svc.paho) == 0) {
        return;
    }
    MQTTAsync_disconnectOptions opts = MQTTAsync_disconnectOptions_initializer;
    opts.timeout = kDisconnectTimeoutMs;
    opts.onSuccess = on_disconnect_success;
    opts.onFailure = on_disconnect_failure;
    opts.context = svc.inbox;
    const int rc = MQTTAsync_disconnect(svc.paho, &opts);
    if (rc != MQTTASYNC_SUCCESS) {
        log_error("disconnect failed (" + paho_error(rc) + ")");
        return;
    }
    Inbox& in = *svc.inbox;
    std::unique_lock<std::mutex> lock(in.mutex);
    const bool done = in.wake.wait_for(lock, kDisconnectWait, [&in] {
        return std::any_of(in.events.begin(), in.events.end(),
                           [](const Event& e) { return e.type == EventKind::kDisconnected; });
    });
    if (!done) {
        log_error("disconnect not confirmed within 3 s");
        return;
    }
    for (const Event& e : in.events) {
        if (e.type == EventKind::kDisconnected && e.code != 0) {
            log_error("disconnect failed (" + paho_error(e.code) + ")");
        }
    }
}

bool parse_args(int argc, char** argv, Options& o) {
    return sim::parse_option_pairs(
        argc, argv, [&o](const std::string& name, const std::string& value) {
            if (name == "--broker") {
                o.broker = value;
            } else if (name == "--port") {
                char* end = nullptr;
                const long port = std::strtol(value.c_str(), &end, 10);
                if (value.empty() || *end != '\0' || port < 1 || port > 65535) {
                    return false;
                }
                o.port = static_cast<int>(port);
            } else if (name == "--scenario") {
                o.scenario = value;
            } else {
                return false;
            }
            return true;
        });
}

// The scenario of the command line, or the default one; false when the file is refused.
bool load_first_scenario(const Options& opt, Service& svc) {
    if (opt.scenario.empty()) {
        svc.scenario = fota::default_scenario();
        return true;
    }
    std::string error;
    std::vector<std::string> warnings;
    auto s = fota::load_scenario(opt.scenario, error, &warnings);
    if (!s) {
        std::fprintf(stderr, "sim_fota: bad scenario %s\n", error.c_str());
        return false;
    }
    for (const std::string& w : warnings) {
        log_line("scenario " + opt.scenario + ": " + w);
    }
    svc.scenario = std::move(*s);
    return true;
}

// Blocked before the library starts its threads, so that they inherit the mask and only
// the signal thread takes these signals.
bool block_signals(sigset_t& mask) {
    if (sigemptyset(&mask) != 0 || sigaddset(&mask, SIGINT) != 0 ||
        sigaddset(&mask, SIGTERM) != 0) {
        log_error(std::string("signal set: ") + std::strerror(errno));
        return false;
    }
    const int mask_rc = pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    if (mask_rc != 0) {
        log_error(std::string("pthread_sigmask failed: ") + std::strerror(mask_rc));
        return false;
    }
    // A broker that goes away must show up as a failed send, not end the process.
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
        log_error(std::string("ignoring SIGPIPE failed: ") + std::strerror(errno));
        return false;
    }
    return true;
}

// The client with its callbacks, all handing over to the inbox; false with no client left.
bool create_client(Service& svc, const Options& opt) {
    svc.uri = "tcp://" + opt.broker + ":" + std::to_string(opt.port);
    const std::string client_id = "sim_fota_" + std::to_string(getpid());
    int rc = MQTTAsync_create(&svc.paho, svc.uri.c_str(), client_id.c_str(),
                              MQTTCLIENT_PERSISTENCE_NONE, nullptr);
    if (rc != MQTTASYNC_SUCCESS) {
        log_error("creating the client for " + svc.uri + " failed (" + paho_error(rc) + ")");
        return false;
    }
    rc = MQTTAsync_setCallbacks(svc.paho, svc.inbox, on_connection_lost, on_message, nullptr);
    if (rc == MQTTASYNC_SUCCESS) {
        rc = MQTTAsync_setConnected(svc.paho, svc.inbox, on_connected);
    }
    if (rc != MQTTASYNC_SUCCESS) {
        log_error("setting the client's callbacks failed (" + paho_error(rc) + ")");
        MQTTAsync_destroy(&svc.paho);
        return false;
    }
    return true;
}

// Starts connecting; the library keeps retrying on its own. False when it cannot start.
bool start_connect(Service& svc) {
    MQTTAsync_connectOptions conn = MQTTAsync_connectOptions_initializer;
    conn.keepAliveInterval = kKeepAliveS;
    conn.cleansession = 1;
    conn.MQTTVersion = MQTTVERSION_3_1_1;
    conn.automaticReconnect = 1;  // also retries a first connect that fails
    conn.minRetryInterval = kMinRetryS;
    conn.maxRetryInterval = kMaxRetryS;
    conn.onFailure = on_connect_failure;
    conn.context = svc.inbox;
    // The update service's broker login; without its credential file it connects without a
    // user name and the broker decides. The password is never logged.
    const std::string login_path = broker_login_path("fota");
    BrokerLogin login;
    std::string login_error;
    const BrokerLoginResult login_result = read_broker_login(login_path, login, login_error);
    if (login_result == BrokerLoginResult::kOk) {
        conn.username = login.username.c_str();
        conn.password = login.password.c_str();
    }
    const std::string login_text = broker_login_text(login_result, login_path, login, login_error);
    if (login_result == BrokerLoginResult::kInvalid) {
        log_error(login_text);
    } else {
        log_line(login_text);
    }
    const int rc = MQTTAsync_connect(svc.paho, &conn);
    if (rc != MQTTASYNC_SUCCESS) {
        log_error("connect to " + svc.uri + " failed (" + paho_error(rc) + ")");
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (!sim::start_program("sim_fota", "[--broker HOST] [--port N] [--scenario FILE]",
                            parse_args(argc, argv, opt))) {
        return 2;
    }
    Service svc;
    if (!load_first_scenario(opt, svc)) {
        return 2;
    }
    sigset_t mask;
    if (!block_signals(mask)) {
        return 1;
    }
    Inbox inbox;
    svc.inbox = &inbox;
    if (!create_client(svc, opt)) {
        return 1;
    }
    if (!start_connect(svc)) {
        MQTTAsync_destroy(&svc.paho);
        return 1;
    }
    log_line("scenario \"" + svc.scenario.name + "\", connecting to " + svc.uri);

    std::thread signals(wait_for_signal, &inbox, mask);
    const int exit_code = serve(svc);
    disconnect(svc);
    MQTTAsync_destroy(&svc.paho);
    signals.join();  // the loop ends only on its event, so it has ended already
    return exit_code;
}
