/*
 * Routes GET /status to the status page, behind the login check and with the status title over
 * both.
 */
#include "status/router.h"

#include "common/logged_in.h"
#include "common/title.h"
#include "error/error.h"
#include "status/mod.h"

namespace vesk::status {

web::Router router() {
    using web::http::verb;
    web::Router r;
    r.route(verb::get, "/status", page_handler(get_status));
    r.layer(common::logged_in::logged_in_middleware);
    r.layer(common::title::title_layer("./status"));
    return r;
}

}  // namespace vesk::status
