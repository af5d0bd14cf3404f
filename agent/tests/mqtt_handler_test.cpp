/*
 * Checks MqttHandler's retry schedule, where NextRetryInterval maps the current interval and a
 * connection result to the next interval. It also checks the debug strings behind the two iot
 * error codes that schedule depends on.
 */
#include "mqtt_handler.h"

#include <gtest/gtest.h>

#include "iot/errors.h"

namespace plovex {
namespace {

TEST(MqttHandler, RetryIntervalDoublesOnlyAfterHangUps) {
    struct Case {
        int interval;
        int result;
        int next;
    };
    // Only kErrorMqttUnexpectedHangup doubles the interval, and doubling is capped at 86400. For
    // example, 81920 doubles to 163840 and is clipped to 86400. Every other result, including -1,
    // keeps the interval as it is.
    const Case cases[] = {
        {10, iot::kErrorMqttUnexpectedHangup, 20},
        {10, iot::kErrorMqttTimeout, 10},
        {10, iot::kErrorConnectionRefused, 10},
        {10, -1, 10},
        {20, iot::kErrorTlsNegotiation, 20},
        {40960, iot::kErrorMqttUnexpectedHangup, 81920},
        {81920, iot::kErrorMqttUnexpectedHangup, 86400},
        {86400, iot::kErrorMqttUnexpectedHangup, 86400},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MqttHandler::NextRetryInterval(c.interval, c.result), c.next)
            << c.interval << " " << c.result;
    }
    // Six hang-ups in a row.
    int interval = MqttHandler::kFirstRetrySeconds;
    std::vector<int> warned;
    // Records each interval before it is used, as a warning would show it. Starting from 10, six
    // hang-ups give 10 through 320.
    for (int i = 0; i < 6; ++i) {
        warned.push_back(interval);
        interval = MqttHandler::NextRetryInterval(interval, iot::kErrorMqttUnexpectedHangup);
    }
    EXPECT_EQ(warned, (std::vector<int>{10, 20, 40, 80, 160, 320}));
}

TEST(IotErrors, TheTwoCodesTheAgentActsOn) {
    EXPECT_STREQ(iot::ErrorDebugString(5129),
                 "AWS_ERROR_MQTT_TIMEOUT: Time limit between request and response has been "
                 "exceeded.");
    EXPECT_STREQ(iot::ErrorDebugString(5134),
                 "AWS_ERROR_MQTT_UNEXPECTED_HANGUP: The connection was closed unexpectedly.");
}

}  // namespace
}  // namespace plovex
