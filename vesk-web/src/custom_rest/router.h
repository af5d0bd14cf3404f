// User REST scripts: POST /api/custom/:script, without menu guard or login
// check (the REST authorisation alone).
#pragma once

#include "web/router.h"

namespace vesk::custom_rest {

web::Router router();

}  // namespace vesk::custom_rest
