/*
 * Tests ReportLoop, whose Cycle builds and sends reports through injected ReportHooks and then
 * sleeps until a deadline. FakeDevice supplies those hooks, records what was sent, logged and
 * slept until, and moves a fake clock. Each sleep advances the cycle counter, which selects the
 * version returned for the next cycle.
 */
#include "report_loop.h"

#include <gtest/gtest.h>

#include <vector>

namespace plovex {
namespace {

// Records what one run of the loop sent, logged and slept until.
struct FakeDevice {
    std::vector<std::string> versions;  // one per cycle
    size_t cycle = 0;
    std::vector<std::string> sent;  // "device_info" or "heart_beat"
    std::vector<std::string> logged;
    // The absolute times passed to the sleep hook, one per completed cycle.
    std::vector<timespec> deadlines;
    bool failHeartBeat = false;
    // The fake clock in seconds. The clock hook adds 7 to it, and the sleep hook jumps it to the
    // deadline.
    long clockSeconds = 1000;

    ReportHooks Hooks() {
        return ReportHooks{
            [this] { return versions.at(cycle); },
            [] {
                return nlohmann::ordered_json{{"device_info", {{"v", 1}}}};
            },
            [this] {
                // The heart beat carries the cycle number as n, so the logged copies show which
                // cycles were logged.
                return nlohmann::ordered_json{{"heart_beat", {{"n", cycle}, {"s", "a b"}}}};
            },
            [this](const nlohmann::ordered_json& report) {
                sent.push_back(report.begin().key());
                // Records only the report's first key. A send fails only when failHeartBeat is set
                // and the report is a heart beat.
                return !(failHeartBeat && report.contains("heart_beat"));
            },
            [this](const std::string& text) { logged.push_back(text); },
            [this] {
                // Building the reports took 7 s of this cycle.
                clockSeconds += 7;
                return timespec{clockSeconds, 123456789};
            },
            [this](const timespec& deadline) {
                deadlines.push_back(deadline);
                clockSeconds = deadline.tv_sec;
                // Advancing here ties cycle to completed sleeps. A cycle that ends before sleeping
                // does not advance it.
                ++cycle;
            },
        };
    }
};

TEST(ReportLoop, VersionChangesSendTheDeviceInformationFirst) {
    FakeDevice device;
    device.versions = {"a\n", "a\n", "b\n", "b\n", "a\n", "", ""};
    // The loop starts from version "a\n". Only a version that differs from the previous cycle's
    // sends device_info before the heart beat: "b\n" at cycle 2, "a\n" at cycle 4, and the first
    // "" at cycle 5.
    ReportLoop loop(device.Hooks(), "a\n");
    for (size_t i = 0; i < device.versions.size(); ++i) ASSERT_TRUE(loop.Cycle());
    EXPECT_EQ(device.sent,
              (std::vector<std::string>{"heart_beat", "heart_beat", "device_info", "heart_beat",
                                        "heart_beat", "device_info", "heart_beat", "device_info",
                                        "heart_beat", "heart_beat"}));
}

TEST(ReportLoop, SleepsUntil300SecondsAfterTheCycleStarted) {
    FakeDevice device;
    device.versions = {"a", "a", "a"};
    ReportLoop loop(device.Hooks(), "a");
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(loop.Cycle());
    ASSERT_EQ(device.deadlines.size(), 3u);
    // The first cycle reads the clock at 1000 + 7 = 1007, so the deadline is 1307 with the
    // nanoseconds kept. The sleep moves the clock to 1307, and the next read gives 1314, so the
    // next deadline is 1614.
    EXPECT_EQ(device.deadlines[0].tv_sec, 1007 + 300);
    EXPECT_EQ(device.deadlines[0].tv_nsec, 123456789);
    EXPECT_EQ(device.deadlines[1].tv_sec, 1007 + 300 + 7 + 300);
}

TEST(ReportLoop, HeartBeatIsLoggedCompactlyEvery72Cycles) {
    FakeDevice device;
    device.versions.assign(150, "a");
    ReportLoop loop(device.Hooks(), "a");
    for (int i = 0; i < 150; ++i) ASSERT_TRUE(loop.Cycle());
    // Logged at cycles 0, 72 and 144 of 150, as JSON with no added spaces. The only space is the
    // one inside the "a b" string value.
    EXPECT_EQ(device.logged, (std::vector<std::string>{
                                 R"({"heart_beat":{"n":0,"s":"a b"}})",
                                 R"({"heart_beat":{"n":72,"s":"a b"}})",
                                 R"({"heart_beat":{"n":144,"s":"a b"}})",
                             }));
}

TEST(ReportLoop, FailedHeartBeatEndsTheCycleBeforeLoggingOrSleeping) {
    FakeDevice device;
    device.versions = {"a"};
    device.failHeartBeat = true;
    ReportLoop loop(device.Hooks(), "a");
    // Cycle returns false, and neither the log hook nor the sleep hook runs.
    EXPECT_FALSE(loop.Cycle());
    EXPECT_TRUE(device.logged.empty());
    EXPECT_TRUE(device.deadlines.empty());
}

}  // namespace
}  // namespace plovex
