/*
 * Serves GET /top behind only the login middleware; the page finds its own title from the side
 * menu.
 */
#include "top/router.h"

#include "common/logged_in.h"
#include "error/error.h"
#include "top/mod.h"

namespace vesk::top {

web::Router router() {
    using web::http::verb;
    web::Router r;
    r.route(verb::get, "/top", page_handler(get_top));
    r.layer(common::logged_in::logged_in_middleware);
    return r;
}

}  // namespace vesk::top
