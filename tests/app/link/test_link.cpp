// The daemon's broker link against a real broker: publishing whole texts of any length, and
// the publishes held while the link comes up.

#include <MQTTClient.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "app/broker/th_mqtt.h"
#include "app/broker/th_mqtt_internal.h"

namespace {

// A plain client that collects what the daemon publishes on the response topic.
class Listener {
public:
    Listener() {
        EXPECT_EQ(MQTTClient_create(&client_, "127.0.0.1", "link-test-listener",
                                    MQTTCLIENT_PERSISTENCE_NONE, nullptr),
                  MQTTCLIENT_SUCCESS);
        EXPECT_EQ(MQTTClient_setCallbacks(client_, this, nullptr, &Listener::arrived, nullptr),
                  MQTTCLIENT_SUCCESS);
        MQTTClient_connectOptions opts = MQTTClient_connectOptions_initializer;
        opts.cleansession = 1;
        EXPECT_EQ(MQTTClient_connect(client_, &opts), MQTTCLIENT_SUCCESS);
        EXPECT_EQ(MQTTClient_subscribe(client_, "dt/app_to_ui/resp", 1), MQTTCLIENT_SUCCESS);
    }
    ~Listener() {
        MQTTClient_disconnect(client_, 100);
        MQTTClient_destroy(&client_);
    }
    // The next payload, or "" after 20 s.
    std::string next() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::seconds(20), [this] { return !got_.empty(); })) {
            return "";
        }
        std::string out = got_.front();
        got_.pop_front();
        return out;
    }

private:
    static int arrived(void* self, char* topic, int, MQTTClient_message* msg) {
        auto* me = static_cast<Listener*>(self);
        {
            std::lock_guard<std::mutex> lock(me->mutex_);
            me->got_.emplace_back(static_cast<const char*>(msg->payload),
                                  static_cast<std::size_t>(msg->payloadlen));
        }
        me->cv_.notify_all();
        MQTTClient_freeMessage(&msg);
        MQTTClient_free(topic);
        return 1;
    }

    MQTTClient client_ = nullptr;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::string> got_;
};

TEST(BrokerLink, TextsLongerThanThePayloadBufferAreSentWhole) {
    ASSERT_EQ(mqtt_init(), 1);
    ASSERT_EQ(mqtt_connect(), 1);
    ASSERT_EQ(mqtt_subscriber_topics(), 1);
    Listener listener;

    std::string big = R"({"TYP":1,"CMD":2,"DATA":{"pad":")" + std::string(6000, 'x') + "\"}}";
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(MQTT_Publish_Data(kTopicResp, big.c_str()), 1);
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("exceeds the 4000-byte buffer"), std::string::npos) << log.substr(0, 200);
    EXPECT_EQ(listener.next(), big);

    // A short text after it carries nothing of the long one.
    const std::string small = R"({"TYP":1,"CMD":0,"ERROR":0,"DATA":{"msg":"ECU"}})";
    ASSERT_EQ(MQTT_Publish_Data(kTopicResp, small.c_str()), 1);
    EXPECT_EQ(listener.next(), small);

    // The session and the services publish through the seam that the link fills in.
    mqtt_install_publish_hook();
    const std::string through_seam = R"({"TYP":1,"CMD":0,"ERROR":0,"DATA":{"msg":"GOTECU"}})";
    ASSERT_EQ(publish_data(kTopicResp, through_seam.c_str()), 1);
    EXPECT_EQ(listener.next(), through_seam);

    EXPECT_EQ(MQTT_Publish_Data(2, small.c_str()), 0);  // no such topic slot
    EXPECT_EQ(MQTT_Publish_Data(kTopicResp, nullptr), 0);

    // After a teardown there is no buffer and no client: publishing fails at once.
    ASSERT_EQ(MQTT_Disconnect(), 1);
    EXPECT_EQ(MQTT_Publish_Data(kTopicResp, small.c_str()), 0);
    EXPECT_EQ(publish_data(kTopicResp, small.c_str()), 0);
}

