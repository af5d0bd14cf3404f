// The software update: its page and WebSocket, and the REST routes under
// /api/swu.
#pragma once

#include "web/router.h"

namespace vesk::swu {

web::Router router();

}  // namespace vesk::swu
