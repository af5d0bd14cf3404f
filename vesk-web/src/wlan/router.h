// Routes of the WLAN module.
#pragma once

#include "web/router.h"

namespace vesk::wlan {

web::Router router();

}  // namespace vesk::wlan
