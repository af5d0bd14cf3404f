// The login check of the page routes: a session that is not logged in is sent
// to the login page.
#pragma once

#include "web/http.h"

namespace vesk::common::logged_in {

// True only when the session's "login" value is the JSON true; a read failure
// counts as logged out.
web::Task<bool> is_logged_in(web::Session& session);

// Layer: passes logged-in requests on, others get 303 to "/". Usable as is
// with Router::layer.
web::Task<web::Response> logged_in_middleware(web::Request& req, const web::Handler& next);

}  // namespace vesk::common::logged_in
