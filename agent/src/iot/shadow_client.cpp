/*
 * Builds the reserved update topic and JSON payload for a named shadow, publishes updates, and
 * turns replies on the accepted and rejected topics into typed responses for the caller's
 * handlers. Each publish records its client token in a bounded deque before it is queued. Each
 * reply handler parses the payload, takes a matching token out of the deque and only then calls
 * the caller, so replies meant for other clients on the same topics are dropped. A mutex guards
 * the deque because publishes may come from any thread while replies arrive on the connection's
 * loop thread.
 */
#include "iot/shadow_client.h"

#include <algorithm>

#include "iot/json_text.h"
#include "logger.h"

namespace plovex::iot {

namespace {

// Replies that never come (lost, or answered before a reconnect) must not pile up.
constexpr size_t kMaxPendingTokens = 64;

// A member that is present but not a string counts as absent, so a numeric clientToken makes the
// reply tokenless and TakeToken lets it through.
std::optional<std::string> StringMember(const nlohmann::json& doc, const char* key) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Rejects unparsable text, arrays and scalars alike; an oversized message arrives with an empty
// payload and is dropped here with a warning.
std::optional<nlohmann::json> ParseObject(const std::string& topic, const std::string& payload) {
    auto doc = ParseJson(payload);
    if (doc.is_discarded() || !doc.is_object()) {
        Logger::Log(LOG_WARN, "Ignoring a reply on %s that is not a JSON object", topic.c_str());
        return std::nullopt;
    }
    return doc;
}

}  // namespace

std::string ShadowUpdateTopic(const std::string& thingName, const std::string& shadowName) {
    return "$aws/things/" + thingName + "/shadow/name/" + shadowName + "/update";
}

std::string UpdateNamedShadowPayload(const UpdateNamedShadowRequest& request) {
    nlohmann::ordered_json doc;
    doc["clientToken"] = request.clientToken;
    doc["state"] = request.state;
    // Compact output with non-ASCII kept as UTF-8; invalid UTF-8 in the state is replaced rather
    // than throwing. ordered_json keeps clientToken ahead of state.
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

IotShadowClient::IotShadowClient(std::shared_ptr<MqttConnection> connection)
    : connection_(std::move(connection)) {}

bool IotShadowClient::SubscribeToUpdateNamedShadowAccepted(const std::string& thingName,
                                                           const std::string& shadowName,
                                                           UpdateAcceptedHandler onReply,
                                                           AckHandler onSubAck) {
    // The handler captures this, so the client must outlive the subscription.
    auto onMessage = [this, onReply = std::move(onReply)](const std::string& topic,
                                                          const std::string& payload) {
        auto doc = ParseObject(topic, payload);
        if (!doc) return;
        UpdateShadowResponse response;
        response.clientToken = StringMember(*doc, "clientToken");
        // A matched token is removed, so a second reply carrying the same token is dropped.
        if (!TakeToken(response.clientToken)) return;
        // A version that is missing or not an integer (e.g. 3.5) leaves version empty.
        if (auto v = doc->find("version"); v != doc->end() && v->is_number_integer())
            response.version = v->get<long long>();
        if (auto s = doc->find("state"); s != doc->end()) response.state = *s;
        // ioErr is always 0 on this path.
        onReply(&response, 0);
    };
    return connection_->Subscribe(ShadowUpdateTopic(thingName, shadowName) + "/accepted",
                                  std::move(onMessage), std::move(onSubAck));
}

bool IotShadowClient::SubscribeToUpdateNamedShadowRejected(const std::string& thingName,
                                                           const std::string& shadowName,
                                                           UpdateRejectedHandler onReply,
                                                           AckHandler onSubAck) {
    auto onMessage = [this, onReply = std::move(onReply)](const std::string& topic,
                                                          const std::string& payload) {
        auto doc = ParseObject(topic, payload);
        if (!doc) return;
        ErrorResponse response;
        response.clientToken = StringMember(*doc, "clientToken");
        if (!TakeToken(response.clientToken)) return;
        if (auto c = doc->find("code"); c != doc->end() && c->is_number_integer())
            response.code = c->get<int>();
        response.message = StringMember(*doc, "message");
        onReply(&response, 0);
    };
    return connection_->Subscribe(ShadowUpdateTopic(thingName, shadowName) + "/rejected",
                                  std::move(onMessage), std::move(onSubAck));
}

bool IotShadowClient::PublishUpdateNamedShadow(const UpdateNamedShadowRequest& request,
                                               AckHandler onPubAck) {
    // Remembered before the publish: the reply can arrive before Publish returns.
    RememberToken(request.clientToken);
    bool queued = connection_->Publish(ShadowUpdateTopic(request.thingName, request.shadowName),
                                       UpdateNamedShadowPayload(request), std::move(onPubAck));
    // A refused publish would otherwise hold one of the 64 slots until evicted.
    if (!queued) ForgetToken(request.clientToken);
    return queued;
}

// Linear search over at most 64 entries; with duplicate tokens each reply consumes one entry.
bool IotShadowClient::TakeToken(const std::optional<std::string>& token) {
    if (!token) return true;
    std::lock_guard lock(mutex_);
    auto it = std::find(pendingTokens_.begin(), pendingTokens_.end(), *token);
    if (it == pendingTokens_.end()) return false;
    pendingTokens_.erase(it);
    return true;
}

void IotShadowClient::RememberToken(const std::string& token) {
    std::lock_guard lock(mutex_);
    pendingTokens_.push_back(token);
    // Keeps the newest 64: after 64 unanswered publishes, the 65th evicts the oldest token, and a
    // late reply to it is then ignored.
    if (pendingTokens_.size() > kMaxPendingTokens) pendingTokens_.pop_front();
}

void IotShadowClient::ForgetToken(const std::string& token) {
    std::lock_guard lock(mutex_);
    auto it = std::find(pendingTokens_.begin(), pendingTokens_.end(), token);
    if (it != pendingTokens_.end()) pendingTokens_.erase(it);
}

}  // namespace plovex::iot
