// Owns the named-shadow client and sends every report as reported state.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "iot/mqtt_connection.h"
#include "iot/shadow_client.h"

namespace plovex {

class ShadowHandler {
public:
    ShadowHandler(std::string thingName, std::string shadowName);

    // Subscribes to the update replies; true only when both subscriptions were
    // queued, and then only once both are acknowledged.
    bool Subscribe(std::shared_ptr<iot::MqttConnection> connection);
    // Publishes {"desired": null, "reported": report} and waits for its
    // acknowledgement; false when it could not be sent.
    bool UpdateShadow(const nlohmann::ordered_json& report);

private:
    std::string thingName_;
    std::string shadowName_;
    std::unique_ptr<iot::IotShadowClient> shadowClient_;
};

}  // namespace plovex
