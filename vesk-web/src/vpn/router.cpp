/*
 * Builds the VPN module's router. It creates the progress socket slot first, then adds the page
 * and form routes behind the login middleware. The /api/vpn REST routes are merged in after that
 * layer, and the title layer covers everything. Both set-up routes reject bad multipart input
 * through with_multipart_rejections.
 */
#include "vpn/router.h"

#include "common/logged_in.h"
#include "common/title.h"
#include "error/error.h"
#include "vpn/mod.h"
#include "vpn/restapi.h"
#include "web/multipart.h"

namespace vesk::vpn {

namespace {

using web::multipart::with_multipart_rejections;

web::Router rest_router() {
    using web::http::verb;
    web::Router r;
    r.route(verb::post, "/api/vpn/openvpn",
            api_handler(with_multipart_rejections(restapi::post_api_vpn_openvpn)));
    r.route(verb::delete_, "/api/vpn/openvpn", api_handler(restapi::delete_api_vpn_openvpn));
    r.route(verb::post, "/api/vpn/up", api_handler(restapi::post_api_vpn_up));
    r.route(verb::post, "/api/vpn/down", api_handler(restapi::post_api_vpn_down));
    return r;
}

}  // namespace

web::Router router() {
    using web::http::verb;
    // The slot must exist before any /vpn_ws or /vpn_setup request, because both reach
    // VPN_WS.get().
    init_vpn_ws();
    web::Router r;
    r.route(verb::get, "/vpn", page_handler(get_vpn));
    // api_handler is used so errors come back as JSON. get_vpn_ws also checks the session itself
    // and refuses requests that are not upgrades.
    r.route(verb::get, "/vpn_ws", api_handler(get_vpn_ws));
    // Answered in JSON: the page's script shows the error in its overlay.
    r.route(verb::post, "/vpn_setup", api_handler(with_multipart_rejections(post_vpn_setup)));
    r.route(verb::post, "/vpn_delete", page_handler(post_vpn_delete));
    r.route(verb::post, "/vpn_connect", page_handler(post_vpn_connect));
    r.route(verb::post, "/vpn_disconnect", page_handler(post_vpn_disconnect));
    r.layer(common::logged_in::logged_in_middleware);
    // Merged after the login layer; these handlers authenticate through check_rest_auth instead.
    r.merge(rest_router());
    r.layer(common::title::title_layer("./vpn"));
    return r;
}

}  // namespace vesk::vpn
