#include "common/logged_in.h"

namespace vesk::common::logged_in {

web::Task<bool> is_logged_in(web::Session& session) {
    try {
        auto value = co_await session.get("login");
        co_return value && value->is_boolean() && value->get<bool>();
    } catch (const std::exception&) {
        co_return false;
    }
}

web::Task<web::Response> logged_in_middleware(web::Request& req, const web::Handler& next) {
    auto* session = req.ext.get<web::SessionHandle>();
    if (!session || !*session) {
        co_return web::Response::text(web::http::status::internal_server_error,
                                      "Missing session extension; is the session layer installed?");
    }
    if (co_await is_logged_in(**session)) co_return co_await next(req);
    co_return web::Response::redirect(web::http::status::see_other, "/");
}

}  // namespace vesk::common::logged_in
