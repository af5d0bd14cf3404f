// The top page. It has no menu guard: the other modules' guards send a user
// here when their entry is hidden, so it must always be reachable.
#pragma once

#include "web/router.h"

namespace vesk::top {

web::Router router();

}  // namespace vesk::top
