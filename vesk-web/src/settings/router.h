// The settings area: its pages, the REST token routes, factory reset and
// server restart.
#pragma once

#include "web/router.h"

namespace vesk::settings {

web::Router router();

}  // namespace vesk::settings
