// REST authorisation: a bearer token that grants the route's permission, the
// device password by Basic authentication, or else a logged-in session.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/restapi/permission.h"
#include "web/http.h"

namespace vesk::common::restapi {

struct BasicCredentials {
    std::string user;
    std::string password;
};
struct BearerCredentials {
    std::string token;
};
using RestCredentials = std::variant<BasicCredentials, BearerCredentials>;

// Standard alphabet, canonical "=" padding, zero trailing bits; nullopt for
// anything else.
std::optional<std::string> decode_base64_strict(std::string_view text);

// The credentials of the first usable "Authorization" value.
std::optional<RestCredentials> parse_authorization(const web::http::fields& headers);

// Admits the token when its file grants `permission` or Admin; otherwise
// throws after the failure hold, holding the password throttle meanwhile.
web::Task<void> check_rest_token(std::string token, TokenPermission permission);

// Returns when the request may proceed; throws ApiError 401 otherwise, or 403
// for a logged-in session's logged_in::foreign_action. Reads only the request
// head.
web::Task<void> check_rest_auth(web::Request& req, TokenPermission permission);

}  // namespace vesk::common::restapi
