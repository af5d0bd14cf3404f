// The token pages of the settings area: the edit page and its save and
// delete forms.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/restapi/json.h"
#include "common/restapi/permission.h"
#include "web/http.h"

namespace vesk::settings {

struct TokenSaveForm {
    std::optional<std::string> token_id;  // absent: a new token
    std::vector<common::restapi::TokenPermission> permissions;
};

// The save form: "permissions" once per chosen permission (at least once),
// "token_id" at most once, other keys ignored. Throws FormFault.
TokenSaveForm parse_token_save_form(const common::restapi::FormPairs& pairs);

struct TokenEditContent {
    std::optional<std::string> token_id;  // absent: a new token
    std::vector<common::restapi::TokenPermission> permissions;
};

// The edit page's content. Throws vesk::Error when rendering fails.
std::string render_token_edit_page(const TokenEditContent& content);

web::Task<web::Response> get_settings_rest_token_setup(web::Request& req);
web::Task<web::Response> post_settings_rest_token_save(web::Request& req);
web::Task<web::Response> post_settings_rest_token_delete(web::Request& req);

}  // namespace vesk::settings
