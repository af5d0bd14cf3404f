// The agent's one MQTT connection: built from the command line, connected
// with a retry loop, ended with the process when it is interrupted by
// anything but a time-out.
#pragma once

#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "iot/mqtt_client.h"

namespace plovex {

class OptionRegistry;

// Certificate and key files ("cert", "key"); exits on failure.
std::shared_ptr<iot::MqttClientConnection> BuildFileConnectionConfig(const OptionRegistry& registry,
                                                                     iot::MqttClient& client);
// Key in a PKCS#11 token ("pkcs11_lib", "cert", "pin", optional "key_label");
// the module is loaded before the other options are demanded. Exits on failure.
std::shared_ptr<iot::MqttClientConnection> BuildPkcs11ConnectionConfig(
    const OptionRegistry& registry, iot::MqttClient& client);

class MqttHandler {
public:
    static constexpr uint16_t kKeepAliveSeconds = 120;
    static constexpr int kFirstRetrySeconds = 10;
    static constexpr int kMaxRetrySeconds = 86400;

    MqttHandler(std::string clientId, std::shared_ptr<iot::MqttClientConnection> connection);

    // One attempt: 0, an error code of the connection, or -1 when the attempt
    // could not be started.
    int Connect();
    // Returns once connected: every 10 s, doubling after each hang-up.
    void ConnectWithRetry();

    // The retry interval after an attempt that gave result.
    static int NextRetryInterval(int interval, int result);

private:
    std::string clientId_;
    std::shared_ptr<iot::MqttClientConnection> connection_;
    std::promise<void> disconnected_;
    std::once_flag disconnectedOnce_;
};

}  // namespace plovex
