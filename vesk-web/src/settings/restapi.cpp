/*
 * Implements the admin-only REST routes for API tokens: list, create, read, create-or-update and
 * delete. Each route first checks that the caller holds the Admin permission, then goes through
 * the token store in common::restapi::fs. Every route that returns a token renders it with
 * write_rest_token_json as an object of its id and permission names.
 */
#include "settings/restapi.h"

#include "common/restapi/check.h"
#include "common/restapi/json.h"
#include "common/restapi/records.h"

namespace vesk::settings::restapi {

namespace {

using web::Request;
using web::Response;
using web::Task;
using web::http::status;
namespace rest = common::restapi;
namespace fs = common::restapi::fs;
using rest::TokenPermission;

}  // namespace

// Shapes a token as {"token": <id>, "permissions": [<names>]}, keeping the stored permission
// order.
nlohmann::ordered_json write_rest_token_json(const rest::RestApiToken& token) {
    nlohmann::ordered_json permissions = nlohmann::ordered_json::array();
    for (auto p : token.permissions) permissions.push_back(rest::to_string(p));
    return {{"token", token.token_id}, {"permissions", std::move(permissions)}};
}

Task<Response> get_api_tokens(Request& req) {
    co_await rest::check_rest_auth(req, TokenPermission::Admin);
    auto tokens = co_await fs::list_tokens();
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& t : tokens) list.push_back(write_rest_token_json(t));
    co_return Response::json({{"tokens", std::move(list)}});
}

Task<Response> post_api_tokens(Request& req) {
    co_await rest::check_rest_auth(req, TokenPermission::Admin);
    auto param = co_await rest::OptionalJsonOrForm<rest::PermissionsParam>::read(req);
    // Without a parameter body the new token gets only Admin.
    std::vector<TokenPermission> permissions{TokenPermission::Admin};
    if (param) permissions = std::move(param->permissions);
    auto token = co_await fs::create_token(std::move(permissions));
    co_return Response::json(write_rest_token_json(token));
}

Task<Response> get_api_tokens_token_id(Request& req) {
    co_await rest::check_rest_auth(req, TokenPermission::Admin);
    std::string id = req.params.at("token_id");
    auto token = co_await fs::read_token(std::move(id));
    co_return Response::json(write_rest_token_json(token));
}

Task<Response> post_api_tokens_token_id(Request& req) {
    co_await rest::check_rest_auth(req, TokenPermission::Admin);
    std::string id = req.params.at("token_id");
    auto param = co_await rest::OptionalJsonOrForm<rest::PermissionsParam>::read(req);
    rest::RestApiToken token;
    try {
        // Any read failure is treated as a missing token, so this route also creates tokens,
        // defaulting to Admin unless the body names permissions.
        token = co_await fs::read_token(id);
    } catch (const std::exception&) {
        token = rest::RestApiToken{id, {TokenPermission::Admin}};
    }
    if (param) token.permissions = std::move(param->permissions);
    // The token is written whether it was read or newly made, so the response always shows what
    // was stored.
    co_await fs::write_token(fs::kTokenDir, token);
    co_return Response::json(write_rest_token_json(token));
}

Task<Response> delete_api_tokens_token_id(Request& req) {
    co_await rest::check_rest_auth(req, TokenPermission::Admin);
    std::string id = req.params.at("token_id");
    co_await fs::delete_token(std::move(id));
    co_return Response::empty(status::ok);
}

}  // namespace vesk::settings::restapi
