// The status page.
#pragma once

#include "web/router.h"

namespace vesk::status {

web::Router router();

}  // namespace vesk::status
