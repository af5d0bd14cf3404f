// Named device shadow over the cloud's reserved MQTT topics: update requests
// and their accepted/rejected replies.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "iot/mqtt_connection.h"

namespace plovex::iot {

struct UpdateNamedShadowRequest {
    std::string thingName;
    std::string shadowName;
    std::string clientToken;
    // {"desired": ..., "reported": ...}
    nlohmann::ordered_json state;
};

struct UpdateShadowResponse {
    std::optional<std::string> clientToken;
    std::optional<long long> version;
    nlohmann::json state;
};

struct ErrorResponse {
    std::optional<std::string> clientToken;
    std::optional<int> code;
    std::optional<std::string> message;
};

// ioErr is non-zero when a reply could not be delivered as such.
using UpdateAcceptedHandler = std::function<void(const UpdateShadowResponse* response, int ioErr)>;
using UpdateRejectedHandler = std::function<void(const ErrorResponse* response, int ioErr)>;

std::string ShadowUpdateTopic(const std::string& thingName, const std::string& shadowName);
std::string UpdateNamedShadowPayload(const UpdateNamedShadowRequest& request);

class IotShadowClient {
public:
    explicit IotShadowClient(std::shared_ptr<MqttConnection> connection);

    // Each returns false when the connection refused the request; the ack
    // handler is then never called.
    bool SubscribeToUpdateNamedShadowAccepted(const std::string& thingName,
                                              const std::string& shadowName,
                                              UpdateAcceptedHandler onReply, AckHandler onSubAck);
    bool SubscribeToUpdateNamedShadowRejected(const std::string& thingName,
                                              const std::string& shadowName,
                                              UpdateRejectedHandler onReply, AckHandler onSubAck);
    bool PublishUpdateNamedShadow(const UpdateNamedShadowRequest& request, AckHandler onPubAck);

private:
    // Replies are delivered only for tokens this client sent (others may share
    // the reply topics); a reply without a token cannot be told apart and is
    // delivered.
    bool TakeToken(const std::optional<std::string>& token);
    void RememberToken(const std::string& token);
    void ForgetToken(const std::string& token);

    std::shared_ptr<MqttConnection> connection_;
    std::mutex mutex_;
    std::deque<std::string> pendingTokens_;
};

}  // namespace plovex::iot
