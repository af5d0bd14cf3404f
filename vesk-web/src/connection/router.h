// NetworkManager connection profiles: the list and edit pages, their forms,
// and the REST routes under /api/connections.
#pragma once

#include "web/router.h"

namespace vesk::connection {

web::Router router();

}  // namespace vesk::connection
