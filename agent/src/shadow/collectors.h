// Parsers of the kernel files and tool outputs behind the reports. Pure
// functions over text, so the rules can be checked against fixture files.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace plovex::shadow {

// "MemAvailable:" of /proc/meminfo in kB.
std::optional<int32_t> ParseMemAvailable(const std::string& meminfo);

// First number of /proc/uptime, 0 when it is not a number.
double ParseUptime(const std::string& uptime);

// Seconds since 1970 by the system clock. Times stay 64-bit here whatever the
// width of time_t, so the reports do not wrap in 2038.
int64_t NowSeconds();
// `now` minus the whole seconds of /proc/uptime's text.
int64_t BootTime(int64_t now, const std::string& uptime);

// "device-info -s" prints one identifier line.
std::string StripOneNewline(std::string text);

// eMMC general-purpose and boot partitions are not worth a rate of their own.
bool SkipBlockEntry(const std::string& path);

struct SectorCounts {
    uint32_t read;
    uint32_t written;
};
// Sectors read and written from a /sys/class/block/<name>/stat text.
std::optional<SectorCounts> ParseBlockStat(const std::string& stat);

struct DiskCounters {
    uint32_t readSectors = 0;
    uint32_t writeSectors = 0;
    bool seen = false;
};
using DiskCounterMap = std::unordered_map<std::string, DiskCounters>;

struct BlockSample {
    std::string name;
    std::string stat;
};
// {name: {"read", "write"}} in bytes per second since the previous counters,
// which are updated; devices not sampled again are dropped.
nlohmann::ordered_json DiskIo(DiskCounterMap& previous, const std::vector<BlockSample>& samples,
                              float elapsedSeconds);

// PRE_EOL_INFO of an EXT_CSD register, when its revision has it.
std::optional<int32_t> EmmcPreEolInfo(const std::array<uint8_t, 512>& extCsd);

// Counts of each container state word in "podman ps" output.
nlohmann::ordered_json ContainerStatus(const std::string& states);

// "MCC,MNC,LAC,CID,TAC" (the last three hexadecimal) of the modem's 3GPP location.
std::optional<nlohmann::ordered_json> ParseLteLocation(const std::string& location);

struct CpuTotals {
    uint64_t idle = 0;
    uint64_t user = 0;
    uint64_t system = 0;
    uint64_t interrupt = 0;
    uint64_t other = 0;
};
// The aggregate "cpu " line of /proc/stat.
std::optional<CpuTotals> ParseProcStat(const std::string& stat);
// The thermal zone's millidegrees.
std::optional<int32_t> ParseTemp(const std::string& text);
// {"temp"?, "idle", "user", "system", "interrupt", "other"}: ticks per second per processor.
nlohmann::ordered_json CpuLoad(std::optional<int32_t> temp, const CpuTotals& previous,
                               const CpuTotals& current, float elapsedSeconds, int cpuCount);

// /dev/mmcblkN of a mount source such as /dev/mmcblk0p6, empty when there is none.
std::string BootDeviceFromSource(const std::string& source);

struct HeartBeatValues {
    std::optional<int32_t> netPing;
    std::optional<int64_t> appAvailableSpace;
    std::optional<int32_t> memoryAvailableSpace;
    nlohmann::ordered_json diskIo = nlohmann::ordered_json::object();
    std::optional<int32_t> emmcPreEolInfo;
    int64_t timestamp = 0;
    nlohmann::ordered_json containerStatus = nlohmann::ordered_json::object();
    std::optional<int32_t> cellularSignalQuality;
    std::optional<nlohmann::ordered_json> lteLocation;
    std::optional<nlohmann::ordered_json> cpu;
};
nlohmann::ordered_json HeartBeatReport(const HeartBeatValues& values);

struct DeviceInfoValues {
    std::optional<std::string> version;
    std::optional<std::string> deviceId;
    int64_t timestamp = 0;
    bool allowExecCommand = false;
    std::optional<int64_t> bootTime;
};
nlohmann::ordered_json DeviceInfoReport(const DeviceInfoValues& values);

}  // namespace plovex::shadow
