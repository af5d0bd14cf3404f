// Factory reset (WebSocket page route and JSON-lines REST route) and the
// restart of the server, as parts of the settings module's router.
#pragma once

#include "web/http.h"
#include "web/router.h"

namespace vesk::settings::reset {

web::Task<web::Response> get_settings_reset_default_ws(web::Request& req);
web::Task<web::Response> post_api_reset_default(web::Request& req);
web::Task<web::Response> post_api_veskweb_restart(web::Request& req);

// Where each route goes in the settings router.
struct ResetRoutes {
    web::Router pages;      // under the login check and the settings guard
    web::Router rest;       // merged before the settings guard
    web::Router unguarded;  // merged after the settings guard
};
ResetRoutes reset_routes();

}  // namespace vesk::settings::reset
