#include "log.h"

#include <mutex>
#include <string>

namespace vesk {

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
    std::string name(target);
    if (auto existing = spdlog::get(name)) return existing;
    static std::mutex create_mutex;
    std::lock_guard lock(create_mutex);
    if (auto existing = spdlog::get(name)) return existing;
    auto& sinks = spdlog::default_logger()->sinks();
    auto created = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
    spdlog::initialize_logger(created);
    return created;
}

}  // namespace vesk
