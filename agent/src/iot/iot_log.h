// The IoT layer's own log (connection events, the MQTT library's messages),
// apart from the agent's logger. Off unless set up.
#pragma once

#include <string>

namespace plovex::iot {

enum IotLogLevel {
    IOT_LOG_NONE = 0,
    IOT_LOG_FATAL,
    IOT_LOG_ERROR,
    IOT_LOG_WARN,
    IOT_LOG_INFO,
    IOT_LOG_DEBUG,
    IOT_LOG_TRACE
};

// An empty path logs to standard error.
void InitializeLogging(int level, const std::string& path);
bool IotLogEnabled(int level);
void IotLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace plovex::iot
