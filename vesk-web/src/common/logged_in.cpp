/*
 * Gates the page routes on login and on the request's origin. logged_in_middleware first needs the
 * session extension (500 without it), then is_logged_in (303 to "/" when false), then
 * foreign_action, which refuses with 403 a request that acts (any method but GET or HEAD, or an
 * Upgrade) and whose Origin differs from the server's own origin. Only a request passing all three
 * reaches next.
 */
#include "common/logged_in.h"

#include <boost/beast/core/string.hpp>

#include "web/authority.h"

namespace vesk::common::logged_in {

namespace {

unsigned default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

}  // namespace

bool foreign_origin(const web::Request& req) {
    auto origin = req.headers.find(web::http::field::origin);
    if (origin == req.headers.end()) return false;
    // A repeated Origin header counts as foreign whatever its values.
    if (req.headers.count(web::http::field::origin) > 1) return true;
    // The server's own scheme comes from whether the connection carries the SecureTransport
    // extension.
    std::string_view own_scheme = req.ext.get<web::SecureTransport>() ? "https" : "http";
    auto host_field = req.headers.find(web::http::field::host);
    if (host_field == req.headers.end() || req.headers.count(web::http::field::host) > 1)
        return true;
    std::string_view value = origin->value();
    auto sep = value.find("://");
    // Values such as "null" contain no "://" and are foreign.
    if (sep == std::string_view::npos) return true;
    std::string_view scheme = value.substr(0, sep);
    if (!boost::beast::iequals(scheme, own_scheme)) return true;
    // The default port of the connection's scheme is passed so a missing port on either side
    // compares equal to 80 or 443.
    return !web::same_authority(host_field->value(), value.substr(sep + 3),
                                default_port(own_scheme));
}

bool acts(const web::Request& req) {
    return (req.method != web::http::verb::get && req.method != web::http::verb::head) ||
           req.headers.find(web::http::field::upgrade) != req.headers.end();
}

web::Task<bool> is_logged_in(web::Session& session) {
    try {
        auto value = co_await session.get("login");
        // Only a stored JSON boolean true counts; a missing value or the string "true" gives
        // false.
        co_return value && value->is_boolean() && value->get<bool>();
    } catch (const std::exception&) {
        co_return false;
    }
}

bool foreign_action(const web::Request& req) { return acts(req) && foreign_origin(req); }

web::Task<web::Response> logged_in_middleware(web::Request& req, const web::Handler& next) {
    auto* session = req.ext.get<web::SessionHandle>();
    if (!session || !*session) {
        co_return web::Response::text(web::http::status::internal_server_error,
                                      "Missing session extension; is the session layer installed?");
    }
    if (!co_await is_logged_in(**session))
        co_return web::Response::redirect(web::http::status::see_other, "/");
    if (foreign_action(req))
        co_return web::Response::text(web::http::status::forbidden, std::string(kForeignOrigin));
    co_return co_await next(req);
}

}  // namespace vesk::common::logged_in
