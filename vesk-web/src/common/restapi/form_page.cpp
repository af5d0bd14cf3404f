/*
 * Builds a form page's handler by wrapping the given one in with_form_rejections, then in
 * page_handler.
 */
#include "common/restapi/form_page.h"

#include "common/restapi/json.h"
#include "error/error.h"

namespace vesk::common::restapi {

web::Handler form_page_handler(web::Handler handler) {
    return page_handler(with_form_rejections(std::move(handler)));
}

}  // namespace vesk::common::restapi
