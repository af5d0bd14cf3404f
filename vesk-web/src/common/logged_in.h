// The login check of the page routes: a session that is not logged in is sent
// to the login page.
#pragma once

#include <string_view>

#include "web/http.h"

namespace vesk::common::logged_in {

// True only when the session's "login" value is the JSON true; a read failure
// counts as logged out.
web::Task<bool> is_logged_in(web::Session& session);

// True when the request carries an Origin header that is not the server's
// own origin: the scheme of the connection and the host and port of Host
// (HTTP/2: :authority), a missing port being the scheme's default. An Origin
// that is no serialised origin ("null", a path, a second Origin header) is
// foreign, and so is every Origin when the request names no single host.
bool foreign_origin(const web::Request& req);

// True for a request that changes something or takes the connection over:
// every method but GET and HEAD, and every protocol upgrade.
bool acts(const web::Request& req);

// A browser sends the session cookie with whatever page made the request, on
// the device's other ports too (the same site): a logged-in session lends its
// authority to the server's own pages only. True when the request acts and
// comes from a foreign origin; such a request is refused with status 403 and
// kForeignOrigin, and nothing is run.
bool foreign_action(const web::Request& req);
inline constexpr std::string_view kForeignOrigin = "Request from a foreign origin refused";

// Layer: passes logged-in requests on, others get 303 to "/"; a logged-in
// foreign_action gets 403. Usable as is with Router::layer.
web::Task<web::Response> logged_in_middleware(web::Request& req, const web::Handler& next);

}  // namespace vesk::common::logged_in
