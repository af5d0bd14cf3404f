// Method routing with ":param" segments and route-level layers. A layer added
// to a router wraps exactly the routes registered in it before the layer.
#pragma once

#include "web/http.h"

#include <string>
#include <vector>

namespace vesk::web {

class Router {
public:
    // Registers one method of a path. HEAD is answered by the GET endpoint.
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
    };
    struct Route {
        std::string pattern;
        std::vector<Endpoint> endpoints;
        std::vector<Layer> layers;  // innermost first
    };
    const std::vector<Route>& routes() const { return routes_; }

private:
    std::vector<Route> routes_;
};

}  // namespace vesk::web
