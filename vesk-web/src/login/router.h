// The public entry of the administration interface: login and logout, the
// registration of the device password, and the REST route that sets it.
#pragma once

#include "web/router.h"

namespace vesk::login {

web::Router router();

}  // namespace vesk::login
