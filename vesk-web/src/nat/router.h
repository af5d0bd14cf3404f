// NAT and port forwarding: the page and forms, and the REST routes under
// /api/nat and /api/port_forwarding.
#pragma once

#include "web/router.h"

namespace vesk::nat {

web::Router router();

}  // namespace vesk::nat
