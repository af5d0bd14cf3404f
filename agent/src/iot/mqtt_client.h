// Our MQTT 3.1.1 client over libmosquitto, in place of the cloud SDK's: one
// loop thread per connection runs the library and every callback; operations
// from any thread are queued for it and survive a lost connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "iot/mqtt_connection.h"
#include "iot/tls_context.h"

namespace plovex::iot {

struct ConnectionSettings {
    std::string host;
    uint16_t port = 443;
    SslCtxPtr sslContext;
};

class MqttClientConnection : public MqttConnection {
public:
    using OnConnectionCompleted = std::function<void(
        MqttClientConnection& connection, int errorCode, int returnCode, bool sessionPresent)>;
    using OnConnectionInterrupted =
        std::function<void(MqttClientConnection& connection, int errorCode)>;
    using OnDisconnect = std::function<void(MqttClientConnection& connection)>;

    explicit MqttClientConnection(ConnectionSettings settings);
    ~MqttClientConnection() override;
    MqttClientConnection(const MqttClientConnection&) = delete;
    MqttClientConnection& operator=(const MqttClientConnection&) = delete;

    void SetOnConnectionCompleted(OnConnectionCompleted callback);
    void SetOnConnectionInterrupted(OnConnectionInterrupted callback);
    void SetOnDisconnect(OnDisconnect callback);

    // Starts the first connect; its outcome comes through the completed
    // callback. Once connected, a lost connection is reported through the
    // interrupted callback and then re-established by the connection itself
    // (1 s doubling to 128 s; back to 1 s after a connection that lasted
    // 10 s). False, with LastError, when a connect is already under way or up.
    bool Connect(const std::string& clientId, bool cleanSession, uint16_t keepAliveSeconds);
    int LastError() const;

    bool Subscribe(const std::string& topicFilter, MessageHandler onMessage,
                   AckHandler onSubAck) override;
    bool Unsubscribe(const std::string& topicFilter, AckHandler onUnsubAck) override;
    bool Publish(const std::string& topic, const std::string& payload,
                 AckHandler onPubAck) override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The MQTT library handle; one per process.
class MqttClient {
public:
    MqttClient();
    bool IsValid() const { return valid_; }
    int LastError() const { return lastError_; }
    std::shared_ptr<MqttClientConnection> NewConnection(ConnectionSettings settings);

private:
    bool valid_ = false;
    int lastError_ = 0;
};

}  // namespace plovex::iot
