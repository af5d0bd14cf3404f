/*
 * Builds the time module's router from two kinds of routes. The form page routes are wrapped by
 * the login middleware. The /api/time REST routes are merged in after that layer and rely on their
 * own check_rest_auth. The title layer is added last and so covers both kinds.
 */
#include "time_settings/router.h"

#include "common/logged_in.h"
#include "common/restapi/form_page.h"
#include "common/restapi/json.h"
#include "common/title.h"
#include "error/error.h"
#include "time_settings/mod.h"
#include "time_settings/restapi.h"

namespace vesk::time_settings {

using common::restapi::form_page_handler;

namespace {

// The REST routes share paths with one another only where the verbs differ, as with GET and POST
// on ntp_config and timezone.
web::Router rest_router() {
    using web::http::verb;
    web::Router r;
    r.route(verb::get, "/api/time/ntp_config", api_handler(restapi::get_ntp_config));
    r.route(verb::get, "/api/time/ntp_info", api_handler(restapi::get_ntp_info));
    r.route(verb::post, "/api/time/ntp_config", api_handler(restapi::post_ntp_config));
    r.route(verb::get, "/api/time/timezone", api_handler(restapi::get_timezone));
    r.route(verb::post, "/api/time/timezone", api_handler(restapi::post_timezone));
    r.route(verb::post, "/api/time/set", api_handler(restapi::post_time_set));
    return r;
}

}  // namespace

web::Router router() {
    using web::http::verb;
    web::Router r;
    r.route(verb::get, "/time", form_page_handler(get_time));
    r.route(verb::post, "/time_ntp_setup", form_page_handler(post_time_ntp_setup));
    r.route(verb::post, "/time_ntp_reset", form_page_handler(post_time_ntp_reset));
    r.route(verb::post, "/time_zone_setup", form_page_handler(post_time_zone_setup));
    r.route(verb::post, "/time_sync", form_page_handler(post_time_sync));
    // This layer is added before the REST routes are merged, so it is meant for the page routes
    // above.
    r.layer(common::logged_in::logged_in_middleware);
    r.merge(rest_router());
    // The "./time" key is the side-menu path whose entry gives the page title.
    r.layer(common::title::title_layer("./time"));
    return r;
}

}  // namespace vesk::time_settings
