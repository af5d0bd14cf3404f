// The device-information report: software versions, device id, agent version
// and boot time.
#pragma once

#include <cstdint>
#include <optional>

#include "shadow/shadow.h"

namespace plovex {

class DeviceInfoShadow : public Shadow {
public:
    explicit DeviceInfoShadow(bool allowExecCommand) : allowExecCommand_(allowExecCommand) {}
    nlohmann::ordered_json BuildReport() override;

private:
    // Now minus the whole seconds of the uptime; none when the uptime is unreadable.
    std::optional<int64_t> GetBootTime();

    bool allowExecCommand_;
};

}  // namespace plovex
