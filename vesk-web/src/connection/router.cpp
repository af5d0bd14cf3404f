/*
 * Builds the connection router: the HTML page routes behind the login middleware, the REST routes
 * under /api/connections, and the title layer over the result. The page handlers are wrapped by
 * form_page_handler and the REST ones by api_handler, both taking the same kind of coroutine
 * handler.
 */
#include "connection/router.h"

#include "common/logged_in.h"
#include "common/restapi/form_page.h"
#include "common/restapi/json.h"
#include "common/title.h"
#include "connection/mod.h"
#include "connection/restapi.h"
#include "error/error.h"

namespace vesk::connection {

using common::restapi::form_page_handler;

namespace {

web::Router rest_router() {
    using web::http::verb;
    web::Router r;
    r.route(verb::get, "/api/connections", api_handler(restapi::get_connections));
    r.route(verb::get, "/api/connections/:connection", api_handler(restapi::get_connection));
    r.route(verb::patch, "/api/connections/:connection", api_handler(restapi::patch_connection));
    r.route(verb::delete_, "/api/connections/:connection", api_handler(restapi::delete_connection));
    r.route(verb::post, "/api/connections/:connection/up",
            api_handler(restapi::post_connection_up));
    r.route(verb::post, "/api/connections/:connection/down",
            api_handler(restapi::post_connection_down));
    return r;
}

}  // namespace

web::Router router() {
    using web::http::verb;
    web::Router r;
    r.route(verb::get, "/connection", form_page_handler(get_connection));
    r.route(verb::get, "/connection_setup", form_page_handler(get_connection_setup));
    r.route(verb::post, "/connection_save", form_page_handler(post_connection_save));
    r.route(verb::post, "/connection_up", form_page_handler(post_connection_up));
    r.route(verb::post, "/connection_down", form_page_handler(post_connection_down));
    r.route(verb::post, "/connection_delete", form_page_handler(post_connection_delete));
    // The login layer is added before the REST routes are merged; those handlers make their own
    // token check through check_rest_auth instead.
    r.layer(common::logged_in::logged_in_middleware);
    r.merge(rest_router());
    // Added after the merge, so the title layer is applied with the REST routes already in the
    // router.
    r.layer(common::title::title_layer("./connection"));
    return r;
}

}  // namespace vesk::connection
