/*
 * Tests ShadowHandler's subscription to a named shadow's update replies and its publishing of
 * reports, and IotShadowClient's routing of replies by client token. FakeConnection records
 * subscriptions and publications and acknowledges each from its own thread after 5 ms, so the code
 * under test must wait for acknowledgements instead of assuming they ran inside the call. Deliver
 * then feeds reply messages to the recorded handlers on the test thread.
 */
#include "shadow/shadow_handler.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace plovex {
namespace {

// Acknowledges from its own thread, like the connection's loop thread.
class FakeConnection : public iot::MqttConnection {
public:
    // Joins every acknowledgement thread so no callback runs after the connection is gone.
    ~FakeConnection() override {
        for (auto& t : threads_) t.join();
    }
    // A topic in refuse_ is refused at once with no acknowledgement; otherwise the handler is
    // recorded and acknowledged later with subAckCode.
    bool Subscribe(const std::string& topic, iot::MessageHandler onMessage,
                   iot::AckHandler onSubAck) override {
        std::lock_guard lock(mutex_);
        if (refuse_.count(topic)) return false;
        subscriptions.emplace_back(topic, std::move(onMessage));
        Ack(std::move(onSubAck), subAckCode);
        return true;
    }
    // Unsubscribe is always refused.
    bool Unsubscribe(const std::string&, iot::AckHandler) override { return false; }
    bool Publish(const std::string& topic, const std::string& payload,
                 iot::AckHandler onPubAck) override {
        std::lock_guard lock(mutex_);
        if (refusePublish) return false;
        published.emplace_back(topic, payload);
        Ack(std::move(onPubAck), pubAckCode);
        return true;
    }
    // Calls every handler whose filter equals the topic exactly, on the caller's thread; wildcard
    // filters are not matched.
    void Deliver(const std::string& topic, const std::string& payload) {
        for (auto& [filter, handler] : subscriptions) {
            if (filter == topic) handler(topic, payload);
        }
    }