// TCP_NODELAY of each of this process's connections to the broker.
std::vector<int> broker_connections_nodelay() {
    std::vector<int> found;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        ADD_FAILURE() << "opendir /proc/self/fd";
        return found;
    }
    while (const dirent* entry = readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        sockaddr_in peer{};
        socklen_t len = sizeof(peer);
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
            peer.sin_family != AF_INET || peer.sin_port != htons(1883)) {
            continue;
        }
        int on = 0;
        socklen_t on_len = sizeof(on);
        EXPECT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &on_len), 0);
        found.push_back(on);
    }
    closedir(dir);
    return found;
}

// A reply right after the acknowledgement of a command does not wait for the broker's
// delayed TCP acknowledgement: the link's connection sends at once.
TEST(BrokerLink, TheConnectionSendsWithoutDelay) {
    ASSERT_EQ(mqtt_init(), 1);
    ASSERT_TRUE(broker_connections_nodelay().empty());
    ASSERT_EQ(mqtt_connect(), 1);
    const std::vector<int> nodelay = broker_connections_nodelay();
    ASSERT_EQ(nodelay.size(), 1u);
    EXPECT_NE(nodelay[0], 0);
    ASSERT_EQ(MQTT_Disconnect(), 1);
}

std::string status(int n) {
    return R"({"TYP":1,"CMD":0,"ERROR":0,"DATA":{"msg":"S)" + std::to_string(n) + "\"}}";
}

// Publishes made before the link is up are held and reach the listener first, in their
// order, once it is; then publishing goes straight to the library again.
TEST(BrokerLink, PublishesBeforeTheLinkIsUpAreSentInOrderOnceItIs) {
    Listener listener;
    mqtt_hold_early_publishes();
    EXPECT_TRUE(mqtt_wait_connected(0));  // held publishes need no wait
    for (int n = 0; n < 3; ++n) {
        ASSERT_EQ(MQTT_Publish_Data(kTopicResp, status(n).c_str()), 1);
    }
    ASSERT_EQ(mqtt_init(), 1);
    ASSERT_EQ(mqtt_connect(), 1);
    ASSERT_EQ(mqtt_subscriber_topics(), 1);
    // Connected but not yet sent: a new publish still goes behind the held ones.
    ASSERT_EQ(MQTT_Publish_Data(kTopicResp, status(3).c_str()), 1);
    mqtt_send_held_publishes();
    ASSERT_EQ(MQTT_Publish_Data(kTopicResp, status(4).c_str()), 1);
    for (int n = 0; n < 5; ++n) {
        EXPECT_EQ(listener.next(), status(n));
    }
    EXPECT_FALSE(mqtt_wait_connected(0));  // no longer holding, and no link thread here
    ASSERT_EQ(MQTT_Disconnect(), 1);
}

// The hold is bounded: once it is full further publishes are refused, as without a link,
// and the held ones still go out whole.
TEST(BrokerLink, TheHoldIsBoundedAndRefusesBeyondIt) {
    Listener listener;
    mqtt_hold_early_publishes();
    int held = 0;
    while (held < 1000 && MQTT_Publish_Data(kTopicResp, status(held).c_str()) == 1) {
        ++held;
    }
    EXPECT_EQ(held, 32);
    EXPECT_FALSE(mqtt_wait_connected(0));  // full: a caller waits for the link
    ASSERT_EQ(mqtt_init(), 1);
    ASSERT_EQ(mqtt_connect(), 1);
    ASSERT_EQ(mqtt_subscriber_topics(), 1);
    mqtt_send_held_publishes();
    for (int n = 0; n < held; ++n) {
        ASSERT_EQ(listener.next(), status(n));
    }
    ASSERT_EQ(MQTT_Publish_Data(kTopicResp, status(99).c_str()), 1);
    EXPECT_EQ(listener.next(), status(99));
    ASSERT_EQ(MQTT_Disconnect(), 1);
}

}  // namespace
