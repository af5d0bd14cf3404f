#include "shadow/device_info_shadow.h"

#include <ctime>

#include "command_runner.h"
#include "logger.h"
#include "shadow/collectors.h"
#include "util.h"

namespace plovex {

nlohmann::ordered_json DeviceInfoShadow::BuildReport() {
    shadow::DeviceInfoValues values;
    std::string versions = ReadFile("/etc/sw-versions");
    if (versions.empty()) {
        Logger::Log(LOG_WARN, "Failed to get Base OS version");
    } else {
        values.version = versions;
    }

    std::string out, err;
    int status = RunCommand("device-info -s", out, err, 0, nullptr, "");
    std::string deviceId = shadow::StripOneNewline(out);
    // An empty identifier would wipe the one the shadow holds.
    if (status != 0 || deviceId.empty()) {
        Logger::Log(LOG_WARN, "Failed to get Device ID: %s", err.c_str());
    } else {
        values.deviceId = deviceId;
    }

    values.timestamp = static_cast<int32_t>(std::time(nullptr));
    values.allowExecCommand = allowExecCommand_;

    values.bootTime = GetBootTime();
    return shadow::DeviceInfoReport(values);
}

std::optional<int32_t> DeviceInfoShadow::GetBootTime() {
    std::string uptime = ReadFile("/proc/uptime");
    if (uptime.empty()) return std::nullopt;
    auto up = static_cast<int64_t>(shadow::ParseUptime(uptime));
    return static_cast<int32_t>(static_cast<int64_t>(std::time(nullptr)) - up);
}

}  // namespace plovex
