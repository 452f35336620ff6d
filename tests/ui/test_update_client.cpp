// The update client on the real window against the simulated update service, over a
// broker of its own on the loopback: the check, the boxes of every outcome, the download
// progress dialog, the stall timer and the install and discard replies. Every box is
// answered as soon as it shows; the commands that ui sends are watched by a subscriber of
// the test's own. Screenshots go to <build>/tests/ui/screenshots.
#include <MQTTAsync.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "ui/net/mqtt.h"
#include "ui/settings/settings.h"
#include "ui/shell/station_ui.h"
#include "ui/update/update_client.h"
#include "ui/window/loading.h"
#include "ui/window/ui_loader_page.h"
#include "ui_test_support.h"

using namespace std::chrono_literals;

namespace {

// Every wait on the service, the broker or a box; a loaded machine meets it.
constexpr int kWaitMs = 15000;
// Short flow timings: the service's replies come well inside them, its stalls well past.
constexpr UpdateTimings kTestTimings{2000, 3000};

// The first two topics belong to the simulated service: select() publishes scenarios on one, and
// states() reads the ready message and the acknowledgements from the other.
constexpr char kScenarioTopic[] = "sim/fota/scenario";
constexpr char kStateTopic[] = "sim/fota/state";
// Nothing but this test uses this topic. A message that ui's own client sends here marks a point
// in the stream of its commands, see barrier().
constexpr char kBarrierTopic[] = "test/update_client/barrier";

// Compared byte for byte with what arrives, so the order of the members and the space after each
// colon and comma count, not just the JSON value.
const std::string kCheckCmd = R"({"TYP": 4, "CMD": 1, "MSG": "CHKVER"})";
const std::string kDownloadCmd = R"({"TYP": 4, "CMD": 2, "MSG": "STRTDOWNLD"})";
const std::string kInstallCmd = R"({"TYP": 4, "CMD": 3, "MSG": "INSTALL"})";
const std::string kDiscardCmd = R"({"TYP": 4, "CMD": 4, "MSG": "DELINSTALL"})";
using Commands = std::vector<std::string>;

// The overlay between sending the install command and the service's reply. The next text,
// kInstalling, replaces it once the reply 3/200 has been handled.
const QString kInstallWait =
    "Installing update\nPlease do not turn off the device.\nDevice may restart in some time. (s)";
const QString kInstalling =
    "Installing update... Do not turn off the device.\n\n Device may restart during "
    "installation. (s)";
// Only a prefix: the rows of version_boxes_data() append the installed version as the service
// spelled it.
const QString kLatest = "Your device is already on the latest version.\n\nCurrent Version: ";

// A scenario of the service: an upgrade 1.4.2 -> 1.5.0 whose download reports 8 steps a
// quarter of a second apart, with the given members replaced in each section.
ojson scenario(const ojson& check = ojson::object(), const ojson& download = ojson::object(),
               const ojson& install = ojson::object(), const ojson& discard = ojson::object()) {
    // The 8 steps of 250 ms make a download last about 2 s, long enough to look at the moving bar.
    // The install reply is held for 1500 ms, which leaves time to check and draw the waiting
    // overlay before the reply replaces it.
    ojson s = {
        {"check",
         {{"status", 200},
          {"cur_ver", "1.4.2"},
          {"new_ver", "1.5.0"},
          {"chang", {"Faster DTC read", "Live data refreshed every second"}},
          {"delay_ms", 100}}},
        {"download", {{"status", 200}, {"total_dw", 8}, {"steps", 8}, {"interval_ms", 250}}},
        {"install", {{"status", 200}, {"delay_ms", 1500}}},
        {"discard", {{"status", 200}, {"delay_ms", 100}}},
    };
    // The pairs hold pointers, so the arguments are not copied on the way; each name must match a
    // section created above.
    for (const auto& [section, members] : {std::pair{"check", &check},
                                           {"download", &download},
                                           {"install", &install},
                                           {"discard", &discard}}) {
        if (!members->is_null()) {  // {} as an argument: nothing replaced
            // update() replaces members one by one at the top level of the section: {"status":
            // 303} keeps cur_ver and new_ver, while a given chang list replaces the default list
            // as a whole instead of adding to it.
            s[section].update(*members);
        }
    }
    return s;
}

// The test's own client on the broker (Paho's asynchronous C client): records what
// arrives on the topics it watches. Each request waits for the library's answer.
class Observer {
public:
    struct Message {
        std::string topic;
        std::string payload;
    };

    Observer() = default;
    // Not copyable: the library keeps this object's address as its callback context, and two
    // copies would both destroy the same client handle.
    Observer(const Observer&) = delete;
    Observer& operator=(const Observer&) = delete;
    // After an explicit disconnect() the handle is null and this does nothing.
    ~Observer() { disconnect(); }

    // Creates the client, sets its callbacks, connects and then subscribes, waiting for each
    // answer. On failure error says which step failed; a handle already created stays in client_
    // and is released by disconnect().
    bool connect(int port, std::string* error) {
        const std::string uri = "tcp://127.0.0.1:" + std::to_string(port);
        int rc = MQTTAsync_create(&client_, uri.c_str(), "update-client-test-observer",
                                  MQTTCLIENT_PERSISTENCE_NONE, nullptr);
        if (rc != MQTTASYNC_SUCCESS) {
            // Null is the mark of "no client", so disconnect() does not try to destroy a handle
            // that was never made.
            client_ = nullptr;
            *error = "creating the observer failed: " + error_text(rc);
            return false;
        }
        // Set while the client is still unconnected, as the library demands, and before any
        // subscription can deliver. Only arriving messages are wanted: a lost connection is not
        // reported here and shows up as a failed publish or a wait that runs out.
        rc = MQTTAsync_setCallbacks(client_, this, nullptr, &Observer::arrived, nullptr);
        if (rc != MQTTASYNC_SUCCESS) {
            *error = "setting the observer's callbacks failed: " + error_text(rc);
            return false;
        }
        MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer;
        // The broker keeps no session for this client id, so neither subscriptions nor queued
        // messages of an earlier connection can appear in the record.
        options.cleansession = 1;
        // Made before the call, because the answer comes on the library's thread and may be there
        // before MQTTAsync_connect() returns.
        Request& connected = next_request();
        options.onSuccess = &Observer::succeeded;
        options.onFailure = &Observer::failed;
        options.context = &connected;
        rc = MQTTAsync_connect(client_, &options);
        if (rc != MQTTASYNC_SUCCESS) {
            *error = "connect failed: " + error_text(rc);
            return false;
        }
        if (!connected.wait(5s, error)) {
            *error = "no CONNACK from the broker (" + *error + ")";
            return false;
        }
        // The replies to ui are not among these topics; they are seen through the bridge instead.
        // Since every SUBACK is awaited, whatever is published on these topics after connect() has
        // returned true reaches the record.
        for (const char* topic : {kTopicUiToFota, kTopicUiToApp, kStateTopic, kBarrierTopic}) {
            Request& granted = next_request();
            MQTTAsync_responseOptions response = response_for(granted);
            rc = MQTTAsync_subscribe(client_, topic, 1, &response);
            // The order of the two tests matters: a request the library refused outright gets no
            // callback, so waiting for it would only use up the 5 s.
            if (rc != MQTTASYNC_SUCCESS || !granted.wait(5s, error)) {
                *error = std::string("no SUBACK for ") + topic;
                return false;
            }
        }
        return true;
    }

    void disconnect() {
        if (client_ == nullptr) {
            return;
        }
        // A client that was created but did not connect has nothing to close and goes straight to
        // its destruction.
        if (MQTTAsync_isConnected(client_) != 0) {
            MQTTAsync_disconnectOptions options = MQTTAsync_disconnectOptions_initializer;
            Request& closed = next_request();
            options.onSuccess = &Observer::succeeded;
            options.onFailure = &Observer::failed;
            options.context = &closed;
            std::string why;
            const int rc = MQTTAsync_disconnect(client_, &options);
            if (rc != MQTTASYNC_SUCCESS) {
                // Failures here are only logged, since the handle is destroyed either way and the
                // destructor has no caller to tell.
                qWarning("observer disconnect failed: %s", error_text(rc).c_str());
            } else if (!closed.wait(2s, &why)) {
                qWarning("observer disconnect failed: %s", why.c_str());
            }
        }
        MQTTAsync_destroy(&client_);
        client_ = nullptr;
    }

