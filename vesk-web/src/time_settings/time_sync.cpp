#include "time_settings/time_sync.h"

#include "common/process.h"
#include "common/script_args.h"

namespace vesk::time_settings::time_sync {

std::string timestamp_text(const common::restapi::StringOrInt& timestamp) {
    if (const auto* s = std::get_if<std::string>(&timestamp)) return *s;
    return std::to_string(std::get<std::int64_t>(timestamp));
}

web::Task<void> time_sync(common::restapi::StringOrInt timestamp) {
    // A number is the script's to judge, a negative one too; a text must
    // not read as an option.
    if (const auto* s = std::get_if<std::string>(&timestamp))
        common::script_args::require_positional_argument("timestamp", *s);
    std::vector<std::string> args{"time_setup.sh", "sync", timestamp_text(timestamp)};
    co_await common::process::run_command(std::move(args));
}

}  // namespace vesk::time_settings::time_sync
