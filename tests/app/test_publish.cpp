// The publish seam: what the session and the services get with no link, with a link, and
// with the capture that the other unit tests use.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/base/publish.h"
#include "publish_capture.h"

namespace {

struct Call {
    int topic_index;
    std::string text;
};
// The fakes are free functions, so what they record and what they answer has to live in globals,
// which SetUp clears.
std::vector<Call> g_calls;
int g_result = 0;
std::vector<int> g_waits;
bool g_ready = false;

// Notes the call and gives the result chosen by the test. Null is recorded as a word, because a
// std::string must not be built from a null pointer.
int fake_publish(int topic_index, const char* text) {
    g_calls.push_back({topic_index, text != nullptr ? text : "<null>"});
    return g_result;
}

// Returns at once and only notes the timeout it was given.
bool fake_wait(int timeout_ms) {
    g_waits.push_back(timeout_ms);
    return g_ready;
}

// The tests swap the hook, which is global. TearDown puts the capture back, because other tests
// expect it there.
class PublishSeam : public ::testing::Test {
protected:
    void SetUp() override {
        g_calls.clear();
        g_waits.clear();
        g_result = 0;
        g_ready = false;
        reset_captured_publishes();
    }
    void TearDown() override { install_publish_capture(); }
};

TEST_F(PublishSeam, WithoutALinkAPublishFailsAndNothingIsWaitedFor) {
    set_publish_hook(nullptr);
    EXPECT_EQ(publish_data(kTopicResp, R"({"TYP":1})"), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait_publish_ready(20000));
    // Half of the 20 s asked for: wide enough for a slow machine, yet a real wait would still
    // fail.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10))
        << "no link to wait for: returns at once";
}

TEST_F(PublishSeam, TheInstalledLinkGetsEveryCallAndGivesItsResult) {
    set_publish_hook(fake_publish, fake_wait);
    struct Case {
        int result;
        int topic_index;
        const char* text;
    };
    const Case cases[] = {
        {1, kTopicResp, R"({"TYP":1,"CMD":0,"ERROR":0,"DATA":{"msg":"ECU"}})"},
        {0, kTopicResp, R"({"TYP":1,"CMD":0,"ERROR":1,"DATA":{"msg":"NOECU"}})"},
        {0, kTopicCmd, nullptr},
    };
    // The last case passes a null text, which must reach the link unchanged.
    for (const Case& c : cases) {
        g_result = c.result;
        EXPECT_EQ(publish_data(c.topic_index, c.text), c.result);
    }
    // Stops here if a call is missing, as the next lines index into the list.
    ASSERT_EQ(g_calls.size(), 3u);
    EXPECT_EQ(g_calls[0].text, cases[0].text);
    EXPECT_EQ(g_calls[1].topic_index, kTopicResp);
    EXPECT_EQ(g_calls[2].topic_index, kTopicCmd);
    EXPECT_EQ(g_calls[2].text, "<null>");

    EXPECT_FALSE(wait_publish_ready(1234));
    g_ready = true;
    EXPECT_TRUE(wait_publish_ready(5000));
    // Both timeouts arrive as given, neither shortened nor split into several waits.
    EXPECT_EQ(g_waits, (std::vector<int>{1234, 5000}));
    EXPECT_TRUE(captured_publishes().empty()) << "the capture is out of the seam";
}

// The wait function is optional. Without it any installed link counts as ready, unlike having no
// link at all, which is never ready.
TEST_F(PublishSeam, ALinkWithoutAWaitIsReadyAtOnce) {
    set_publish_hook(fake_publish);
    EXPECT_TRUE(wait_publish_ready(20000));
    EXPECT_TRUE(g_waits.empty());
}

TEST_F(PublishSeam, TheCaptureIsInTheSeamFromTheStart) {
    // Run on its own (as ctest runs each test) nothing has installed it but the capture
    // itself; after other tests their TearDown has put it back.
    EXPECT_EQ(publish_data(kTopicResp, "one"), 1);
    // The capture returns 0 from here on and does not record the text, so "two" is missing below.
    set_publish_fails(true);
    EXPECT_EQ(publish_data(kTopicResp, "two"), 0);
    set_publish_fails(false);
    const auto got = captured_publishes();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "one");
    EXPECT_TRUE(wait_publish_ready(20000));
}

}  // namespace
