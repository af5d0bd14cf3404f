#include "power_management/router.h"

#include "common/title.h"
#include "error/error.h"
#include "power_management/restapi.h"

namespace vesk::power_management {

web::Router router() {
    using web::http::verb;
    web::Router r;
    r.route(verb::post, "/api/reboot", api_handler(restapi::post_api_reboot));
    r.route(verb::post, "/api/poweroff", api_handler(restapi::post_api_poweroff));
    // The module has no menu entry of its own: hiding the settings closes it.
    r.layer(common::title::title_layer("./settings"));
    return r;
}

}  // namespace vesk::power_management
