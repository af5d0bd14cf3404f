// The report loop of the main thread: a heart beat every 300 s on the
// boot-time clock, and the device information again whenever the software
// versions change.
#pragma once

#include <time.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace plovex {

class ShadowHandler;
class Shadow;

struct ReportHooks {
    std::function<std::string()> readVersions;
    std::function<nlohmann::ordered_json()> buildDeviceInfo;
    std::function<nlohmann::ordered_json()> buildHeartBeat;
    std::function<bool(const nlohmann::ordered_json&)> updateShadow;
    std::function<void(const std::string&)> logReport;
    std::function<timespec()> now;
    std::function<void(const timespec&)> sleepUntil;
};

class ReportLoop {
public:
    static constexpr int kIntervalSeconds = 300;
    // The heart beat goes to the log in the first cycle and then once every
    // 72 cycles (6 hours).
    static constexpr int kLoggedEvery = 72;

    ReportLoop(ReportHooks hooks, std::string lastVersions);
    // Hooks over the real shadow handler, reports, logger and clock.
    ReportLoop(ShadowHandler& shadowHandler, Shadow& deviceInfo, Shadow& heartBeat,
               std::string lastVersions);

    // One cycle, its sleep included; false when the heart beat could not be
    // sent.
    bool Cycle();

private:
    ReportHooks hooks_;
    std::string lastVersions_;
    int cycle_ = 0;
};

}  // namespace plovex
