// The settings area: password, REST tokens, user-interface customisation and
// side menu, factory reset and server restart.
#pragma once

#include "web/router.h"

namespace vesk::settings {

web::Router router();

}  // namespace vesk::settings
