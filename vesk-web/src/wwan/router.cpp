/*
 * Builds the router for the cellular modem page and its REST routes. The page routes are wrapped
 * by form_page_handler, and logged_in_middleware is layered before the REST router is merged in.
 * The REST handlers, wrapped by api_handler, do their own token checks through check_rest_auth.
 * The title layer is added last, after the merge, and get_wwan needs the Title extension it
 * provides.
 */
#include "wwan/router.h"

#include "common/logged_in.h"
#include "common/restapi/form_page.h"
#include "common/restapi/json.h"
#include "common/title.h"
#include "error/error.h"
#include "wwan/mod.h"
#include "wwan/restapi.h"

namespace vesk::wwan {

using common::restapi::form_page_handler;

namespace {

web::Router rest_router() {
    using web::http::verb;
    web::Router r;
    r.route(verb::post, "/api/wwan", api_handler(restapi::post_api_wwan));
    r.route(verb::delete_, "/api/wwan", api_handler(restapi::delete_api_wwan));
    r.route(verb::get, "/api/wwan/imei", api_handler(restapi::get_api_wwan_imei));
    r.route(verb::get, "/api/wwan/phone_numbers", api_handler(restapi::get_api_wwan_phone_numbers));
    r.route(verb::get, "/api/wwan/signal_quality",
            api_handler(restapi::get_api_wwan_signal_quality));
    r.route(verb::get, "/api/wwan/sms", api_handler(restapi::get_api_wwan_sms));
    r.route(verb::post, "/api/wwan/sms", api_handler(restapi::post_api_wwan_sms));
    r.route(verb::delete_, "/api/wwan/sms", api_handler(restapi::delete_api_wwan_sms));
    r.route(verb::get, "/api/wwan/sms/:message_id", api_handler(restapi::get_api_wwan_sms_message));
    r.route(verb::delete_, "/api/wwan/sms/:message_id",
            api_handler(restapi::delete_api_wwan_sms_message));
    return r;
}

}  // namespace

web::Router router() {
    using web::http::verb;
    web::Router r;
    r.route(verb::get, "/wwan", form_page_handler(get_wwan));
    r.route(verb::post, "/wwan_setup", form_page_handler(post_wwan_setup));
    r.route(verb::post, "/wwan_delete", form_page_handler(post_wwan_delete));
    r.route(verb::post, "/wwan_connect", form_page_handler(post_wwan_connect));
    r.route(verb::post, "/wwan_disconnect", form_page_handler(post_wwan_disconnect));
    r.layer(common::logged_in::logged_in_middleware);
    r.merge(rest_router());
    r.layer(common::title::title_layer("./wwan"));
    return r;
}

}  // namespace vesk::wwan
