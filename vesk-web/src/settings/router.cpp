#include "settings/router.h"

#include "common/logged_in.h"
#include "common/title.h"
#include "settings/reset.h"

namespace vesk::settings {

web::Router router() {
    auto reset = reset::reset_routes();
    web::Router r;
    r.merge(std::move(reset.pages));
    r.layer(common::logged_in::logged_in_middleware);
    r.merge(std::move(reset.rest));
    r.layer(common::title::title_layer("./settings"));
    // A factory reset must stay reachable when the settings entry is hidden.
    r.merge(std::move(reset.unguarded));
    return r;
}

}  // namespace vesk::settings
