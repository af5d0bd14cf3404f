// What the agent uses of an MQTT connection to the IoT cloud. Every callback
// runs on the connection's own loop thread. All operations use QoS 1.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace plovex::iot {

// The largest message the agent reads. The cloud's own limits are far below
// (job documents of some tens of KiB, messages of 128 KiB); MQTT allows
// 256 MiB. A larger message is neither copied nor parsed: it reaches its
// handlers with an empty payload, which none of them reads as JSON.
constexpr size_t kMaxMessageBytes = 1024 * 1024;

// 0 on success, else an error code (5129 time-out, 5134 unexpected hang-up, ...).
using AckHandler = std::function<void(int errorCode)>;
using MessageHandler = std::function<void(const std::string& topic, const std::string& payload)>;

class MqttConnection {
public:
    virtual ~MqttConnection() = default;
    // False when the request could not even be queued.
    virtual bool Subscribe(const std::string& topicFilter, MessageHandler onMessage,
                           AckHandler onSubAck) = 0;
    virtual bool Unsubscribe(const std::string& topicFilter, AckHandler onUnsubAck) = 0;
    virtual bool Publish(const std::string& topic, const std::string& payload,
                         AckHandler onPubAck) = 0;
};

}  // namespace plovex::iot
