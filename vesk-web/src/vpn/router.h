// The OpenVPN client: its page, the page's progress socket, and the REST
// routes under /api/vpn.
#pragma once

#include "web/router.h"

namespace vesk::vpn {

// Also creates the slot of the page's progress socket, so it is built once.
web::Router router();

}  // namespace vesk::vpn
