// Setting the clock from a time the user gives, through time_setup.sh.
#pragma once

#include "common/restapi/records.h"
#include "web/http.h"

namespace vesk::time_settings::time_sync {

// The text the script gets: the text as given, an integer in decimal.
std::string timestamp_text(const common::restapi::StringOrInt& timestamp);

web::Task<void> time_sync(common::restapi::StringOrInt timestamp);

}  // namespace vesk::time_settings::time_sync
