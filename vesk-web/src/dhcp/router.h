// The DHCP server: its page and forms, and the REST routes under /api/dhcp.
#pragma once

#include "web/router.h"

namespace vesk::dhcp {

web::Router router();

}  // namespace vesk::dhcp
