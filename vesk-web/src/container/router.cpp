/*
 * Builds the container router: the page routes behind the login middleware, the REST routes merged
 * after it, and the title layer added over the result.
 */
#include "container/router.h"

#include "common/logged_in.h"
#include "common/restapi/form_page.h"
#include "common/restapi/json.h"
#include "common/title.h"
#include "container/mod.h"
#include "container/restapi.h"
#include "error/error.h"

namespace vesk::container {

using common::restapi::form_page_handler;

namespace {

web::Router rest_router() {
    using common::restapi::with_form_rejections;
    using web::http::verb;
    web::Router r;
    r.route(verb::get, "/api/containers", api_handler(restapi::get_api_containers));
    r.route(verb::post, "/api/containers/:container/start",
            api_handler(restapi::post_api_container_start));
    r.route(verb::post, "/api/containers/:container/stop",
            api_handler(restapi::post_api_container_stop));
    // Only this REST route reads a query, and only it is wrapped in with_form_rejections.
    r.route(verb::get, "/api/containers/:container/logs",
            api_handler(with_form_rejections(restapi::get_api_container_logs)));
    return r;
}

}  // namespace

web::Router router() {
    using web::http::verb;
    web::Router r;
    r.route(verb::get, "/container", form_page_handler(get_container));
    r.route(verb::post, "/container_start", form_page_handler(post_container_start));
    r.route(verb::post, "/container_stop", form_page_handler(post_container_stop));
    r.route(verb::get, "/container_log", form_page_handler(get_container_log));
    // Added before the merge; the REST handlers rely on their own check_rest_auth token check.
    r.layer(common::logged_in::logged_in_middleware);
    r.merge(rest_router());
    // The container pages read the Title extension, and get_container throws when it is missing.
    r.layer(common::title::title_layer("./container"));
    return r;
}

}  // namespace vesk::container
