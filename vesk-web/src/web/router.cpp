/*
 * Matches request paths against registered patterns and turns a Router into one request handler.
 * Router collects routes, each a pattern with endpoints per method, and stacks layers onto what is
 * already registered. make_service compiles every pattern into segments and parameter names, wraps
 * each endpoint in its own layers and then the outer route layers, and freezes the result in a
 * shared const Service. For each request, serve picks the most specific matching route and fills
 * req.params. It then chooses an endpoint by method, with HEAD falling back to GET; paths no route
 * matches go to the static service or to a 404.
 */
#include "web/router.h"

#include <algorithm>
#include <stdexcept>

#include "common/utf8.h"

namespace vesk::web {

namespace {

// "/" gives one empty segment, "/a/b/" gives a, b and an empty last one, and a path without a
// leading '/' gives none, so it matches no route.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> out;
    if (path.empty() || path.front() != '/') return out;
    path.remove_prefix(1);
    while (true) {
        auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// A lone ':' is not a parameter; validate_pattern refuses it.
bool is_param(std::string_view segment) { return segment.size() > 1 && segment.front() == ':'; }

// Patterns that match the same paths; only literal segments tell them apart.
bool same_shape(std::string_view a, std::string_view b) {
    // Parameter names do not count, so /u/:id and /u/:name have the same shape, and so do two
    // identical patterns.
    auto sa = split_path(a), sb = split_path(b);
    if (sa.size() != sb.size()) return false;
    for (std::size_t i = 0; i < sa.size(); ++i) {
        if (is_param(sa[i]) != is_param(sb[i])) return false;
        if (!is_param(sa[i]) && sa[i] != sb[i]) return false;
    }
    return true;
}

void validate_pattern(const std::string& pattern) {
    if (pattern.empty() || pattern.front() != '/')
        throw std::logic_error("route pattern must begin with '/': " + pattern);
    for (auto seg : split_path(pattern))
        if (seg == ":") throw std::logic_error("route parameter without a name: " + pattern);
}

Handler wrap(Handler inner, const std::vector<Layer>& layers) {
    // Each layer wraps the result so far, so the first is innermost. With A then B, B runs first
    // and passes on to the A-wrapped handler.
    for (const auto& l : layers)
        inner = [l, next = std::move(inner)](Request& req) { return l(req, next); };
    return inner;
}

// A hex digit in either case, or -1 when there is none.
int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

struct CompiledEndpoint {
    http::verb method;
    std::size_t body_limit;
    Handler handler;  // with the route's and the outer layers
};

struct CompiledRoute {
    std::vector<std::string> segments;
    std::vector<std::string> names;  // parameter name per segment, empty for literals
    std::vector<CompiledEndpoint> endpoints;
    Handler method_not_allowed;

    // Number of literal segments before the first parameter decides between
    // two matching patterns: literals win.
    bool matches(const std::vector<std::string_view>& path) const {
        // Literals are compared raw, before percent-decoding; a parameter matches any non-empty
        // segment.
        if (path.size() != segments.size()) return false;
        for (std::size_t i = 0; i < path.size(); ++i) {
            if (!names[i].empty()) {
                if (path[i].empty()) return false;
            } else if (path[i] != segments[i]) {
                return false;
            }
        }
        return true;
    }
    bool more_specific_than(const CompiledRoute& other) const {
        // Decides at the first position where one route has a literal and the other a parameter.
        // For /u/me, both /u/me and /u/:id match, and position 1 picks the first. On a tie, false
        // keeps the route chosen earlier.
        for (std::size_t i = 0; i < names.size(); ++i) {
            bool lit = names[i].empty(), other_lit = other.names[i].empty();
            if (lit != other_lit) return lit;
        }
        return false;
    }
};

struct Service {
    std::vector<CompiledRoute> routes;
    Handler static_service;
    Handler fallback;
};

// Handlers and helper scripts take path parameters as text: a parameter
// whose bytes are no UTF-8 text ends its request here, after the route's
// layers had their say and before its handler runs.
Task<Response> with_readable_params(const Handler& inner, Request& req) {
    // The first parameter that is not UTF-8 is named in the 400.
    for (const auto& [name, value] : req.params)
        if (!common::is_valid_utf8(value))
            co_return Response::text(http::status::bad_request, "Invalid URL: path parameter `" +
                                                                    name + "` is not valid UTF-8");
    co_return co_await inner(req);
}

Handler reading_params(Handler inner) {
    return [inner = std::move(inner)](Request& req) { return with_readable_params(inner, req); };
}

Task<Response> not_found(Request&) {
    co_return Response::text(http::status::not_found, "Page not found");
}

// Answered empty; serve replaces every 405 with its text answer.
Task<Response> method_not_allowed(Request&) {
    co_return Response::empty(http::status::method_not_allowed);
}

// Taking service by value keeps the compiled routes alive while the coroutine runs.
Task<Response> serve(std::shared_ptr<const Service> service, Request& req) {
    Response res;
    auto segments = split_path(req.path);
    const CompiledRoute* best = nullptr;
    for (const auto& r : service->routes)
        if (r.matches(segments) && (!best || r.more_specific_than(*best))) best = &r;

    if (best) {
        // Values are decoded after splitting, so a %2F in a parameter never splits a segment.
        req.params.clear();
        for (std::size_t i = 0; i < segments.size(); ++i)
            if (!best->names[i].empty()) req.params[best->names[i]] = percent_decode(segments[i]);
        const CompiledEndpoint* ep = nullptr;
        const CompiledEndpoint* get = nullptr;
        // One pass finds both the exact method and a GET for the HEAD fallback.
        for (const auto& e : best->endpoints) {
            if (e.method == req.method) ep = &e;
            if (e.method == http::verb::get) get = &e;
        }
        if (ep) {
            // Set before the handler runs, and so before its layers run too.
            req.body_limit = ep->body_limit;
            res = co_await ep->handler(req);
        } else if (req.method == http::verb::head && get) {
            req.body_limit = get->body_limit;
            // The transport leaves out the body of a HEAD answer.
            res = co_await get->handler(req);
        } else {
            res = co_await best->method_not_allowed(req);
        }
    } else if (req.path == "/static" || req.path.starts_with("/static/")) {
        res = co_await service->static_service(req);
    } else {
        res = co_await service->fallback(req);
    }

    // A 405 from a handler, a layer or a route's own answer gets the same text.
    if (res.status == http::status::method_not_allowed)
        res = Response::text(http::status::method_not_allowed, "Method not allowed");
    co_return res;
}

}  // namespace

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // An escape needs two more bytes. For example, a%2Fb gives a/b, while a%2 and %zz are
        // copied as they stand.
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

Router& Router::route(http::verb method, std::string pattern, Handler handler,
                      std::size_t body_limit) {
    validate_pattern(pattern);
    Route* target = nullptr;
    // One pass finds an existing route with this pattern and refuses any other of the same shape,
    // since no literal could tell the two apart.
    for (auto& r : routes_) {
        if (r.pattern == pattern) {
            target = &r;
        } else if (same_shape(r.pattern, pattern)) {
            throw std::logic_error("route " + pattern + " conflicts with " + r.pattern);
        }
    }
    if (!target) {
        // A new route starts without layers, because layer() wraps only what is already
        // registered.
        routes_.push_back(Route{pattern, {}, {}});
        target = &routes_.back();
    }
    for (const auto& e : target->endpoints)
        if (e.method == method)
            throw std::logic_error(
                "route registered twice: " + std::string(http::to_string(method)) + " " + pattern);
    target->endpoints.push_back(Endpoint{method, std::move(handler), body_limit, {}});
    return *this;
}

// Appended last, so this layer is outermost on everything registered so far.
Router& Router::layer(Layer layer) {
    for (auto& r : routes_) {
        for (auto& e : r.endpoints) e.layers.push_back(layer);
        // Also recorded on the route, so its 405 answer passes through it.
        r.layers.push_back(layer);
    }
    return *this;
}

Router& Router::merge(Router other) {
    for (auto& r : other.routes_) {
        auto it = std::find_if(routes_.begin(), routes_.end(),
                               [&](const Route& mine) { return mine.pattern == r.pattern; });
        // A pattern new here must not share a shape with any route already here.
        if (it == routes_.end()) {
            for (const auto& mine : routes_)
                if (same_shape(mine.pattern, r.pattern))
                    throw std::logic_error("route " + r.pattern + " conflicts with " +
                                           mine.pattern);
            routes_.push_back(std::move(r));
            continue;
        }
        // For a pattern both routers have, only the endpoints move over; the 405 answer keeps this
        // router's layers.
        for (auto& e : r.endpoints) {
            for (const auto& mine : it->endpoints)
                if (mine.method == e.method)
                    throw std::logic_error(
                        "route registered twice: " + std::string(http::to_string(e.method)) + " " +
                        r.pattern);
            it->endpoints.push_back(std::move(e));
        }
    }
    return *this;
}

Handler make_service(Router app, Handler static_service, std::vector<Layer> route_layers) {
    auto service = std::make_shared<Service>();
    for (const auto& r : app.routes()) {
        CompiledRoute c;
        for (auto seg : split_path(r.pattern)) {
            c.segments.emplace_back(seg);
            // For example, /u/:id gives segments u and :id, with names empty and id.
            c.names.emplace_back(is_param(seg) ? std::string(seg.substr(1)) : std::string());
        }
        bool has_params = std::any_of(c.names.begin(), c.names.end(),
                                      [](const std::string& n) { return !n.empty(); });
        for (const auto& e : r.endpoints) {
            // The UTF-8 check is added only where there are parameters, and innermost, so the
            // route's layers run before it.
            auto handler = has_params ? reading_params(e.handler) : e.handler;
            c.endpoints.push_back(
                {e.method, e.body_limit, wrap(wrap(std::move(handler), e.layers), route_layers)});
        }
        // The 405 answer goes through the route's layers and route_layers like its endpoints.
        c.method_not_allowed = wrap(wrap(method_not_allowed, r.layers), route_layers);
        service->routes.push_back(std::move(c));
    }
    service->static_service = wrap(std::move(static_service), route_layers);
    // The 404 fallback stays outside route_layers.
    service->fallback = not_found;
    return [service = std::shared_ptr<const Service>(service)](Request& req) {
        return serve(service, req);
    };
}

}  // namespace vesk::web
