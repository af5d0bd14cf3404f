/*
 * Connects the agent's reports to one named shadow. Subscribe builds the shadow client on an MQTT
 * connection, registers handlers for the update-accepted and update-rejected replies, and blocks
 * until each queued subscription is acknowledged. UpdateShadow then publishes each report as
 * reported state and blocks until that publish is acknowledged. Subscribe must run first, because
 * UpdateShadow returns false while no client exists. A transport error on a subscription or on its
 * replies calls FatalExit, while a rejected update only logs a warning with the reply's message
 * and code.
 */
#include "shadow/shadow_handler.h"

#include <future>

#include "fatal.h"
#include "iot/errors.h"
#include "iot/uuid.h"
#include "logger.h"

namespace plovex {

namespace {

const char* ErrorText(int errorCode) { return iot::ErrorDebugString(errorCode); }

}  // namespace

ShadowHandler::ShadowHandler(std::string thingName, std::string shadowName)
    : thingName_(std::move(thingName)), shadowName_(std::move(shadowName)) {}

bool ShadowHandler::Subscribe(std::shared_ptr<iot::MqttConnection> connection) {
    // Any earlier client is replaced here, and UpdateShadow publishes through whichever client the
    // last call left.
    shadowClient_ = std::make_unique<iot::IotShadowClient>(std::move(connection));
    // The promises are shared with the ack lambdas, which may run on another thread; shared
    // ownership keeps each promise alive as long as a callback holds a copy.
    auto acceptedAck = std::make_shared<std::promise<void>>();
    auto rejectedAck = std::make_shared<std::promise<void>>();

    Logger::Log(LOG_DEBUG, "Subscribing...");

    auto onAccepted = [](const iot::UpdateShadowResponse*, int ioErr) {
        if (ioErr != 0) {
            Logger::Log(LOG_ERROR, "Error on subscription: %s.", ErrorText(ioErr));
            FatalExit();
        }
    };
    auto onRejected = [](const iot::ErrorResponse* response, int ioErr) {
        if (ioErr != 0) {
            Logger::Log(LOG_ERROR, "Error on subscription: %s.", ErrorText(ioErr));
            FatalExit();
        }
        // Reached with ioErr 0 for the rejection reply itself; a missing message is logged as
        // empty and a missing code as 0.
        Logger::Log(LOG_WARN, "Update of shadow state failed with message %s and code %d.",
                    LogEscape(response->message.value_or("")).c_str(), response->code.value_or(0));
    };
    auto onAcceptedAck = [acceptedAck](int errorCode) {
        if (errorCode != 0) {
            Logger::Log(LOG_ERROR, "Error on subscribing to shadow accepted: %s",
                        ErrorText(errorCode));
            FatalExit();
        }
        acceptedAck->set_value();
    };
    auto onRejectedAck = [rejectedAck](int errorCode) {
        if (errorCode != 0) {
            Logger::Log(LOG_ERROR, "Error subscribing to shadow delta rejected: %s",
                        ErrorText(errorCode));
            FatalExit();
        }
        rejectedAck->set_value();
    };

    bool acceptedQueued = shadowClient_->SubscribeToUpdateNamedShadowAccepted(
        thingName_, shadowName_, onAccepted, onAcceptedAck);
    bool rejectedQueued = shadowClient_->SubscribeToUpdateNamedShadowRejected(
        thingName_, shadowName_, onRejected, onRejectedAck);

    // Only queued subscriptions are waited on, because one that failed to queue never gets its ack
    // and the wait would never end; an ack carrying an error calls FatalExit before set_value.
    if (acceptedQueued) acceptedAck->get_future().wait();
    if (rejectedQueued) rejectedAck->get_future().wait();
    return acceptedQueued && rejectedQueued;
}

bool ShadowHandler::UpdateShadow(const nlohmann::ordered_json& report) {
    Logger::Log(LOG_DEBUG, "Ready to send reported: %s",
                report.dump(4, ' ', false, nlohmann::json::error_handler_t::replace).c_str());

    iot::UpdateNamedShadowRequest request;
    request.thingName = thingName_;
    request.shadowName = shadowName_;
    request.clientToken = iot::NewUuid();
    request.state = {{"desired", nullptr}, {"reported", report}};

    // The result is whether the broker took the update; the wait ends either way.
    auto acked = std::make_shared<std::promise<bool>>();
    auto future = acked->get_future();
    // Runs once per publish; its value, true only for error code 0, is what future.get() below
    // returns.
    auto onPubAck = [acked](int errorCode) {
        if (errorCode == 0) {
            Logger::Log(LOG_DEBUG, "Successfully updated shadow state");
        } else {
            Logger::Log(LOG_WARN, "Failed to update shadow state: error %s", ErrorText(errorCode));
        }
        acked->set_value(errorCode == 0);
    };
    // The future is read only after the publish was queued; otherwise onPubAck would never run and
    // future.get() would block for ever.
    if (!shadowClient_ || !shadowClient_->PublishUpdateNamedShadow(request, onPubAck)) return false;
    return future.get();
}

}  // namespace plovex
