// REST routes of the token management, all for Admin tokens.
#pragma once

#include <nlohmann/json.hpp>

#include "common/restapi/fs.h"
#include "web/http.h"

namespace vesk::settings::restapi {

// {"token":"<id>","permissions":["Admin",...]}
nlohmann::ordered_json write_rest_token_json(const common::restapi::RestApiToken& token);

web::Task<web::Response> get_api_tokens(web::Request& req);
web::Task<web::Response> post_api_tokens(web::Request& req);
web::Task<web::Response> get_api_tokens_token_id(web::Request& req);
web::Task<web::Response> post_api_tokens_token_id(web::Request& req);
web::Task<web::Response> delete_api_tokens_token_id(web::Request& req);

}  // namespace vesk::settings::restapi