    // Blocks the calling thread until the library reports the message as sent, at most 5 s. With
    // QoS 1 that is the broker's acknowledgement, not the arrival at a subscriber. The Qt event
    // loop does not run meanwhile.
    bool publish(const std::string& topic, const std::string& payload, int qos) {
        MQTTAsync_message message = MQTTAsync_message_initializer;
        message.payload = const_cast<char*>(payload.data());  // the library copies it
        message.payloadlen = static_cast<int>(payload.size());
        message.qos = qos;
        Request& sent = next_request();
        MQTTAsync_responseOptions response = response_for(sent);
        const int rc = MQTTAsync_sendMessage(client_, topic.c_str(), &message, &response);
        std::string why;
        if (rc != MQTTASYNC_SUCCESS) {
            // No callback follows a refused request, so the reason comes from the return code;
            // otherwise wait() fills it in.
            why = error_text(rc);
        } else if (sent.wait(5s, &why)) {
            return true;
        }
        qWarning("observer publish on %s failed: %s", topic.c_str(), why.c_str());
        return false;
    }

    // A copy taken under the lock, so callers can walk it while the library's thread adds to the
    // record. Messages are only ever appended, so an index found in one copy means the same
    // message in a later one; barrier() and commands() depend on that.
    std::vector<Message> messages() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

private:
    // One request to the library, answered on its thread.
    struct Request {
        // Guards the three fields below, which the library's thread writes and the test's thread
        // reads.
        std::mutex mutex;
        std::condition_variable answered;
        // Tells "not answered yet" from "answered with a failure", and lets the wait ignore
        // spurious wake-ups.
        bool done = false;
        bool ok = false;
        std::string error;

        void finish(bool success, std::string why) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                done = true;
                ok = success;
                error = std::move(why);
            }
            // Notified after the lock is released, so the waiter does not wake into a held mutex.
            // The waiter may already have returned by then; the condition variable still exists
            // because the request stays in requests_.
            answered.notify_all();
        }
        // True when the request succeeded within how_long; otherwise why is set.
        bool wait(std::chrono::milliseconds how_long, std::string* why) {
            std::unique_lock<std::mutex> lock(mutex);
            // The predicate is tested before sleeping, so an answer that came before the wait
            // began is seen at once and its notification is not missed.
            if (!answered.wait_for(lock, how_long, [this] { return done; })) {
                *why = "no answer within " + std::to_string(how_long.count()) + " ms";
                return false;
            }
            if (!ok) {
                *why = error;
            }
            return ok;
        }
    };

    static std::string error_text(int rc) {
        // The library may have no text for a code; the result is then just the number, as "rc -1".
        const char* text = MQTTAsync_strerror(rc);
        return "rc " + std::to_string(rc) + (text != nullptr ? std::string(" ") + text : "");
    }
    // Requests stay until the observer goes: a late answer still finds its own.
    Request& next_request() {
        std::lock_guard<std::mutex> lock(mutex_);
        // A deque leaves its elements in place when it grows at the end, so the addresses given to
        // the library as contexts stay valid. A vector would move them, and a Request with its
        // mutex cannot be moved at all.
        return requests_.emplace_back();
    }
    // For subscribe and send, which share this structure. Connect and disconnect have option
    // structures of their own and set the same three members by hand.
    static MQTTAsync_responseOptions response_for(Request& request) {
        MQTTAsync_responseOptions response = MQTTAsync_responseOptions_initializer;
        response.onSuccess = &Observer::succeeded;
        response.onFailure = &Observer::failed;
        response.context = &request;
        return response;
    }
    // Called on the library's thread. The context is the Request of this one call, so answers that
    // come out of order still reach the right waiter.
    static void succeeded(void* context, MQTTAsync_successData*) {
        static_cast<Request*>(context)->finish(true, {});
    }
    static void failed(void* context, MQTTAsync_failureData* failure) {
        // Both the failure data and the message inside it may be null, and each is tested before
        // use. The code alone still gives a readable reason.
        static_cast<Request*>(context)->finish(
            false, failure != nullptr
                       ? error_text(failure->code) + (failure->message != nullptr
                                                          ? std::string(": ") + failure->message
                                                          : std::string())
                       : "failed");
    }
    // Runs on the library's thread for each message. A topic length of 0 means that the topic is
    // an ordinary null-terminated string; the payload has no terminator and is copied by its
    // length.
    static int arrived(void* context, char* topic, int topic_length, MQTTAsync_message* message) {
        auto* self = static_cast<Observer*>(context);
        Message m{topic_length > 0 ? std::string(topic, static_cast<std::size_t>(topic_length))
                                   : std::string(topic),
                  std::string(static_cast<const char*>(message->payload),
                              static_cast<std::size_t>(std::max(message->payloadlen, 0)))};
        // Returning 1 below tells the library that the message has been taken, which makes this
        // callback the owner of both buffers. They are released only after m holds its copies.
        MQTTAsync_freeMessage(&message);
        MQTTAsync_free(topic);
        // Locked only for the append, after the copying, so messages() on the test's thread is
        // held up as briefly as possible.
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->messages_.push_back(std::move(m));
        // A return of 0 would make the library deliver the same message again.
        return 1;
    }

    MQTTAsync client_ = nullptr;
    // Mutable because messages() is const and still has to lock. It guards the two containers
    // below; each Request has a mutex of its own.
    mutable std::mutex mutex_;
    std::deque<Request> requests_;
    // In order of arrival and over all cases, since nothing clears it. The cases therefore start
    // reading at commands_from.
    std::vector<Message> messages_;
};

// A TCP socket on 127.0.0.1 bound to port (0: any free one); -1 with why set on failure.
int loopback_socket(int port, bool connect_it, std::string* why) {
    // Close-on-exec keeps the descriptor out of child processes, so the broker and the service
    // cannot inherit it.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const auto* sa = reinterpret_cast<const sockaddr*>(&addr);
    // Port 0 makes sense only for bind(), where the kernel then picks a free port. The address and
    // port are in network byte order in both cases.
    const int rc = connect_it ? ::connect(fd, sa, sizeof addr) : bind(fd, sa, sizeof addr);
    if (rc != 0) {
        *why = std::string(connect_it ? "connect to " : "bind to ") + std::to_string(port) + ": " +
               std::strerror(errno);
        // Closed after the message has been built, because close() may overwrite errno.
        close(fd);
        return -1;
    }
    return fd;
}

// A free loopback port (the broker may still lose it to another program before it binds,
// which the caller sees as a failed start and retries); 0 with why set on failure.
int free_port(std::string* why) {
    const int fd = loopback_socket(0, false, why);
    if (fd < 0) {
        return 0;
    }
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int port = 0;
    // The kernel chose the port in bind(), and getsockname() is how the choice is read back. If
    // that fails, port is still 0, which is the failure value of this function.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    } else {
        *why = std::string("getsockname: ") + std::strerror(errno);
    }
    // The socket must be closed before the port is handed on, or the broker could not bind to it.
    close(fd);
    return port;
}

// True when something accepts TCP connections on the loopback port.
bool accepts_connections(int port, std::string* why) {
    // The finished handshake is all that is wanted; the connection is dropped without sending
    // anything.
    const int fd = loopback_socket(port, true, why);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

}  // namespace

// Runs the whole loop for each case: a click makes ui send a command over the broker, the service
// answers by the selected scenario, and the reply comes back through the bridge to the station and
// its update client. Both ends are recorded, commands by the observer and replies by arrived and
// handled. The broker, service and bridge live for the whole run, while the window and its update
// client are new in each case, so init() has to keep what is left of one case out of the next.
class TestUpdateClient : public QObject {
    Q_OBJECT

private:
    // Started once for all cases.
    QTemporaryDir broker_dir;
    QProcess broker;
    QProcess service;
    int port = 0;
    Observer observer;
    // link is built on a reference to this bridge. Being declared after it, link is destroyed
    // first.
    std::unique_ptr<MQTTBridge> bridge;
    std::unique_ptr<MQTTClientThread> link;
    // Kept over all cases; drain_replies() looks in it for a marker. For the replies of the
    // current window see handled.
    std::vector<ojson> arrived;  // every reply the bridge emitted, in order
    // These three counters are not reset between cases, so each marker, scenario name and barrier
    // is unique in the run and an old message cannot satisfy a new wait.
    int markers = 0;
    int scenarios = 0;
    int barriers = 0;
    std::size_t last_barrier = 0;   // index of the last barrier in the observer's record
    // commands() reads from here on, which hides the commands of earlier cases and whatever the
    // window sent while it started.
    std::size_t commands_from = 0;  // index after the barrier of init

