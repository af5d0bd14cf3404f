// The filter as it runs in the server: ARGS, the process-wide cache and the
// real `ip` (kept apart so the decisions can be tested without running tools).
#include "ip_filter.h"

namespace vesk::ip_filter {

namespace {

RouteCache& process_cache() {
    static RouteCache cache;
    return cache;
}

}  // namespace

web::Task<common::ToolRun> probe_route(const std::string& address) {
    std::vector<std::string> args{"ip", "route", "get", address};
    co_return co_await common::run_tool(std::move(args));
}

web::Task<web::Response> ip_filter_middleware(web::Request& req, const web::Handler& next) {
    const auto* peer = req.ext.get<web::PeerAddress>();
    if (!peer) {
        co_return web::Response::text(web::http::status::internal_server_error,
                                      "Missing peer address; the connection did not attach it");
    }
    auto addr = canonical_address(peer->endpoint.address());
    const auto& subnets = ARGS.get().allowed_subnets;
    Verdict verdict;
    if (!subnets.empty()) {
        verdict = check_subnets(subnets, addr);
    } else {
        static const RouteProbe probe = probe_route;
        verdict = co_await check_routing(address_text(addr), process_cache(), probe);
    }
    if (verdict.allowed) co_return co_await next(req);
    if (verdict.short_of) co_return unjudged();
    co_return refusal(address_text(addr), verdict.reason);
}

}  // namespace vesk::ip_filter
