/*
 * Builds the WLAN module's router from the form pages, the chooser's scan and the REST routes. The
 * page and form routes are added first, then wrapped by the login middleware; the REST router is
 * merged after that layer and its handlers check tokens themselves. The title layer is added last,
 * after the merge.
 */
#include "wlan/router.h"

#include "common/logged_in.h"
#include "common/restapi/form_page.h"
#include "common/restapi/json.h"
#include "common/title.h"
#include "error/error.h"
#include "wlan/mod.h"
#include "wlan/restapi.h"

namespace vesk::wlan {

using common::restapi::form_page_handler;

namespace {

web::Router rest_router() {
    using web::http::verb;
    web::Router r;
    // Each REST handler is wrapped by api_handler, as is the chooser's scan below.
    r.route(verb::get, "/api/wlan/scan", api_handler(restapi::get_scan));
    r.route(verb::post, "/api/wlan/connect", api_handler(restapi::post_connect));
    r.route(verb::post, "/api/wlan/ap", api_handler(restapi::post_ap));
    r.route(verb::delete_, "/api/wlan/ap", api_handler(restapi::delete_ap));
    return r;
}

}  // namespace

web::Router router() {
    using web::http::verb;
    web::Router r;
    r.route(verb::get, "/wlan", form_page_handler(get_wlan));
    // The chooser's scan answers JSON, errors included.
    r.route(verb::get, "/wlan_scan", api_handler(get_wlan_scan));
    r.route(verb::post, "/wlan_setup", form_page_handler(post_wlan_setup));
    r.route(verb::post, "/wlan_save", form_page_handler(post_wlan_save));
    r.route(verb::post, "/wlan_connect", form_page_handler(post_wlan_connect));
    r.route(verb::post, "/wlan_disconnect", form_page_handler(post_wlan_disconnect));
    r.route(verb::post, "/wlan_delete", form_page_handler(post_wlan_delete));
    r.route(verb::post, "/ap_setup", form_page_handler(post_ap_setup));
    r.route(verb::post, "/ap_delete", form_page_handler(post_ap_delete));
    // Added before the merge, while the form and page routes are in place; the REST handlers
    // authenticate by token through check_rest_auth.
    r.layer(common::logged_in::logged_in_middleware);
    r.merge(rest_router());
    // Added after the merge.
    r.layer(common::title::title_layer("./wlan"));
    return r;
}

}  // namespace vesk::wlan