    // One window per case.
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<LogCapture> log;
    std::unique_ptr<QWidget> window;
    std::unique_ptr<Ui_Form> ui;
    std::unique_ptr<StationUi> station;
    std::shared_ptr<UpdateClient> update;
    // The receiver of the connection that fills handled. The bridge outlives the case, so
    // destroying this object is what ends the connection; without that, each case would add one
    // more and every reply would be counted several times.
    std::unique_ptr<QObject> handled_context;
    std::vector<ojson> handled;  // replies whose handler has returned

    // What a box looked like before it was answered. The values are copied because the box itself
    // may be gone when the case checks them; parent is only compared, not used.
    struct BoxSeen {
        QString title;
        QString text;
        QWidget* parent = nullptr;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QMessageBox::StandardButtons buttons;
        QMessageBox::StandardButton default_button = QMessageBox::NoButton;
    };
    // In the order in which the boxes were answered, so boxes[0] is the first of the case.
    QList<BoxSeen> boxes;
    // How to answer a box, by title; a box without an entry gets Ok (or is rejected).
    QHash<QString, std::function<void(QMessageBox&)>> answers;

    struct ProgressSeen {
        // Stays -1 when the dialog has no bar, which no check for 0 can mistake for an empty one.
        int initial_value = -1;
        QPoint pos;
        QSize size;
        Qt::WindowFlags flags;
        Qt::WindowModality modality = Qt::NonModal;
        QString label;
    };
    QList<ProgressSeen> progress_shown;
    // Filled by valueChanged, so it holds changes only: the initial 0 is missing, and a reply that
    // leaves the bar where it is adds nothing. The bars of successive dialogs write to the same
    // list.
    QList<int> bar_values;

    // --- processes and the broker ---

    bool start_broker(QString* why) {
        // Each attempt takes a new port, since another program may have taken the last one between
        // free_port() and the broker's own bind. When all five fail, why holds the reason of the
        // last.
        for (int attempt = 0; attempt < 5; ++attempt) {
            std::string error;
            port = free_port(&error);
            if (port == 0) {
                *why = QString::fromStdString(error);
                continue;
            }
            const QString conf = broker_dir.filePath("mosquitto.conf");
            // Listens on the loopback only and accepts clients without a login. The log goes to
            // stderr, where the loop below looks for the line that tells of readiness.
            if (!write_text(conf, "listener " + std::to_string(port) +
                                      " 127.0.0.1\nallow_anonymous true\nlog_dest stderr\n")) {
                *why = "cannot write " + conf;
                return false;
            }
            // The log is on stderr; merging the channels makes readAll() return it.
            broker.setProcessChannelMode(QProcess::MergedChannels);
            broker.start(MOSQUITTO, {"-c", conf});
            if (!broker.waitForStarted(kWaitMs)) {
                *why = "mosquitto did not start: " + broker.errorString();
                // Not retried: a program that cannot be started will not start on another port
                // either.
                return false;
            }
            QByteArray out;
            bool running = false;
            QElapsedTimer since;
            since.start();
            // Ends in one of three ways: the broker reports itself running, it exits, for example
            // because the port is taken, or the time is up.
            while (!running && broker.state() == QProcess::Running && since.elapsed() < kWaitMs) {
                broker.waitForReadyRead(500);
                // Collected over all reads, because the word looked for may arrive split between
                // two of them. The full text also serves as the reason of a failure.
                out += broker.readAll();
                running = out.contains(" running");
            }
            if (running) {
                // It logs "running" once it listens.
                if (accepts_connections(port, &error)) {
                    return true;
                }
                *why = QString::fromStdString(error);
            } else {
                *why = "mosquitto on port " + QString::number(port) + ": " + QString(out);
            }
            // The same QProcess is used by the next attempt and cannot start again while its old
            // process lives, hence the wait after the kill.
            broker.kill();
            broker.waitForFinished(kWaitMs);
        }
        return false;
    }

    std::vector<ojson> states() const {
        std::vector<ojson> out;
        for (const auto& m : observer.messages()) {
            if (m.topic == kStateTopic) {
                // Parsed without exceptions: a payload that is not JSON becomes a discarded value.
                // Callers therefore test is_object() before they ask for a member.
                out.push_back(ojson::parse(m.payload, nullptr, false));
            }
        }
        return out;
    }

    // Hands the service a scenario and waits for its acknowledgement.
    bool select(ojson s) {
        // The acknowledgement is recognised by this name. The observer's record still holds those
        // of earlier scenarios, so the name has to be new each time.
        const std::string name = "case" + std::to_string(++scenarios);
        s["name"] = name;
        if (!observer.publish(kScenarioTopic, to_wire(s), 1)) {
            return false;
        }
        return QTest::qWaitFor(
            [&] {
                for (const ojson& st : states()) {
                    if (st.is_object() && st.value("scenario", "") == name) {
                        // The first message that names the scenario decides. If its ok is false or
                        // missing, the condition stays false and select() fails once kWaitMs is
                        // over.
                        return st.value("ok", false);
                    }
                }
                return false;
            },
            kWaitMs);
    }

    // Everything ui published before this call has reached the observer afterwards.
    bool barrier() {
        const std::string mark = std::to_string(++barriers);
        // Sent through the client that also sends ui's commands, so it follows them on the same
        // connection. A message from the observer's own client would prove nothing about ui's.
        if (!link->client().publish(kBarrierTopic, mark)) {
            return false;
        }
        return QTest::qWaitFor(
            [&] {
                const auto all = observer.messages();
                // Searched from the end, where the newest mark is. The test comes before the
                // decrement, so the unsigned index runs down to 0 without wrapping and an empty
                // record is skipped.
                for (std::size_t i = all.size(); i-- > 0;) {
                    if (all[i].topic == kBarrierTopic && all[i].payload == mark) {
                        last_barrier = i;
                        return true;
                    }
                }
                return false;
            },
            kWaitMs);
    }

    // Commands ui sent on the update topic since the barrier of init, in order.
    Commands commands() const {
        Commands out;
        const auto all = observer.messages();
        // The record also holds states, barriers and messages to app; only the update topic counts
        // here.
        for (std::size_t i = commands_from; i < all.size(); ++i) {
            if (all[i].topic == kTopicUiToFota) {
                out.push_back(all[i].payload);
            }
        }
        return out;
    }
    bool wait_commands(std::size_t n) {
        // Waits for at least n. Callers compare the whole list afterwards, and that comparison
        // catches a command too many.
        return QTest::qWaitFor([&] { return commands().size() >= n; }, kWaitMs);
    }

    // No reply of an earlier case is still on its way once this returns.
    bool drain_replies() {
        const int mark = ++markers;
        // The marker travels on the topic of the service's replies, behind those already sent. Its
        // cmd of 0 is none of the four commands, which are numbered 1 to 4.
        if (!observer.publish(kTopicFotaToUi, to_wire(ojson{{"cmd", 0}, {"marker", mark}}), 1)) {
            return false;
        }
        return QTest::qWaitFor(
            [&] {
                for (const ojson& r : arrived) {
                    // Real replies have no marker and read as 0. The first mark is 1, so they
                    // cannot match.
                    if (r.value("marker", 0) == mark) {
                        return true;
                    }
                }
                return false;
            },
            kWaitMs);
    }

    // --- boxes and the progress dialog ---

    bool eventFilter(QObject* watched, QEvent* event) override {
        // Installed on the application, this filter sees the events of all widgets. It returns
        // false on every path, so it only watches and each event still reaches its target.
        if (event->type() != QEvent::Show) {
            return false;
        }
        if (auto* box = qobject_cast<QMessageBox*>(watched)) {
            // The box may be deleted before the timer fires; the guarded pointer is then null and
            // nothing is done.
            QPointer<QMessageBox> ref(box);
            // Answered one turn of the event loop later. At the Show event the box is still being
            // opened, and a box run with exec() has not yet entered the loop that a click is meant
            // to end.
            QTimer::singleShot(0, this, [this, ref] {
                if (ref && ref->isVisible()) {
                    answer(*ref);
                }
            });
        } else if (auto* dialog = qobject_cast<QDialog*>(watched);
                   dialog && dialog->windowTitle() == "Downloading Update") {
            auto* bar = dialog->findChild<QProgressBar*>();
            auto* label = dialog->findChild<QLabel*>();
            // Taken at the Show event, before any progress reply can have changed the bar or the
            // label.
            progress_shown << ProgressSeen{
                bar ? bar->value() : -1,  dialog->pos(),
                dialog->size(),           dialog->windowFlags(),
                dialog->windowModality(), label ? label->text() : QString()};
            if (bar) {
                // Connected after the initial value has been read, so that value is not in
                // bar_values. The connection ends with the bar, and a new dialog gets its own.
                connect(bar, &QProgressBar::valueChanged, this, [this](int v) { bar_values << v; });
            }
        }
        return false;
    }

