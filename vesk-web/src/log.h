// Named loggers, one per target (the module path under "vesk_web").
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string_view>

namespace vesk {

// The logger of a target, created on first use with the default logger's sinks
// and the registry's formatter and level for that name.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace vesk
