// Time zone, NTP and clock: the time page and its forms, and the REST routes
// under /api/time.
#pragma once

#include "web/router.h"

namespace vesk::time_settings {

web::Router router();

}  // namespace vesk::time_settings
