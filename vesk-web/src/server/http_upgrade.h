// Plain-HTTP connections only get a redirect to the same address over https.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "web/http.h"

namespace vesk::server {

// The host the client asked for: the host pair of the first Forwarded element,
// X-Forwarded-Host, Host, then the authority of the request target.
std::optional<std::string> redirect_host(const web::http::fields& headers, std::string_view target);

// The https URI for the host and target. Throws vesk::Error with the reason
// when there is none (paths under "/api/", hosts that are no authority).
std::string https_uri(std::string_view host, std::string_view target);

// The answer to every plain-HTTP request: 308 to https, or 400.
web::Response http_upgrade_redirect(std::optional<std::string> host, std::string_view target);

}  // namespace vesk::server
