// Cookie sessions over the in-memory store: the "id" cookie names a stored
// record; a handler reaches the session through web::SessionHandle in req.ext.
#pragma once

#include <memory>

#include "session_store.h"
#include "web/http.h"

namespace vesk::web {

inline constexpr std::string_view kSessionCookie = "id";

// The layer over every route and "/static". A record is loaded on first use;
// at the end of the request a changed, non-empty session is stored and its
// cookie set (not after a 5xx answer), and a cookie whose session turned out
// empty is deleted.
Layer session_layer(std::shared_ptr<session_store::MemoryStore> store);

// The request's session; throws when no session layer is in front.
Session& session(Request& req);

// Value of the first cookie of that name in the request's Cookie headers.
std::optional<std::string> request_cookie(const Request& req, std::string_view name);

}  // namespace vesk::web
