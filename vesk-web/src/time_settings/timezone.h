// The device's time zone: the current one from the "/etc/localtime" link, the
// zones it can use from the "/usr/share/zoneinfo" tree, and the change, made
// by time_setup.sh.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "web/http.h"

namespace vesk::time_settings::timezone {

inline constexpr const char* kZoneinfoDir = "/usr/share/zoneinfo";

// The zone a link target names: the target without "/usr/share/zoneinfo/" or
// "zoneinfo/" in front, or the whole target. Throws vesk::Error when it is
// not UTF-8.
std::string zone_from_link_target(std::string_view target);

web::Task<std::string> current_timezone();
// Every dot-free file name below the tree, sorted by bytes.
web::Task<std::vector<std::string>> list_timezones();
// Runs time_setup.sh for a zone of the list; throws for any other name.
web::Task<void> set_timezone(std::string zone);

}  // namespace vesk::time_settings::timezone
