/*
 * Builds the DHCP router from three HTML form routes and three REST routes, and puts the title
 * layer over the result. The login middleware is added before the REST routes are merged in. The
 * REST handlers check tokens themselves through check_rest_auth.
 */
#include "dhcp/router.h"

#include "common/logged_in.h"
#include "common/restapi/form_page.h"
#include "common/restapi/json.h"
#include "common/title.h"
#include "dhcp/mod.h"
#include "dhcp/restapi.h"
#include "error/error.h"

namespace vesk::dhcp {

using common::restapi::form_page_handler;

namespace {

// Each REST handler is wrapped by api_handler, so a thrown error becomes a JSON body with a
// status. POST and DELETE share one path and are told apart by the verb.
web::Router rest_router() {
    using web::http::verb;
    web::Router r;
    r.route(verb::get, "/api/dhcp", api_handler(restapi::get_api_dhcp));
    r.route(verb::post, "/api/dhcp/:interface", api_handler(restapi::post_api_dhcp));
    r.route(verb::delete_, "/api/dhcp/:interface", api_handler(restapi::delete_api_dhcp));
    return r;
}

}  // namespace

web::Router router() {
    using web::http::verb;
    web::Router r;
    r.route(verb::get, "/dhcp", form_page_handler(get_dhcp));
    r.route(verb::post, "/dhcp_setup", form_page_handler(post_dhcp_setup));
    r.route(verb::post, "/dhcp_delete", form_page_handler(post_dhcp_delete));
    r.layer(common::logged_in::logged_in_middleware);
    r.merge(rest_router());
    r.layer(common::title::title_layer("./dhcp"));
    return r;
}

}  // namespace vesk::dhcp
