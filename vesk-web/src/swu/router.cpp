/*
 * Builds the software-update routes: the page and its WebSocket behind the login check, the REST
 * routes outside it, and the update title over all of them.
 */
#include "swu/router.h"

#include "common/logged_in.h"
#include "common/title.h"
#include "error/error.h"
#include "swu/mod.h"
#include "swu/restapi.h"
#include "web/multipart.h"

namespace vesk::swu {

namespace {

// The four REST routes. The upload route also turns multipart errors into rejections.
web::Router rest_router() {
    using web::http::verb;
    web::Router r;
    r.route(verb::get, "/api/swu/versions", api_handler(restapi::get_versions));
    r.route(verb::get, "/api/swu/status", api_handler(restapi::get_status));
    r.route(verb::post, "/api/swu/install/url", api_handler(restapi::post_install_url));
    // Update images are far larger than any other body: no limit here.
    r.route(verb::post, "/api/swu/install/upload",
            api_handler(web::multipart::with_multipart_rejections(restapi::post_install_upload)),
            web::kNoBodyLimit);
    return r;
}

}  // namespace

web::Router router() {
    using web::http::verb;
    web::Router r;
    r.route(verb::get, "/swu", page_handler(get_swu));
    // get_swu_ws checks the login session itself as well.
    r.route(verb::get, "/swu_ws", api_handler(get_swu_ws));
    r.layer(common::logged_in::logged_in_middleware);
    // Merged after the logged-in layer, so these routes need no login session. Each handler checks
    // its own token.
    r.merge(rest_router());
    r.layer(common::title::title_layer("./swu"));
    return r;
}

}  // namespace vesk::swu
