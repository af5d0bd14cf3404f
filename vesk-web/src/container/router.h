// Containers: the list, start and stop, logs; pages and REST routes.
#pragma once

#include "web/router.h"

namespace vesk::container {

web::Router router();

}  // namespace vesk::container
