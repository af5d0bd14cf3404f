// The handler wrapping every module's form pages share.
#pragma once

#include "web/http.h"

namespace vesk::common::restapi {

// A form the reader refuses keeps its own status and text; anything else the
// page throws becomes the framed error page.
web::Handler form_page_handler(web::Handler handler);

}  // namespace vesk::common::restapi
