/*
 * Tests Router matching and registration through make_service. Layers added to a router wrap only
 * the routes registered before that call, merged routers keep their layers, and make_service adds
 * outer layers plus a handler for /static paths. answer echoes the route's decoded parameters, tag
 * records each layer it passes in the thread-local trail, and call runs one request and collects
 * status, body, layer trail, Allow header and the body limit the route set.
 */
#include "web/router.h"

#include <gtest/gtest.h>

#include "../run_task.h"

namespace router_test {
namespace {

using namespace vesk::web;
using vesk::testing::run_task;

Handler answer(std::string text) {
    return [text](Request& req) -> Task<Response> {
        std::string params;
        for (const auto& [k, v] : req.params) params += " " + k + "=" + v;
        co_return Response::text(http::status::ok, text + params);
    };
}

// A layer that notes its name on the way in; the 405 rewrite drops headers,
// so the trail is kept beside the request.
thread_local std::vector<std::string> trail;
Layer tag(std::string name) {
    return [name](Request& req, const Handler& next) -> Task<Response> {
        // Names go in at the front, so the finished trail lists the innermost layer first;
        // "login,guard,session,filter" means filter ran first.
        trail.insert(trail.begin(), name);
        co_return co_await next(req);
    };
}

// A layer that answers by itself, as a refusing guard does.
Layer refuse(http::status status) {
    return
        [status](Request&, const Handler&) -> Task<Response> { co_return Response::empty(status); };
}

struct Result {
    unsigned status;
    std::string body;
    std::string layers;
    std::string allow;
    std::size_t body_limit;
};

Result call(const Handler& service, http::verb method, std::string path) {
    Request req;
    req.method = method;
    req.path = path;
    // body_limit starts at 1 so a test can see whether the route overwrote it.
    req.body_limit = 1;
    trail.clear();
    Response res = run_task(service(req));
    std::string layers;
    // Joins the trail with commas; an empty string means no layer ran.
    for (const auto& t : trail) layers += (layers.empty() ? "" : ",") + t;
    return {static_cast<unsigned>(res.status), res.body, layers,
            std::string(res.headers[http::field::allow]), req.body_limit};
}

Handler static_stub() {
    return [](Request& req) -> Task<Response> {
        co_return Response::text(http::status::ok, "static " + req.path);
    };
}

// A module in the shape the feature modules use: pages, login check, REST
// routes, menu guard, then a route after the guard.
Handler sample_service(std::vector<Layer> outer = {tag("session"), tag("filter")}) {
    Router module;
    module.route(http::verb::get, "/page", answer("page"))
        .route(http::verb::post, "/page_save", answer("save"))
        .layer(tag("login"));
    Router rest;
    rest.route(http::verb::get, "/api/items", answer("list"))
        .route(http::verb::get, "/api/items/:item", answer("item"))
        .route(http::verb::delete_, "/api/items/:item", answer("delete"))
        .route(http::verb::post, "/api/items/:item/up", answer("up"))
        .route(http::verb::get, "/api/items/special", answer("special"))
        .route(http::verb::post, "/api/upload", answer("upload"), kNoBodyLimit);
    module.merge(std::move(rest));
    // Added after the merge, so guard wraps the page and REST routes, outside login.
    module.layer(tag("guard"));
    // Registered after the guard, so only the outer layers reach this route.
    module.route(http::verb::post, "/api/unguarded", answer("unguarded"));

    Router app;
    app.route(http::verb::get, "/", answer("root"));
    app.merge(std::move(module));
    // Later outer layers wrap earlier ones, so filter runs before session.
    return make_service(std::move(app), static_stub(), std::move(outer));
}

// The cases expect an unknown path to give 404 without running any layer, and a known path with
// the wrong method to give 405 after that route's layers. HEAD falls back to GET. The literal
// segment "special" wins over :item although registered after it. An escaped "/" decodes inside
// the parameter after matching. A parameter that is not UTF-8 gives 400, but only once the method
// matches: PUT on the same path gives 405.
TEST(Router, Matching) {
    const std::string kBadItem = "Invalid URL: path parameter `item` is not valid UTF-8";
    auto service = sample_service();
    struct Case {
        http::verb method;
        std::string path;
        unsigned status;
        std::string body;
        std::string layers;
    } cases[] = {
        {http::verb::get, "/", 200, "root", "session,filter"},
        {http::verb::get, "/page", 200, "page", "login,guard,session,filter"},
        {http::verb::post, "/page_save", 200, "save", "login,guard,session,filter"},
        {http::verb::get, "/api/items", 200, "list", "guard,session,filter"},
        {http::verb::get, "/api/items/a%20b", 200, "item item=a b", "guard,session,filter"},
        {http::verb::get, "/api/items/x%2Fy", 200, "item item=x/y", "guard,session,filter"},
        {http::verb::delete_, "/api/items/7", 200, "delete item=7", "guard,session,filter"},
        {http::verb::post, "/api/items/7/up", 200, "up item=7", "guard,session,filter"},
        {http::verb::get, "/api/items/special", 200, "special", "guard,session,filter"},
        {http::verb::post, "/api/unguarded", 200, "unguarded", "session,filter"},
        // No prefix matching, no trailing-slash redirect, no empty parameter.
        {http::verb::get, "/page/", 404, "Page not found", ""},
        {http::verb::get, "/pagex", 404, "Page not found", ""},
        {http::verb::get, "/api/items/", 404, "Page not found", ""},
        {http::verb::get, "/api/items//up", 404, "Page not found", ""},
        {http::verb::get, "", 404, "Page not found", ""},
        {http::verb::get, "/staticx", 404, "Page not found", ""},
        // Static files under their own prefix, behind the outer layers only.
        {http::verb::get, "/static", 200, "static /static", "session,filter"},
        {http::verb::get, "/static/a/b.css", 200, "static /static/a/b.css", "session,filter"},
        // Known path, other method: 405 after the route's own layers.
        {http::verb::post, "/page", 405, "Method not allowed", "login,guard,session,filter"},
        {http::verb::put, "/api/items/1", 405, "Method not allowed", "guard,session,filter"},
        {http::verb::get, "/api/unguarded", 405, "Method not allowed", "session,filter"},
        {http::verb::options, "/", 405, "Method not allowed", "session,filter"},
        // HEAD through GET; the transport leaves out the body.
        {http::verb::head, "/page", 200, "page", "login,guard,session,filter"},
        {http::verb::head, "/page_save", 405, "Method not allowed", "login,guard,session,filter"},
        // A parameter that is no UTF-8 text (a stray byte, an overlong "/", a
        // lone surrogate, a cut sequence) stops after the layers, whatever the
        // method; the other parameters of the path are not looked at first.
        {http::verb::get, "/api/items/%e3%81%82", 200, "item item=\xe3\x81\x82",
         "guard,session,filter"},
        {http::verb::get, "/api/items/%FF", 400, kBadItem, "guard,session,filter"},
        {http::verb::head, "/api/items/%FF", 400, kBadItem, "guard,session,filter"},
        {http::verb::delete_, "/api/items/%C0%AF", 400, kBadItem, "guard,session,filter"},
        {http::verb::post, "/api/items/%ED%A0%80/up", 400, kBadItem, "guard,session,filter"},
        {http::verb::get, "/api/items/a%e3%81", 400, kBadItem, "guard,session,filter"},
        {http::verb::put, "/api/items/%FF", 405, "Method not allowed", "guard,session,filter"},
    };
    for (const auto& c : cases) {
        auto r = call(service, c.method, c.path);
        std::string what = std::string(http::to_string(c.method)) + " " + c.path;
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(r.body, c.body) << what;
        EXPECT_EQ(r.layers, c.layers) << what;
    }
}

// The chosen route writes its limit into the request before the handler runs.
TEST(Router, BodyLimitFromRoute) {
    auto service = sample_service();
    EXPECT_EQ(call(service, http::verb::post, "/api/upload").body_limit, kNoBodyLimit);
    EXPECT_EQ(call(service, http::verb::post, "/page_save").body_limit, kDefaultBodyLimit);
}

// With an outer refusal, /x and /static/x get its 403 while the unmatched /nowhere still gets 404,
// so a 404 is answered outside the outer layers. Without outer layers, a handler's own 405 is
// replaced by the standard text with no Allow header, and POST /guarded meets the route's 303
// layer first.
TEST(Router, RewriteReplaces405AndGuardsAnswerFirst) {
    Router app;
    app.route(http::verb::get, "/x", [](Request&) -> Task<Response> {
        Response r = Response::text(http::status::method_not_allowed, "own text");
        r.headers.set(http::field::allow, "GET");
        co_return r;
    });
    app.route(http::verb::get, "/guarded", answer("g")).layer(refuse(http::status::see_other));
    auto service = make_service(std::move(app), static_stub(), {refuse(http::status::forbidden)});
    auto r = call(service, http::verb::get, "/x");
    // The outer refusal comes first; the fallback is not behind it.
    EXPECT_EQ(r.status, 403u);
    EXPECT_EQ(call(service, http::verb::get, "/nowhere").status, 404u);
    EXPECT_EQ(call(service, http::verb::get, "/static/x").status, 403u);

    Router app2;
    app2.route(http::verb::get, "/guarded", answer("g")).layer(refuse(http::status::see_other));
    app2.route(http::verb::get, "/x", [](Request&) -> Task<Response> {
        Response r = Response::text(http::status::method_not_allowed, "own text");
        r.headers.set(http::field::allow, "GET");
        co_return r;
    });
    auto service2 = make_service(std::move(app2), static_stub(), {});
    r = call(service2, http::verb::get, "/x");
    EXPECT_EQ(r.status, 405u);
    EXPECT_EQ(r.body, "Method not allowed");
    EXPECT_EQ(r.allow, "");
    EXPECT_EQ(call(service2, http::verb::post, "/guarded").status, 303u);
}

// Each throw comes from an invalid or conflicting registration: the same method and pattern twice,
// another parameter name in the same position, a path without a leading "/", an empty parameter
// name, or a merge that repeats an existing route. A merge that only adds a new method on an
// existing pattern is accepted.
TEST(Router, RegistrationErrors) {
    Router a;
    a.route(http::verb::get, "/a/:x", answer(""));
    EXPECT_THROW(a.route(http::verb::get, "/a/:x", answer("")), std::logic_error);
    EXPECT_THROW(a.route(http::verb::post, "/a/:y", answer("")), std::logic_error);
    EXPECT_THROW(a.route(http::verb::get, "a", answer("")), std::logic_error);
    EXPECT_THROW(a.route(http::verb::get, "/b/:", answer("")), std::logic_error);
    Router b;
    b.route(http::verb::get, "/a/:x", answer(""));
    EXPECT_THROW(a.merge(std::move(b)), std::logic_error);
    Router c;
    c.route(http::verb::post, "/a/:x", answer("post"));
    a.merge(std::move(c));
    auto service = make_service(std::move(a), static_stub(), {});
    EXPECT_EQ(call(service, http::verb::post, "/a/1").body, "post x=1");
}

// Hex digits match without regard to case, %25 gives "%", and an incomplete or non-hex escape is
// kept as written.
TEST(Router, PercentDecode) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a%20b", "a b"}, {"%41%4a%4A", "AJJ"}, {"%", "%"},   {"%4", "%4"},
        {"%zz", "%zz"},   {"100%", "100%"},     {"%25", "%"}, {"%e3%81%82", "\xe3\x81\x82"}};
    for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace router_test