    void answer(QMessageBox& box) {
        // Recorded before the answer, since the answer closes the box.
        boxes << BoxSeen{box.windowTitle(),     box.text(),
                         box.parentWidget(),    box.icon(),
                         box.standardButtons(), box.standardButton(box.defaultButton())};
        const auto it = answers.find(box.windowTitle());
        if (it != answers.end()) {
            // A handler may run the event loop itself while the box stays open, as
            // completion_while_stalled_box_is_open() does.
            it.value()(box);
        } else if (QAbstractButton* ok = box.button(QMessageBox::Ok)) {
            ok->click();
        }
        // A handler whose check failed has returned without a click, so its box is still up at
        // this point.
        if (box.isVisible()) {
            box.reject();  // never leave a box blocking the case
        }
    }

    static void click(QMessageBox& box, QMessageBox::StandardButton which) {
        QAbstractButton* button = box.button(which);
        // In a helper or a lambda a failed check returns from that function only: the failure is
        // recorded and the caller goes on. Here it keeps the null button from being clicked.
        QVERIFY2(button != nullptr, qPrintable(box.windowTitle()));
        button->click();
    }

    // Each button of a box as "text:role".
    static QStringList buttons_with_roles(const QMessageBox& box) {
        QStringList out;
        for (QAbstractButton* b : box.buttons()) {
            // The role appears as its number: an Install button with AcceptRole, which is 0, gives
            // "Install:0".
            out << b->text() + ":" + QString::number(box.buttonRole(b));
        }
        return out;
    }

    // For buttons with a text of their own, such as Install, which click() cannot find because
    // they are not standard buttons.
    static void click_text(QMessageBox& box, const QString& text) {
        for (QAbstractButton* b : box.buttons()) {
            if (b->text() == text) {
                b->click();
                // Leaves before the failure below, which is thus reached only when no text
                // matched.
                return;
            }
        }
        QFAIL(qPrintable("no button " + text + " in " + box.windowTitle()));
    }

    // The window with a top-level widget of the flow drawn where it stands.
    bool screenshot_with(QWidget* top, const QString& name) {
        // A text set just now is laid out by a posted request.
        QCoreApplication::sendPostedEvents();
        return save_screenshot_with(window.get(), top, name);
    }

    QStringList titles() const {
        QStringList out;
        for (const BoxSeen& b : boxes) {
            out << b.title;
        }
        return out;
    }
    bool wait_boxes(int n) {
        return QTest::qWaitFor([&] { return boxes.size() >= n; }, kWaitMs);
    }
    bool wait_log(const std::string& needle, int n = 1) {
        // Waits for at least n lines. Where the exact number matters, the case compares
        // log->count() as well.
        return QTest::qWaitFor([&] { return log->count(needle) >= n; }, kWaitMs);
    }
    bool wait_handled(int cmd) {
        return QTest::qWaitFor(
            [&] {
                // Looks in handled, not in arrived: once the reply is found here, what the station
                // did with it can be checked.
                for (const ojson& r : handled) {
                    if (r.value("cmd", 0) == cmd) {
                        return true;
                    }
                }
                return false;
            },
            kWaitMs);
    }

    QString overlay_text() const {
        LoadingWindow* o = settings_overlay();
        // Without an overlay this is an empty string, so a comparison fails with a readable
        // message instead of following a null pointer.
        return o ? o->message() : QString();
    }
    QTimer* auto_hide() const { return qApp->findChild<QTimer*>(kAutoHideTimerName); }

    // The page is usable again: no overlay, page and sidebar enabled, no timer left.
    void expect_idle() {
        // Used at the end of cases, and it covers the widgets as well as the state of the update
        // client. A timer or an awaited reply left behind would let a later reply or timeout act
        // on a page that looks finished.
        QVERIFY(!settings_overlay_active());
        QCOMPARE(settings_overlay(), nullptr);
        QVERIFY(ui->page_5->isEnabled());
        QVERIFY(ui->sidebar_enabled);
        QVERIFY(ui->btnChkupdate->isEnabled());
        QVERIFY(!update->check_timer_running());
        QVERIFY(!update->progress_timer_running());
        QCOMPARE(update->progress_dialog(), nullptr);
        // Nothing is awaited: a reply now would be ignored.
        QVERIFY(!update->download_under_way());
        QVERIFY(!update->install_pending());
        QVERIFY(!update->discard_pending());
    }

    // Clicks and checks the result directly, without running the event loop in between. Then it
    // waits for the command, so on return the observer has seen exactly what the click sent first.
    void press_check_update() {
        QVERIFY(ui->btnChkupdate->isEnabled());
        ui->btnChkupdate->click();
        // The overlay is up before anything can come back.
        QCOMPARE(overlay_text(), QString("Checking for updates... (s)"));
        // The overlay belongs to the page and not to the window, and the sidebar is locked
        // separately through its own flag.
        QCOMPARE(settings_overlay()->parentWidget(), ui->page_5);
        QVERIFY(!ui->page_5->isEnabled());
        QVERIFY(!ui->sidebar_enabled);
        QVERIFY(update->check_timer_running());
        QVERIFY(wait_commands(1));
        QCOMPARE(commands().front(), kCheckCmd);
    }

    // The first box of the download case: the offer of 1.5.0 with its three changes.
    void verify_offer_box() {
        // Reads boxes[0], so at least one box must have been answered before the call. The list of
        // changes is numbered from 1 in the order of chang.
        QCOMPARE(boxes[0].title, QString("Update Available"));
        QCOMPARE(boxes[0].text, QString("Current Version : 1.4.2\nNew Version     : 1.5.0\n\n"
                                        "What's New:\n  1. Faster DTC read\n"
                                        "  2. Live data refreshed every second\n"
                                        "  3. Fixes in the settings page\n\n"
                                        "Do you want to upgrade?"));
        QCOMPARE(boxes[0].icon, QMessageBox::Question);
        QCOMPARE(boxes[0].buttons, QMessageBox::Yes | QMessageBox::No);
        QCOMPARE(boxes[0].default_button, QMessageBox::Yes);
        QCOMPARE(boxes[0].parent, window.get());
    }

    // The progress dialog as it opened: empty, 400 x 120, centred on the window, modal,
    // with a title and no close button.
    void verify_progress_dialog_shown() {
        QCOMPARE(progress_shown.size(), 1);
        const ProgressSeen& shown = progress_shown[0];
        QCOMPARE(shown.initial_value, 0);
        QCOMPARE(shown.size, QSize(400, 120));
        // The window is 1024 x 600 and the dialog 400 x 120, so the dialog stands 312 to the right
        // of and 240 below the window's corner.
        QCOMPARE(shown.pos, window->pos() + QPoint((1024 - 400) / 2, (600 - 120) / 2));
        QCOMPARE(shown.modality, Qt::ApplicationModal);
        // This flag switches off the default decorations, so the title has to be asked for
        // explicitly and the close button stays away unless it is requested.
        QVERIFY(shown.flags & Qt::CustomizeWindowHint);
        QVERIFY(shown.flags & Qt::WindowTitleHint);
        QVERIFY(!(shown.flags & Qt::WindowCloseButtonHint));
        QCOMPARE(shown.label, QString("Downloading update, please wait..."));
    }

