/*
 * Gathers the device-information values and hands them to shadow::DeviceInfoReport: the whole of
 * /etc/sw-versions as the version, the identifier printed by device-info, the current time, the
 * exec-command setting and the boot time. A value that cannot be read is left unset rather than
 * sent empty.
 */
#include "shadow/device_info_shadow.h"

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
        Logger::Log(LOG_WARN, "Failed to get Device ID: %s", LogEscape(err).c_str());
    } else {
        values.deviceId = deviceId;
    }

    values.timestamp = shadow::NowSeconds();
    values.allowExecCommand = allowExecCommand_;

    values.bootTime = GetBootTime();
    return shadow::DeviceInfoReport(values);
}

std::optional<int64_t> DeviceInfoShadow::GetBootTime() {
    std::string uptime = ReadFile("/proc/uptime");
    if (uptime.empty()) return std::nullopt;
    // Only whole seconds of uptime count, so a now of 5000 and an uptime of "123.7 400.2" give
    // 4877.
    return shadow::BootTime(shadow::NowSeconds(), uptime);
}

}  // namespace plovex
