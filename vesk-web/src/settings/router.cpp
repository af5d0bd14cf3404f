/*
 * Builds the route table of the settings area: form pages for the password, customisation, side
 * menu and REST tokens, the token REST routes, and the three groups of reset routes. Each layer
 * call wraps the routes added before it, so the order of the route, merge and layer calls decides
 * which routes need a login session and which get the settings title. The unguarded reset routes
 * are merged last and so sit outside both layers.
 */
#include "settings/router.h"

#include "common/logged_in.h"
#include "common/restapi/form_page.h"
#include "common/restapi/json.h"
#include "common/title.h"
#include "error/error.h"
#include "settings/customize.h"
#include "settings/mod.h"
#include "settings/reset.h"
#include "settings/restapi.h"
#include "settings/tokens.h"
#include "web/multipart.h"

namespace vesk::settings {

using common::restapi::form_page_handler;

namespace {

// Five token routes: list and create on the collection, and read, update and delete on one token.
// Each is wrapped in api_handler.
web::Router rest_router() {
    using web::http::verb;
    web::Router r;
    r.route(verb::get, "/api/tokens", api_handler(restapi::get_api_tokens));
    r.route(verb::post, "/api/tokens", api_handler(restapi::post_api_tokens));
    r.route(verb::get, "/api/tokens/:token_id", api_handler(restapi::get_api_tokens_token_id));
    r.route(verb::post, "/api/tokens/:token_id", api_handler(restapi::post_api_tokens_token_id));
    r.route(verb::delete_, "/api/tokens/:token_id",
            api_handler(restapi::delete_api_tokens_token_id));
    return r;
}

}  // namespace

web::Router router() {
    using web::http::verb;
    // reset_routes yields three groups (pages, rest, unguarded), each merged at a different point
    // below so that each gets a different set of layers.
    auto reset = reset::reset_routes();
    web::Router r;
    r.route(verb::get, "/settings", form_page_handler(get_settings));
    r.route(verb::post, "/settings_password", form_page_handler(post_settings_password));
    // This setup form posts a multipart body, so it has its own body limit. Multipart rejections
    // are handled inside form_page_handler.
    r.route(
        verb::post, "/settings_customize_setup",
        form_page_handler(web::multipart::with_multipart_rejections(post_settings_customize_setup)),
        kCustomizeBodyLimit);
    r.route(verb::post, "/settings_customize_reset",
            form_page_handler(post_settings_customize_reset));
    r.route(verb::post, "/settings_customize_disable",
            form_page_handler(post_settings_customize_disable));
    r.route(verb::get, "/settings_customize_menu", form_page_handler(get_settings_customize_menu));
    r.route(verb::post, "/settings_customize_menu_setup",
            form_page_handler(post_settings_customize_menu_setup));
    // Merged before the logged-in layer, so the reset pages need a login session like the other
    // pages.
    r.merge(std::move(reset.pages));
    r.route(verb::post, "/settings_rest_token_delete",
            form_page_handler(post_settings_rest_token_delete));
    r.route(verb::get, "/settings_rest_token_setup",
            form_page_handler(get_settings_rest_token_setup));
    r.route(verb::post, "/settings_rest_token_save",
            form_page_handler(post_settings_rest_token_save));
    // Covers every page route added so far. The REST routes merged next are outside it.
    r.layer(common::logged_in::logged_in_middleware);
    r.merge(rest_router());
    r.merge(std::move(reset.rest));
    // Gives the settings title to every route so far, which excludes the unguarded reset routes
    // merged after it.
    r.layer(common::title::title_layer("./settings"));
    // A factory reset must stay reachable when the settings entry is hidden.
    r.merge(std::move(reset.unguarded));
    return r;
}

}  // namespace vesk::settings
