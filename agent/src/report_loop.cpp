/*
 * Runs one report cycle per call through a set of hooks, so the loop can be driven either by test
 * fakes or by the real shadow handler, reports, logger and boot-time clock. Each cycle re-reads
 * the software versions, sends the device information when they have changed, sends a heart beat,
 * and then sleeps until 300 s after the moment the heart beat was started. lastVersions_ and
 * cycle_ carry state from one call to the next.
 */
#include "report_loop.h"

#include "logger.h"
#include "shadow/shadow.h"
#include "shadow/shadow_handler.h"
#include "util.h"

namespace plovex {

namespace {

constexpr const char* kSwVersionsPath = "/etc/sw-versions";

}  // namespace

ReportLoop::ReportLoop(ReportHooks hooks, std::string lastVersions)
    : hooks_(std::move(hooks)), lastVersions_(std::move(lastVersions)) {}

ReportLoop::ReportLoop(ShadowHandler& shadowHandler, Shadow& deviceInfo, Shadow& heartBeat,
                       std::string lastVersions)
    : ReportLoop(ReportHooks{
                     [] { return ReadFile(kSwVersionsPath); },
                     [&deviceInfo] { return deviceInfo.BuildReport(); },
                     [&heartBeat] { return heartBeat.BuildReport(); },
                     [&shadowHandler](const nlohmann::ordered_json& report) {
                         return shadowHandler.UpdateShadow(report);
                     },
                     [](const std::string& text) { Logger::Log(LOG_INFO, "%s", text.c_str()); },
                     [] {
                         // Runs on while the system is suspended, so a resume does
                         // not add a whole interval.
                         timespec t{};
                         clock_gettime(CLOCK_BOOTTIME, &t);
                         return t;
                     },
                     [](const timespec& deadline) {
                         // With TIMER_ABSTIME the sleep ends at a fixed point in time, so the time
                         // spent building and sending reports is not added to the interval.
                         clock_nanosleep(CLOCK_BOOTTIME, TIMER_ABSTIME, &deadline, nullptr);
                     },
                 },
                 std::move(lastVersions)) {}

bool ReportLoop::Cycle() {
    std::string versions = hooks_.readVersions();
    if (versions != lastVersions_) {
        // The result of the device information update is ignored and lastVersions_ moves on
        // anyway, so a failed send is not retried until the versions change again.
        hooks_.updateShadow(hooks_.buildDeviceInfo());
        lastVersions_ = std::move(versions);
    }
    nlohmann::ordered_json report = hooks_.buildHeartBeat();
    // The deadline counts from just before the heart beat is sent: a start at 1000 s gives a
    // deadline of 1300 s, however long the send takes.
    timespec start = hooks_.now();
    // On failure the cycle returns before logging, before advancing cycle_ and without sleeping.
    if (!hooks_.updateShadow(report)) return false;
    if (cycle_ == 0) {
        // The replace handler substitutes invalid UTF-8 in string values instead of letting dump
        // throw.
        hooks_.logReport(report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    // cycle_ runs from 0 to 71, so the heart beat is logged in cycles 1, 73, 145 and so on.
    cycle_ = (cycle_ + 1) % kLoggedEvery;
    timespec deadline = start;
    deadline.tv_sec += kIntervalSeconds;
    hooks_.sleepUntil(deadline);
    return true;
}

}  // namespace plovex
