// Reboot and power-off: REST routes only, behind the settings entry's guard.
#pragma once

#include "web/router.h"

namespace vesk::power_management {

web::Router router();

}  // namespace vesk::power_management
