// An in-memory MQTT connection: records subscriptions and publishes, and lets a
// test answer each publish on the spot, as the cloud would.
#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "iot/mqtt_connection.h"

namespace plovex::testing {

// Splits on every '/', keeping empty levels: "a//b" gives {"a","","b"} and "" gives {""}. At the
// last level find returns npos, and substr then takes the rest of the text.
inline std::vector<std::string> Levels(const std::string& topic) {
    std::vector<std::string> levels;
    size_t begin = 0;
    for (;;) {
        const size_t end = topic.find('/', begin);
        levels.push_back(topic.substr(begin, end - begin));
        if (end == std::string::npos) return levels;
        begin = end + 1;
    }
}

// MQTT matching with "+" only; the agent uses no "#".
inline bool TopicMatches(const std::string& filter, const std::string& topic) {
    // Level counts must be equal, so "jobs/+/get" never matches "jobs/get"; a "+" matches any
    // single level, including an empty one.
    const auto f = Levels(filter), t = Levels(topic);
    if (f.size() != t.size()) return false;
    for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] != "+" && f[i] != t[i]) return false;
    }
    return true;
}

// Every call finishes before it returns. Subscribe, Unsubscribe and Publish record under one mutex
// and call their ack with 0 straight away, so a caller that waits for an ack never blocks. Deliver
// hands a message to every matching handler on the caller's thread.
class FakeConnection : public iot::MqttConnection {
public:
    struct Publication {
        std::string topic;
        std::string payload;
        // Throws if the payload is not JSON, as nlohmann::json::parse does.
        nlohmann::json json() const { return nlohmann::json::parse(payload); }
    };
    // Called after each accepted publish, on the publishing thread.
    std::function<void(FakeConnection&, const Publication&)> responder;
    // Topic filters whose subscribe (or topics whose publish) cannot be started.
    std::vector<std::string> refuse;

    bool Subscribe(const std::string& filter, iot::MessageHandler onMessage,
                   iot::AckHandler onSubAck) override {
        // A refused filter returns false with no record and no ack, as a subscribe that could not
        // be started.
        if (Refused(filter)) return false;
        {
            std::lock_guard lock(mutex_);
            // Duplicates are kept as separate entries, so subscribing twice to one filter delivers
            // each message twice.
            subscriptions_.emplace_back(filter, std::move(onMessage));
        }
        onSubAck(0);
        return true;
    }

    bool Unsubscribe(const std::string& filter, iot::AckHandler onUnsubAck) override {
        {
            std::lock_guard lock(mutex_);
            // Removes every entry with exactly this filter text; a "+" is not expanded here.
            std::erase_if(subscriptions_, [&](const auto& s) { return s.first == filter; });
            unsubscribed_.push_back(filter);
        }
        onUnsubAck(0);
        return true;
    }

    bool Publish(const std::string& topic, const std::string& payload,
                 iot::AckHandler onPubAck) override {
        if (Refused(topic)) return false;
        Publication publication{topic, payload};
        {
            std::lock_guard lock(mutex_);
            published_.push_back(publication);
        }
        // The record comes first, then the ack, then the responder. Because the responder's
        // replies are delivered before Publish returns, they reach the handler before its caller
        // starts to wait.
        onPubAck(0);
        // Runs outside the lock, because the responder usually calls Deliver, which locks the
        // non-recursive mutex again.
        if (responder) responder(*this, publication);
        return true;
    }

    void Deliver(const std::string& topic, const std::string& payload) {
        // Handlers are copied under the lock and called after it is released, so a handler may
        // publish, subscribe or deliver without deadlock.
        std::vector<iot::MessageHandler> handlers;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [filter, handler] : subscriptions_) {
                if (TopicMatches(filter, topic)) handlers.push_back(handler);
            }
        }
        for (const auto& handler : handlers) handler(topic, payload);
    }

    std::vector<std::string> Filters() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> filters;
        for (const auto& s : subscriptions_) filters.push_back(s.first);
        return filters;
    }

    // Returns a copy, so the caller can read it while publishes go on.
    std::vector<Publication> Published() {
        std::lock_guard lock(mutex_);
        return published_;
    }

private:
    // Reads refuse without the lock, so tests set it before the calls that use it.
    bool Refused(const std::string& name) {
        return std::find(refuse.begin(), refuse.end(), name) != refuse.end();
    }

    std::mutex mutex_;
    std::vector<std::pair<std::string, iot::MessageHandler>> subscriptions_;
    std::vector<std::string> unsubscribed_;
    std::vector<Publication> published_;
};

}  // namespace plovex::testing
