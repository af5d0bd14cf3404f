/*
 * Assembles the NAT module's routes: the HTML page and its four form posts, each wrapped by
 * form_page_handler, and the six JSON endpoints from rest_router, each wrapped by api_handler.
 * router() adds the login layer, then merges in the REST routes, then adds the title layer for
 * ./nat.
 */
#include "nat/router.h"

#include "common/logged_in.h"
#include "common/restapi/form_page.h"
#include "common/restapi/json.h"
#include "common/title.h"
#include "error/error.h"
#include "nat/mod.h"
#include "nat/restapi.h"

namespace vesk::nat {

using common::restapi::form_page_handler;

namespace {

web::Router rest_router() {
    using web::http::verb;
    web::Router r;
    r.route(verb::get, "/api/nat", api_handler(restapi::get_api_nat));
    // NAT routes take the interface from the path segment, while port forwarding has no segment
    // and uses the collection path for POST and DELETE.
    r.route(verb::post, "/api/nat/:interface", api_handler(restapi::post_api_nat));
    r.route(verb::delete_, "/api/nat/:interface", api_handler(restapi::delete_api_nat));
    r.route(verb::get, "/api/port_forwarding", api_handler(restapi::get_api_port_forwarding));
    r.route(verb::post, "/api/port_forwarding", api_handler(restapi::post_api_port_forwarding));
    r.route(verb::delete_, "/api/port_forwarding",
            api_handler(restapi::delete_api_port_forwarding));
    return r;
}

}  // namespace

web::Router router() {
    using web::http::verb;
    web::Router r;
    r.route(verb::get, "/nat", form_page_handler(get_nat));
    r.route(verb::post, "/nat_setup", form_page_handler(post_nat_setup));
    r.route(verb::post, "/nat_delete", form_page_handler(post_nat_delete));
    r.route(verb::post, "/port_forwarding_setup", form_page_handler(post_port_forwarding_setup));
    r.route(verb::post, "/port_forwarding_delete", form_page_handler(post_port_forwarding_delete));
    r.layer(common::logged_in::logged_in_middleware);
    r.merge(rest_router());
    r.layer(common::title::title_layer("./nat"));
    return r;
}

}  // namespace vesk::nat
