// The device-information report: software versions, device id, agent version
// and boot time.
#pragma once

#include "shadow/shadow.h"

namespace plovex {

class DeviceInfoShadow : public Shadow {
public:
    explicit DeviceInfoShadow(bool allowExecCommand) : allowExecCommand_(allowExecCommand) {}
    nlohmann::ordered_json BuildReport() override;

private:
    bool allowExecCommand_;
};

}  // namespace plovex
