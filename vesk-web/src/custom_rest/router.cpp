/*
 * Routes POST /api/custom/:script to post_custom, with only the REST token check guarding it.
 */
#include "custom_rest/router.h"

#include "custom_rest/restapi.h"
#include "error/error.h"

namespace vesk::custom_rest {

web::Router router() {
    web::Router r;
    r.route(web::http::verb::post, "/api/custom/:script", api_handler(restapi::post_custom));
    return r;
}

}  // namespace vesk::custom_rest