    // Codes handed to the acknowledgement handlers; a nonzero value reports a failed
    // acknowledgement.
    int subAckCode = 0;
    int pubAckCode = 0;
    bool refusePublish = false;
    std::set<std::string> refuse_;
    std::vector<std::pair<std::string, iot::MessageHandler>> subscriptions;
    std::vector<std::pair<std::string, std::string>> published;

private:
    // The 5 ms sleep makes the acknowledgement arrive after Subscribe or Publish has returned.
    void Ack(iot::AckHandler handler, int code) {
        threads_.emplace_back([handler = std::move(handler), code] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            handler(code);
        });
    }
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

const std::string kTopic = "$aws/things/gw-1/shadow/name/heart_beat/update";

TEST(ShadowHandler, SubscribesToBothRepliesAndWaitsForTheirAcks) {
    auto connection = std::make_shared<FakeConnection>();
    ShadowHandler handler("gw-1", "heart_beat");
    // Subscribe returns only after both acknowledgements, and subscribes to accepted before
    // rejected.
    EXPECT_TRUE(handler.Subscribe(connection));
    ASSERT_EQ(connection->subscriptions.size(), 2u);
    EXPECT_EQ(connection->subscriptions[0].first, kTopic + "/accepted");
    EXPECT_EQ(connection->subscriptions[1].first, kTopic + "/rejected");
}

TEST(ShadowHandler, RefusedSubscriptionFailsWithoutWaiting) {
    // Refusing either of the two topics alone is enough to make Subscribe return false.
    for (const char* which : {"/accepted", "/rejected"}) {
        auto connection = std::make_shared<FakeConnection>();
        connection->refuse_.insert(kTopic + which);
        ShadowHandler handler("gw-1", "heart_beat");
        EXPECT_FALSE(handler.Subscribe(connection)) << which;
    }
}

TEST(ShadowHandlerDeathTest, FailedSubscriptionAckEndsTheProcess) {
    // The threadsafe style runs the death statement in a fresh process, needed because
    // FakeConnection starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A nonzero subscription acknowledgement code makes the process exit with status 255.
    EXPECT_EXIT(
        {
            auto connection = std::make_shared<FakeConnection>();
            connection->subAckCode = 5129;
            ShadowHandler handler("gw-1", "heart_beat");
            handler.Subscribe(connection);
        },
        ::testing::ExitedWithCode(255), "");
}

TEST(ShadowHandler, UpdateSendsDesiredNullAndTheReport) {
    auto connection = std::make_shared<FakeConnection>();
    ShadowHandler handler("gw-1", "heart_beat");
    ASSERT_TRUE(handler.Subscribe(connection));
    // In nlohmann's initializer syntax {} is null, not an empty object, which is why the expected
    // payload shows "disk_io":null.
    nlohmann::ordered_json report = {{"heart_beat", {{"timestamp", 5}, {"disk_io", {}}}}};
    // Each update waits for its publish acknowledgement; two updates produce two messages.
    EXPECT_TRUE(handler.UpdateShadow(report));
    EXPECT_TRUE(handler.UpdateShadow(report));
    ASSERT_EQ(connection->published.size(), 2u);

    std::vector<std::string> tokens;
    for (const auto& [topic, payload] : connection->published) {
        EXPECT_EQ(topic, kTopic);
        auto doc = nlohmann::ordered_json::parse(payload);
        // Each payload sets desired to null beside the reported document.
        EXPECT_EQ(doc["state"].dump(),
                  R"({"desired":null,"reported":{"heart_beat":{"timestamp":5,"disk_io":null}}})");
        tokens.push_back(doc["clientToken"]);
        // The client token must look like a random version 4 UUID, and each update gets a new one.
        static const std::regex v4(
            "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
        EXPECT_TRUE(std::regex_match(tokens.back(), v4)) << tokens.back();
        EXPECT_FALSE(doc.contains("version"));
    }
    EXPECT_NE(tokens[0], tokens[1]);
}

TEST(ShadowHandler, UpdateFailsWhenRefusedOrNotAcknowledged) {
    auto connection = std::make_shared<FakeConnection>();
    ShadowHandler handler("gw-1", "heart_beat");
    nlohmann::ordered_json report = {{"device_info", {{"timestamp", 1}}}};
    // Before Subscribe the handler has no client, so the update fails without publishing.
    EXPECT_FALSE(handler.UpdateShadow(report)) << "no client before Subscribe";
    ASSERT_TRUE(handler.Subscribe(connection));
    connection->refusePublish = true;
    EXPECT_FALSE(handler.UpdateShadow(report));
    connection->refusePublish = false;
    // A nonzero publish acknowledgement code also makes the update fail.
    connection->pubAckCode = 5134;
    EXPECT_FALSE(handler.UpdateShadow(report));
}

TEST(ShadowClient, RepliesReachOnlyTheirOwnRequests) {
    auto connection = std::make_shared<FakeConnection>();
    // Replies reach a handler only for client tokens of requests this client published, and each
    // token is answered once.
    iot::IotShadowClient client(connection);
    std::vector<std::string> rejected;
    int accepted = 0;
    ASSERT_TRUE(client.SubscribeToUpdateNamedShadowAccepted(
        "gw-1", "heart_beat", [&](const iot::UpdateShadowResponse*, int) { ++accepted; },
        [](int) {}));
    ASSERT_TRUE(client.SubscribeToUpdateNamedShadowRejected(
        "gw-1", "heart_beat",
        [&](const iot::ErrorResponse* r, int err) {
            EXPECT_EQ(err, 0);
            rejected.push_back(r->message.value_or("") + "/" + std::to_string(r->code.value_or(0)));
        },
        [](int) {}));
    iot::UpdateNamedShadowRequest request{"gw-1", "heart_beat", "tok-1", {{"desired", nullptr}}};
    ASSERT_TRUE(client.PublishUpdateNamedShadow(request, [](int) {}));
    request.clientToken = "tok-2";
    ASSERT_TRUE(client.PublishUpdateNamedShadow(request, [](int) {}));

    // The first tok-1 reply passes; the second is dropped because tok-1 has been answered.
    connection->Deliver(kTopic + "/rejected",
                        R"({"code":413,"message":"Payload too large","clientToken":"tok-1"})");
    connection->Deliver(kTopic + "/rejected",
                        R"({"code":400,"message":"x","clientToken":"tok-1"})");
    // A foreign token is dropped, a reply with no token passes, and text that is not JSON reaches
    // no handler.
    connection->Deliver(kTopic + "/rejected",
                        R"({"code":400,"message":"other","clientToken":"someone-else"})");
    connection->Deliver(kTopic + "/rejected", R"({"code":400,"message":"untokened"})");
    connection->Deliver(kTopic + "/rejected", "not json");
    connection->Deliver(kTopic + "/accepted", R"({"clientToken":"tok-2","version":7})");
    // tok-3 was never published, so this accepted reply is dropped.
    connection->Deliver(kTopic + "/accepted", R"({"clientToken":"tok-3","version":8})");

    EXPECT_EQ(rejected, (std::vector<std::string>{"Payload too large/413", "untokened/400"}));
    EXPECT_EQ(accepted, 1);
}

}  // namespace
}  // namespace plovex
