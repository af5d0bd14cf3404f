// The telemetry report. Rates are kernel counter differences since the
// previous report, so the object keeps the previous counters.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "shadow/collectors.h"
#include "shadow/shadow.h"

namespace plovex {

// Reads the 512-byte EXT_CSD register of an opened eMMC; false with errno set.
using ExtCsdReader = std::function<bool(int fd, std::array<uint8_t, 512>& extCsd)>;
bool ReadExtCsd(int fd, std::array<uint8_t, 512>& extCsd);
// PRE_EOL_INFO of the device, when it can be read and its register has it.
std::optional<int32_t> QueryEmmcPreEolInfo(const std::string& device,
                                           const ExtCsdReader& readExtCsd = ReadExtCsd);

class HeartBeatShadow : public Shadow {
public:
    HeartBeatShadow(std::string bootDevice, std::string pingHost, int cpuCount);
    nlohmann::ordered_json BuildReport() override;

private:
    float ElapsedSeconds() const;

    std::string bootDevice_;
    std::string pingHost_;
    int cpuCount_;
    bool firstSample_ = true;
    int64_t previousSampleTimeNs_ = 0;
    shadow::CpuTotals previousCpu_;
    shadow::DiskCounterMap previousDiskCounters_;
};

// /dev/mmcblkN behind the application volume, empty when it is not on an eMMC.
std::string FindBootDevice();
// Processors the agent may run on, at least 1.
int ProcessorCount();

}  // namespace plovex
