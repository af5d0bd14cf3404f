// The cellular modem: its page and forms, and the REST routes under /api/wwan.
#pragma once

#include "web/router.h"

namespace vesk::wwan {

web::Router router();

}  // namespace vesk::wwan
