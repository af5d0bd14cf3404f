// Reboot and power-off of the device through power.sh.
#pragma once

#include "web/http.h"

namespace vesk::power_management::restapi {

web::Task<web::Response> post_api_reboot(web::Request& req);
web::Task<web::Response> post_api_poweroff(web::Request& req);

}  // namespace vesk::power_management::restapi
