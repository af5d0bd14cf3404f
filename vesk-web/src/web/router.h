// Method routing with ":param" segments and route-level layers. A layer added
// to a router wraps exactly the routes registered in it before the layer.
#pragma once

#include <string>
#include <vector>

#include "web/http.h"

namespace vesk::web {

class Router {
public:
    // Registers one method of a path. HEAD is answered by the GET endpoint.
    // A ":name" segment matches one non-empty segment, percent-decoded into
    // req.params["name"]; a parameter that decodes to no UTF-8 text is
    // answered 400 after the route's layers, and the handler never sees it.
    // Registering a method twice for a path throws.
    Router& route(http::verb method, std::string pattern, Handler handler,
                  std::size_t body_limit = kDefaultBodyLimit);
    // Wraps every route registered so far (its endpoints and its 405 answer).
    Router& layer(Layer layer);
    // Takes over the other router's routes with the layers they already have.
    Router& merge(Router other);

    struct Endpoint {
        http::verb method;
        Handler handler;
        std::size_t body_limit;
        std::vector<Layer> layers;  // innermost first
    };
    struct Route {
        std::string pattern;
        std::vector<Endpoint> endpoints;
        std::vector<Layer> layers;  // over the 405 answer; innermost first
    };
    const std::vector<Route>& routes() const { return routes_; }

private:
    std::vector<Route> routes_;
};

// The finished request service of the server:
// - the routes of `app`, each behind its own layers; a known path with an
//   unknown method gets the route's 405 answer through those layers;
// - `static_service` for "/static" and every path below it;
// - `route_layers` over every route and "/static" (in the order given, so the
//   last one is outermost), but not over the fallback;
// - the fallback: 404 "Page not found";
// - around everything, the rewrite of any 405 into 405 "Method not allowed".
// The request's body_limit is set from the route before any layer runs.
Handler make_service(Router app, Handler static_service, std::vector<Layer> route_layers);

// Decodes %XX escapes; malformed escapes stay as they are.
std::string percent_decode(std::string_view s);

}  // namespace vesk::web