    // The second box of the download case: the download complete, the install asked.
    void verify_ready_box() {
        // Needs two answered boxes. The buttons are not checked here: they have texts of their
        // own, and the case collects them while the box is open.
        QCOMPARE(boxes[1].title, QString("Update Ready"));
        QCOMPARE(boxes[1].text, QString("The update has been downloaded successfully.\n\n"
                                        "Do you want to install it now?"));
        QCOMPARE(boxes[1].parent, window.get());
    }

private slots:
    // The order carries the set-up: the broker comes first, the observer subscribes before the
    // service and ui start, and so neither the service's ready message nor ui's announcement can
    // be missed.
    void initTestCase() {
        QVERIFY(broker_dir.isValid());
        QString why;
        QVERIFY2(start_broker(&why), qPrintable(why));
        // The front end's client first: making it initialises the client library, which
        // would leave a client made before it sending only once a second.
        bridge = std::make_unique<MQTTBridge>();
        connect(bridge.get(), &MQTTBridge::ota_received, this,
                [this](const ojson& reply) { arrived.push_back(reply); });
        // Only built here; it starts at the end, when the service is ready and the observer is
        // listening.
        link = std::make_unique<MQTTClientThread>(*bridge, "127.0.0.1", port);
        std::string error;
        QVERIFY2(observer.connect(port, &error), error.c_str());

        service.setProcessChannelMode(QProcess::MergedChannels);
        service.start(SIM_FOTA, {"--broker", "127.0.0.1", "--port", QString::number(port)});
        QVERIFY2(service.waitForStarted(kWaitMs), qPrintable(service.errorString()));
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         for (const ojson& st : states()) {
                             // The observer was subscribed before the service started, so this
                             // message is in the record even if it came before the wait.
                             if (st.is_object() && st.value("ready", false)) {
                                 return true;
                             }
                         }
                         return false;
                     },
                     kWaitMs),
                 service.readAll().constData());

        link->start();
        // ui subscribes and then announces itself to app: once that arrives, it listens.
        QVERIFY(QTest::qWaitFor(
            [&] {
                for (const auto& m : observer.messages()) {
                    if (m.topic == kTopicUiToApp && m.payload == R"({"TYP": 1, "CMD": 3})") {
                        return true;
                    }
                }
                return false;
            },
            kWaitMs));
        // Installed last; set-up shows no windows that would have to be watched.
        qApp->installEventFilter(this);
    }

    void cleanupTestCase() {
        qApp->removeEventFilter(this);
        // ui's client and the observer leave while the broker still runs, and the service is ended
        // before the broker, so none of them loses its connection underneath it.
        link.reset();
        observer.disconnect();
        QByteArray service_log;
        // Remembered now, because the state read after terminate() no longer tells a service that
        // has just ended from one that never ran.
        const bool service_ran = service.state() != QProcess::NotRunning;
        if (service_ran) {
            service.terminate();
            service.waitForFinished(kWaitMs);
            service_log = service.readAll();
        }
        if (broker.state() != QProcess::NotRunning) {
            broker.terminate();
            QVERIFY(broker.waitForFinished(kWaitMs));
        }
        if (service_ran) {
            // It ends by itself on SIGTERM, with 0.
            QVERIFY2(service.state() == QProcess::NotRunning &&
                         service.exitStatus() == QProcess::NormalExit && service.exitCode() == 0,
                     service_log.constData());
        }
    }

    void init() {
        // A quiet scenario first: a download of the last case ends, and its replies in
        // flight arrive before this case's window exists.
        QVERIFY(select(scenario({}, {{"steps", 1}, {"interval_ms", 20000}})));
        // Comes after select(): its acknowledgement shows that the service has taken the quiet
        // scenario, and the marker then follows the last replies of the old one.
        QVERIFY(drain_replies());

        // New for each case and made before the window, so the counts of log lines start at zero
        // and include the start of the window.
        log = std::make_unique<LogCapture>();
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        // The smallest files for the station to start from. The version is 1.4.2, the same as
        // cur_ver in the default scenario.
        QVERIFY(write_text(dir->filePath("ecu_info.json"), R"({"ECU_INFO": {"VID": "V"}})"));
        QVERIFY(write_text(dir->filePath("config.json"), R"({"live_page": {"sensors": []}})"));
        QVERIFY(write_text(dir->filePath("version.json"), R"({"SVER": "1.4.2"})"));
        const StationPaths paths = station_files_in(*dir);

        window = std::make_unique<QWidget>();
        ui = std::make_unique<Ui_Form>();
        ui->setupUi(window.get());
        station = std::make_unique<StationUi>(*window, *ui, link->client(), paths);
        update = install_update_client(*station, link->client(), kTestTimings);
        station->connect_bridge(*bridge);
        // Connected after the station: a reply lands here once its handler has returned.
        handled.clear();
        handled_context = std::make_unique<QObject>();
        // The context object ties this connection to the case, see handled_context. A reply that
        // drain_replies() waited for came before the connection and is not in the list.
        connect(bridge.get(), &MQTTBridge::ota_received, handled_context.get(),
                [this](const ojson& reply) { handled.push_back(reply); });
        station->finish_start();
        // Set by hand to give the starting state that expect_idle() looks for at the end; the
        // check locks the sidebar in between.
        ui->sidebar_enabled = true;
        ui->stackedWidget->setCurrentWidget(ui->page_5);
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));

        boxes.clear();
        answers.clear();
        progress_shown.clear();
        bar_values.clear();
        // Whatever the window sent while it started has arrived by now and lies before
        // commands_from, so each case begins with an empty list of commands.
        QVERIFY(barrier());
        commands_from = last_barrier + 1;
    }

    void cleanup() {
        // Cleared first: handlers may hold references to local variables of the case, which no
        // longer exist when cleanup runs. A box that shows now gets the plain Ok.
        answers.clear();
        handled_context.reset();
        // The station was built on references to the window and the form, so it goes before both
        // of them.
        station.reset();
        update.reset();
        // A case may end with an overlay up, as the install case does with its 60 s one. It is
        // closed while the form it acts on still exists.
        S_hide_loading(nullptr, *ui);
        window.reset();
        ui.reset();
        log.reset();
    }

    void no_answer_shows_no_internet_connection() {
        // A silent service leaves the check unanswered, so only the client's own check timer can
        // end it.
        QVERIFY(select(scenario({{"silent", true}})));
        press_check_update();
        QVERIFY(wait_boxes(1));
        QCOMPARE(titles(), QStringList{"No Internet Connection"});
        QCOMPARE(boxes[0].text, QString("Could not reach the update server.\n\n"
                                        "Please check your internet connection and try again."));
        QCOMPARE(boxes[0].icon, QMessageBox::Warning);
        QCOMPARE(boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(boxes[0].parent, window.get());
        QCOMPARE(log->count("[OTA] Timeout — no response from backend."), 1);
        expect_idle();
        QVERIFY(barrier());
        // The command was sent once: running out of time does not repeat the check.
        QCOMPARE(commands(), Commands{kCheckCmd});
    }

    void failure_replies_data() {
        QTest::addColumn<QByteArray>("service");  // the scenario, JSON
        QTest::addColumn<bool>("download");       // the failure answers the download
        QTest::addColumn<QString>("title");       // empty: no box at all
        QTest::addColumn<QString>("text");
        const QString unreachable =
            "Unable to reach server, please check your internet connection and try again.";
        // The failure comes as the reply to the check itself, so the flow ends before any offer.
        auto check = [](int status) {
            return QByteArray::fromStdString(to_wire(scenario({{"status", status}})));
        };
        // The check succeeds and offers the upgrade. The download then reports one step and fails
        // with the given status on the next reply.
        auto download = [](int status) {
            return QByteArray::fromStdString(
                to_wire(scenario({}, {{"fail_after", 1}, {"fail_status", status}})));
        };
        // 303 and 304 show the same box after a check but two different ones after a download; 305
        // has its own text in both.
        QTest::newRow("check 303") << check(303) << false << "Update Failed" << unreachable;
        QTest::newRow("check 304") << check(304) << false << "Update Failed" << unreachable;
        QTest::newRow("check 305")
            << check(305) << false << "Update Failed"
            << "Unable to reach server, Please contact the manufacturer. error code: 305";
        // No box is expected for this status. The empty title selects the branch of the case that
        // waits for the overlay to end by itself.
        QTest::newRow("check 201") << check(201) << false << QString() << QString();
        QTest::newRow("download 303")
            << download(303) << true << "Download Failed"
            << "An error occurred while downloading the update.\nPlease check your internet "
               "connection and try again.\n\nError code: 303";
        QTest::newRow("download 304")
            << download(304) << true << "No Internet Connection"
            << "Could not connect to the update server.\nPlease check your internet connection "
               "and try again.\n\nError code: 304";
        QTest::newRow("download 305")
            << download(305) << true << "Server Error"
            << "The update server is currently unavailable.\nPlease contact the manufacturer. "
               "error code: 305\n\nError code: 305";
        QTest::newRow("download 201") << download(201) << true << "Update Failed"
                                      << "Error while downloading update.";
    }
    void failure_replies() {
        // This local hides the member of the same name, the service's process, for the rest of the
        // function.
        QFETCH(QByteArray, service);
        QFETCH(bool, download);
        QFETCH(QString, title);
        QFETCH(QString, text);
        QVERIFY(select(ojson::parse(service.toStdString())));
        // Set for every row, although the rows with a failed check do not get as far as this box.
        answers["Update Available"] = [](QMessageBox& box) { click(box, QMessageBox::Yes); };
        press_check_update();
        if (title.isEmpty()) {
            // The reply stops the check timer; the overlay ends by its own timeout.
            QVERIFY(wait_log("[SettingsPage] ⏱ Auto-hidden after timeout."));
            // The two log lines show that the reply was received and did stop the check timer, so
            // the silence of this row is not a lost message.
            QCOMPARE(log->count("[OTA] Timer cancelled — backend responded."), 1);
            QVERIFY(boxes.isEmpty());
        } else {
            // The download rows have the offer first and the failure second, so the failure is the
            // last box in either case.
            QVERIFY(wait_boxes(download ? 2 : 1));
            const BoxSeen& failure = boxes.back();
            QCOMPARE(failure.title, title);
            QCOMPARE(failure.text, text);
            QCOMPARE(failure.icon, QMessageBox::Critical);
            QCOMPARE(failure.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
            QCOMPARE(failure.parent, window.get());
        }
        if (download) {
            QCOMPARE(titles().front(), QString("Update Available"));
            // One progress reply came before the failure.
            QCOMPARE(bar_values, QList<int>{12});
        }
        expect_idle();
        QVERIFY(barrier());
        QCOMPARE(commands(), (download ? Commands{kCheckCmd, kDownloadCmd} : Commands{kCheckCmd}));
        // Counted again after the barrier: a second box for the same failure would show up here.
        QCOMPARE(boxes.size(), title.isEmpty() ? 0 : (download ? 2 : 1));
    }

    void download_with_progress_then_install() {
        QVERIFY(select(scenario({{"chang",
                                  {"Faster DTC read", "Live data refreshed every second",
                                   "Fixes in the settings page"}}})));
        answers["Update Available"] = [this](QMessageBox& box) {
            QVERIFY(screenshot_with(&box, "update_offer.png"));
            click(box, QMessageBox::Yes);
        };
        // Filled by the handler while the box is open, because its buttons cannot be asked once it
        // has closed.
        QStringList ready_buttons;
        QString ready_default;
        answers["Update Ready"] = [&](QMessageBox& box) {
            ready_buttons = buttons_with_roles(box);
            ready_default = box.defaultButton() ? box.defaultButton()->text() : QString();
            QVERIFY(screenshot_with(&box, "update_ready.png"));
            click_text(box, "Install");
        };
        press_check_update();
        QVERIFY(wait_boxes(1));
        verify_offer_box();
        // The confirmation has been logged by now, so the flow has gone on from the box to the
        // download.
        QCOMPARE(log->count("[OTA] User confirmed upgrade."), 1);

        // The progress dialog, centred on the window, and its bar moving.
        verify_progress_dialog_shown();
        // Three steps take about 750 ms of the 2 s, which leaves time to look at the dialog and
        // draw it before the last reply closes it.
        QVERIFY(QTest::qWaitFor([&] { return bar_values.size() >= 3; }, kWaitMs));
        QVERIFY(update->progress_dialog() != nullptr);
        QVERIFY(update->progress_bar()->isTextVisible());
        QVERIFY(update->progress_timer_running());
        QVERIFY(screenshot_with(update->progress_dialog(), "update_progress.png"));

        // The last reply completes it: the question, then Install.
        QVERIFY(wait_boxes(2));
        verify_ready_box();
        QCOMPARE(ready_buttons,
                 (QStringList{"Install:" + QString::number(QMessageBox::AcceptRole),
                              "Cancel:" + QString::number(QMessageBox::RejectRole)}));
        QCOMPARE(ready_default, QString("Install"));
        // The steps are 12.5, 25, 37.5, 50, 62.5, 75 and 87.5 %. The halves go to the even
        // neighbour: 12.5 becomes 12, 37.5 becomes 38, 62.5 becomes 62 and 87.5 becomes 88. The
        // eighth step completes the download and closes the dialog, so there is no 100.
        QCOMPARE(bar_values, (QList<int>{12, 25, 38, 50, 62, 75, 88}));
        QCOMPARE(update->progress_dialog(), nullptr);
        QVERIFY(!update->progress_timer_running());

        // Install sent: the overlay that waits without an automatic end.
        QVERIFY(QTest::qWaitFor([&] { return overlay_text() == kInstallWait; }, kWaitMs));
        // This overlay must not end by itself: what comes next depends on the service's reply and
        // not on a time.
        QVERIFY(!auto_hide()->isActive());
        QCOMPARE(settings_overlay()->parentWidget(), ui->page_5);
        QVERIFY(!ui->page_5->isEnabled());
        QVERIFY(screenshot_with(nullptr, "update_install_overlay.png"));
        QVERIFY(wait_commands(3));
        QCOMPARE(commands(), (Commands{kCheckCmd, kDownloadCmd, kInstallCmd}));

        // 3/200: the service installs; the overlay of 60 s.
        QVERIFY(wait_handled(3));
        // The reply has been handled, so the text and the timer of the new overlay are both in
        // place.
        QCOMPARE(overlay_text(), kInstalling);
        QVERIFY(auto_hide()->isActive());
        QCOMPARE(auto_hide()->interval(), 60000);
        QCOMPARE(log->count("[OTA] Install started"), 1);
        QVERIFY(!update->install_pending());
        QVERIFY(!update->download_under_way());
        QVERIFY(screenshot_with(nullptr, "update_installing.png"));
        // The case ends with the overlay still up, which is why expect_idle() is not called;
        // cleanup() closes it.
        QCOMPARE(titles(), (QStringList{"Update Available", "Update Ready"}));
    }

    void update_ready_cancel_discards() {
        QVERIFY(select(scenario({}, {{"omit_amounts", true}})));
        answers["Update Available"] = [](QMessageBox& box) { click(box, QMessageBox::Yes); };
        answers["Update Ready"] = [](QMessageBox& box) { click_text(box, "Cancel"); };
        press_check_update();
        QVERIFY(wait_commands(3));
        QCOMPARE(commands(), (Commands{kCheckCmd, kDownloadCmd, kDiscardCmd}));
        QVERIFY(!settings_overlay_active());
        // Counted before the wait for 4/200. The check, the offer and the download have stopped
        // overlays of their own, so only the difference tells what the discard reply did.
        const int hides = log->count("[SettingsPage] ✅ Loading animation stopped manually.");
        // 4/200 closes the overlay once more and shows nothing.
        QVERIFY(wait_handled(4));
        QCOMPARE(log->count("[SettingsPage] ✅ Loading animation stopped manually."), hides + 1);
        QCOMPARE(titles(), (QStringList{"Update Available", "Update Ready"}));
        // The discard reply has been handled, so nothing is awaited any more.
        expect_idle();
    }

    void install_and_discard_failures_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("install");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::newRow("install") << "Install" << true << "Installation Failed"
                                 << "An error occurred during installation.\nPlease try again.";
        QTest::newRow("discard")
            << "Cancel" << false << "Cancellation Failed"
            << "An error occurred while cancelling the installation.\nPlease try again.";
    }
    void install_and_discard_failures() {
        QFETCH(QString, button);
        QFETCH(bool, install);
        QFETCH(QString, title);
        QFETCH(QString, text);
        // Both the install and the discard are set to fail in every row. The button pressed in the
        // ready box decides which of the two is asked.
        QVERIFY(select(scenario({}, {{"omit_amounts", true}}, {{"status", 201}, {"delay_ms", 100}},
                                {{"status", 201}})));
        answers["Update Available"] = [](QMessageBox& box) { click(box, QMessageBox::Yes); };
        answers["Update Ready"] = [button](QMessageBox& box) { click_text(box, button); };
        press_check_update();
        QVERIFY(wait_boxes(3));
        QCOMPARE(titles(), (QStringList{"Update Available", "Update Ready", title}));
        QCOMPARE(boxes[2].text, text);
        QCOMPARE(boxes[2].icon, QMessageBox::Critical);
        QCOMPARE(boxes[2].parent, window.get());
        // The box is shown from inside the handler of the reply. Waiting for that handler to
        // return lets the state settle before it is checked.
        QVERIFY(wait_handled(install ? 3 : 4));
        expect_idle();
        QVERIFY(barrier());
        // The failed command is not repeated, and a failed install is not followed by a discard.
        QCOMPARE(commands(),
                 (Commands{kCheckCmd, kDownloadCmd, install ? kInstallCmd : kDiscardCmd}));
    }

    void version_boxes_data() {
        QTest::addColumn<QByteArray>("check");  // members of the check reply, JSON
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("log_line");  // a line the comparison writes
        auto reply = [](const ojson& members) {
            return QByteArray::fromStdString(to_wire(members));
        };
        // Equal versions give a message instead of an offer. The log line shows how both were
        // read.
        QTest::newRow("up to date") << reply({{"cur_ver", "1.5.0"}, {"new_ver", "1.5.0"}})
                                    << "Up to Date" << kLatest + "1.5.0"
                                    << "[OTA] Current: 1.5.0 | New: 1.5.0";
        // The parts are compared as numbers: 02 equals 2, so 1.02 and 1.2 are the same version.
        // The box still shows the spelling that was sent.
        QTest::newRow("leading zero")
            << reply({{"cur_ver", "1.02"}, {"new_ver", "1.2"}}) << "Up to Date" << kLatest + "1.02"
            << "";
        // The part 2a is not a number, so the two versions cannot be ranked. No offer is made,
        // although 1.3 looks newer.
        QTest::newRow("unreadable part")
            << reply({{"cur_ver", "1.2a"}, {"new_ver", "1.3"}}) << "Up to Date" << kLatest + "1.2a"
            << "[OTA] Version parse error: ";
        // By numbers 10 is greater than 9, so this is a downgrade; a comparison as text would have
        // called it an upgrade. A chang that is a plain string appears as it is, without
        // numbering.
        QTest::newRow("downgrade")
            << reply({{"cur_ver", "1.2.10"}, {"new_ver", "1.2.9"}, {"chang", "Back to 1.2.9"}})
            << "Update Available"
            << "Current Version : 1.2.10\nNew Version     : 1.2.9\n\nWhat's New:\nBack to "
               "1.2.9\n\nDo you want to downgrade?"
            << "[OTA] User cancelled downgrade.";
        // An empty installed version is shown as unknown and any offered version counts as an
        // upgrade. An empty list of changes gets a sentence of its own.
        QTest::newRow("installed unknown")
            << reply({{"cur_ver", ""}, {"new_ver", "2.0"}, {"chang", ojson::array()}})
            << "Update Available"
            << "Current Version : unknown\nNew Version     : 2.0\n\nWhat's New:\nNo changelog "
               "available.\n\nDo you want to upgrade?"
            << "[OTA] User cancelled upgrade.";
        // The reply has status 200 but names no version at all, and the user gets the text about
        // the connection.
        QTest::newRow("both empty")
            << reply({{"cur_ver", ""}, {"new_ver", ""}}) << "Update information"
            << "Unable to reach server.\n\nPlease check your internet connection and try again."
            << "[OTA] Current: none | New: none";
        // A null new_ver means that nothing is offered, so the installed version is reported as
        // the latest.
        QTest::newRow("nothing offered") << reply({{"cur_ver", "1.4.2"}, {"new_ver", nullptr}})
                                         << "Update information" << kLatest + "1.4.2"
                                         << "";
    }
    void version_boxes() {
        QFETCH(QByteArray, check);
        QFETCH(QString, title);
        QFETCH(QString, text);
        QFETCH(QString, log_line);
        ojson members = ojson::parse(check.toStdString());
        // Only the check section is changed. Members that the row leaves out, such as chang, keep
        // their defaults.
        QVERIFY(select(scenario(members)));
        // Declining is the answer in every row that offers something, and it writes the "User
        // cancelled" line two of the rows look for. The other boxes get the default Ok.
        answers["Update Available"] = [](QMessageBox& box) { click(box, QMessageBox::No); };
        press_check_update();
        QVERIFY(wait_boxes(1));
        QCOMPARE(titles(), QStringList{title});
        QCOMPARE(boxes[0].text, text);
        QCOMPARE(boxes[0].parent, window.get());
        QCOMPARE(boxes[0].icon,
                 title == "Update Available" ? QMessageBox::Question : QMessageBox::Information);
        // An empty log_line means that the row has nothing to say about the log.
        if (!log_line.isEmpty()) {
            QCOMPARE(log->count(log_line.toStdString()), 1);
        }
        expect_idle();
        // Declined or only informed: nothing follows the check.
        QVERIFY(barrier());
        QCOMPARE(commands(), Commands{kCheckCmd});
        QVERIFY(progress_shown.isEmpty());
    }

    void unsolicited_replies_change_nothing_data() {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("home");    // the home page is current, else the information page
        QTest::addColumn<bool>("saving");  // a settings save's overlay is up
        QTest::addColumn<QString>("logged");
        const QString no_download =
            "[OTA] Download reply ignored: no download of ours is under way.";
        const QString no_check = "[OTA] Check reply ignored: no check of ours is waiting.";
        const QString no_install = "[OTA] Install reply ignored: no install of ours is waiting.";
        const QString no_discard = "[OTA] Discard reply ignored: no discard of ours is waiting.";
        QTest::newRow("download 200 on the home page")
            << QByteArray(R"({"cmd": 2, "status": 200})") << true << false << no_download;
        // Two negative amounts have a quotient of 1, so a bare division would take this for a
        // finished download.
        QTest::newRow("download 200 with -5 of -5")
            << QByteArray(R"({"cmd": 2, "status": 200, "dw_per": -5, "total_dw": -5})") << true
            << false << no_download;
        // Both numbers are finite, but 1e308 times 100 is beyond the range of a double. The
        // quotient alone would again be 1.
        QTest::newRow("download 200 with 1e308 of 1e308")
            << QByteArray(R"({"cmd": 2, "status": 200, "dw_per": 1e308, "total_dw": 1e308})")
            << false << false << no_download;
        // During a download of ours this reply would complete it and open the Update Ready box.
        QTest::newRow("download complete 8 of 8")
            << QByteArray(R"({"cmd": 2, "status": 200, "dw_per": 8, "total_dw": 8})") << false
            << false << no_download;
        QTest::newRow("download failure 303")
            << QByteArray(R"({"cmd": 2, "status": 303})") << true << false << no_download;
        QTest::newRow("check 200 offering a version")
            << QByteArray(R"({"cmd": 1, "status": 200, "cur_ver": "1.0", "new_ver": "9.9"})")
            << true << false << no_check;
        QTest::newRow("check 305")
            << QByteArray(R"({"cmd": 1, "status": 305})") << false << false << no_check;
        QTest::newRow("install 200")
            << QByteArray(R"({"cmd": 3, "status": 200})") << true << false << no_install;
        QTest::newRow("install 201")
            << QByteArray(R"({"cmd": 3, "status": 201})") << false << false << no_install;
        // In the normal flow this reply closes the overlay, see update_ready_cancel_discards().
        // Here the overlay belongs to a settings save and has to stay.
        QTest::newRow("discard 200 during a settings save")
            << QByteArray(R"({"cmd": 4, "status": 200})") << false << true << no_discard;
        QTest::newRow("discard 201")
            << QByteArray(R"({"cmd": 4, "status": 201})") << true << false << no_discard;
    }
    void unsolicited_replies_change_nothing() {
        QFETCH(QByteArray, reply);
        QFETCH(bool, home);
        QFETCH(bool, saving);
        QFETCH(QString, logged);
        QWidget* page = home ? ui->page_2 : ui->page_5;
        ui->stackedWidget->setCurrentWidget(page);
        if (saving) {
            // With 90 s to run, the overlay cannot end by itself during the case; if it is gone
            // afterwards, the reply closed it.
            S_show_loading(ui->page_6, *ui, "Saving Settings…", 90000);
        }
        // Twice over the broker, as a service (or anyone on the topic) would send it.
        for (int i = 0; i < 2; ++i) {
            QVERIFY(observer.publish(kTopicFotaToUi, reply.toStdString(), 1));
        }
        // handled was empty when the case began, so two entries mean that both copies have gone
        // through the station's handler.
        QVERIFY(QTest::qWaitFor([&] { return handled.size() >= 2; }, kWaitMs));
        QVERIFY(boxes.isEmpty());
        QVERIFY(progress_shown.isEmpty());
        // The current page is still the one set above: a reply nobody asked for does not lead the
        // user to another page.
        QCOMPARE(ui->stackedWidget->currentWidget(), page);
        // Logged once, not per message.
        QCOMPARE(log->count(logged.toStdString()), 1);
        if (saving) {
            QVERIFY(settings_overlay_active());
            QCOMPARE(settings_overlay()->parentWidget(), ui->page_6);
            // The overlay was the case's own, and it has to go before the page can count as idle.
            S_hide_loading(ui->page_6, *ui);
        }
        expect_idle();
        QVERIFY(barrier());
        QCOMPARE(commands(), Commands{});
    }

    void progress_never_moves_back() {
        // The service answers the download with nothing: the replies below are the only ones.
        QVERIFY(select(scenario({}, {{"stall_after", 0}})));
        answers["Update Available"] = [](QMessageBox& box) { click(box, QMessageBox::Yes); };
        answers["Update Ready"] = [](QMessageBox& box) { click_text(box, "Cancel"); };
        press_check_update();
        QVERIFY(QTest::qWaitFor([&] { return update->progress_dialog() != nullptr; }, kWaitMs));
        QVERIFY(update->download_under_way());
        // Against 10 these give 50, 20, 80, 30 and 110 %, with two unusable pairs in between. Only
        // 50 and 80 may reach the bar: 20 and 30 would move it back, and 11 of 10 must neither
        // move it nor count as the end of the download.
        const char* series[] = {
            R"({"cmd": 2, "status": 200, "dw_per": 5, "total_dw": 10})",
            R"({"cmd": 2, "status": 200, "dw_per": 2, "total_dw": 10})",
            R"({"cmd": 2, "status": 200, "dw_per": -5, "total_dw": -5})",
            R"({"cmd": 2, "status": 200, "dw_per": 1e308, "total_dw": 1e308})",
            R"({"cmd": 2, "status": 200, "dw_per": 8, "total_dw": 10})",
            R"({"cmd": 2, "status": 200, "dw_per": 3, "total_dw": 10})",
            R"({"cmd": 2, "status": 200, "dw_per": 11, "total_dw": 10})",
        };
        for (const char* r : series) {
            // Given to the client directly and not over the broker, so each reply has been handled
            // when the call returns and no waiting is needed.
            update->on_ota_message(ojson::parse(r));
        }
        QCOMPARE(bar_values, (QList<int>{50, 80}));
        QCOMPARE(update->progress_bar()->value(), 80);
        QCOMPARE(titles(), QStringList{"Update Available"});
        QVERIFY(update->download_under_way());
        // Both 20 after 50 and 30 after 80 were turned away, yet only the first is logged: one
        // line per kind, however many replies follow.
        QCOMPARE(log->count("[OTA] Download progress ignored: "), 1);
        QCOMPARE(log->count("[OTA] Download progress ignored: 20 % would move the bar back from "
                            "50 %."),
                 1);
        // The same holds for unusable amounts: the line names the first pair, -5 of -5, and the
        // later ones add none.
        QCOMPARE(log->count("[OTA] Download reply ignored: "), 1);
        QCOMPARE(log->count("[OTA] Download reply ignored: dw_per -5, total_dw -5: total_dw "
                            "outside 0 (excluded) to 2^53."),
                 1);
        // The proper end: the question, then Cancel discards.
        update->on_ota_message(
            ojson::parse(R"({"cmd": 2, "status": 200, "dw_per": 10, "total_dw": 10})"));
        // The title is already recorded when the call returns, so the box was opened and answered
        // inside it.
        QCOMPARE(titles(), (QStringList{"Update Available", "Update Ready"}));
        QVERIFY(!update->download_under_way());
        // A second completion is no longer ours: no second question.
        update->on_ota_message(ojson::parse(R"({"cmd": 2, "status": 200})"));
        QCOMPARE(titles(), (QStringList{"Update Available", "Update Ready"}));
        QCOMPARE(log->count("[OTA] Download reply ignored: no download of ours is under way."), 1);
        // The discard command went to the real service, and its reply comes back over the broker,
        // unlike the replies given by hand above.
        QVERIFY(wait_handled(4));
        expect_idle();
        QVERIFY(barrier());
        QCOMPARE(commands(), (Commands{kCheckCmd, kDownloadCmd, kDiscardCmd}));
    }

    void stall_offers_retry() {
        // One step of 4 arrives and then nothing more, so the download can end only by the stall
        // timer.
        QVERIFY(select(scenario(
            {}, {{"total_dw", 4}, {"steps", 4}, {"interval_ms", 200}, {"stall_after", 1}})));
        answers["Update Available"] = [](QMessageBox& box) { click(box, QMessageBox::Yes); };
        // Both stalls have the same title and so the same handler; the count makes the first
        // answer Retry and the second Cancel.
        int stalls = 0;
        answers["Download Stalled"] = [&](QMessageBox& box) {
            ++stalls;
            // The progress dialog is closed before the question is shown, so the two are not on
            // the screen together.
            QCOMPARE(update->progress_dialog(), nullptr);
            click(box, stalls == 1 ? QMessageBox::Retry : QMessageBox::Cancel);
        };
        press_check_update();
        QVERIFY(wait_log("[OTA] User cancelled download."));
        QCOMPARE(titles(),
                 (QStringList{"Update Available", "Download Stalled", "Download Stalled"}));
        const BoxSeen& stalled = boxes[1];
        QCOMPARE(stalled.text, QString("No response received from the server.\n\n"
                                       "Would you like to retry the download?"));
        QCOMPARE(stalled.icon, QMessageBox::Warning);
        QCOMPARE(stalled.buttons, QMessageBox::Retry | QMessageBox::Cancel);
        QCOMPARE(stalled.default_button, QMessageBox::Retry);
        QCOMPARE(stalled.parent, window.get());
        // Retry: a new download and a new dialog from 0 %; each moved once before stalling.
        QCOMPARE(progress_shown.size(), 2);
        QCOMPARE(progress_shown[1].initial_value, 0);
        // One step of 4 is 25 %. The second 25 is recorded because the new bar began at 0 again;
        // on the old bar the same value would not have been a change.
        QCOMPARE(bar_values, (QList<int>{25, 25}));
        QCOMPARE(log->count("[OTA] Progress timeout — no percentage update received."), 2);
        expect_idle();
        // Cancel does not tell the service.
        QVERIFY(barrier());
        // The second download command is the retry. It needs no new check.
        QCOMPARE(commands(), (Commands{kCheckCmd, kDownloadCmd, kDownloadCmd}));
    }

    void completion_while_stalled_box_is_open() {
        // One progress reply, then a pause far past the stall timer, then the rest.
        QVERIFY(select(scenario({}, {{"total_dw", 4},
                                     {"steps", 4},
                                     {"interval_ms", 200},
                                     {"stall_after", 1},
                                     {"stall_ms", 7000}})));
        answers["Update Available"] = [](QMessageBox& box) { click(box, QMessageBox::Yes); };
        answers["Download Stalled"] = [this](QMessageBox& box) {
            // Held open until the completion has come and gone.
            QVERIFY(wait_log("[OTA] Dialog already active — skipping install dialog."));
            click(box, QMessageBox::Cancel);
        };
        press_check_update();
        QVERIFY(wait_log("[OTA] User cancelled download."));
        // Steps 2 and 3 of 4 are the two ignored ones. The fourth is the completion, which writes
        // the line the handler waited for instead of opening a second box.
        QCOMPARE(log->count("[OTA] Progress received but dialog not open — ignoring."), 2);
        QCOMPARE(titles(), (QStringList{"Update Available", "Download Stalled"}));
        QCOMPARE(bar_values, QList<int>{25});
        expect_idle();
        QVERIFY(barrier());
        // The finished download is neither installed nor discarded: the user's Cancel ends the
        // flow without a further command.
        QCOMPARE(commands(), (Commands{kCheckCmd, kDownloadCmd}));
    }
};

STATION_TEST_MAIN(TestUpdateClient)
#include "test_update_client.moc"
