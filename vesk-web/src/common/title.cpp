/*
 * Guards a module behind its side-menu entry: each request looks up the entry for the layer's href
 * in the current customize settings. A hidden or missing entry redirects to /top; otherwise the
 * menu text is stored as the Title extension and the next handler runs.
 */
#include "common/title.h"

namespace vesk::common::title {

std::optional<std::string> find_menu_title(const std::vector<config::SideMenu>& side_menu,
                                           std::string_view href) {
    for (const auto& entry : side_menu) {
        if (entry.href_path != href) continue;
        if (entry.text.empty()) return std::nullopt;
        return entry.text;
    }
    return std::nullopt;
}

web::Task<web::Response> title_layer(const std::string& href, web::Request& req,
                                     const web::Handler& next) {
    auto customize = config::get().customize->customize_get();
    auto text = find_menu_title(customize->side_menu, href);
    // The settings are released before waiting on the next handler, so they are not held for the
    // rest of the request.
    customize.reset();
    if (!text) co_return web::Response::redirect(web::http::status::temporary_redirect, "/top");
    req.ext.insert(Title{std::move(*text)});
    co_return co_await next(req);
}

web::Layer title_layer(std::string href) {
    return [href = std::move(href)](web::Request& req,
                                    const web::Handler& next) -> web::Task<web::Response> {
        return title_layer(href, req, next);
    };
}

}  // namespace vesk::common::title
