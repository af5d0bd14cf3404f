/*
 * Serves the settings pages for REST tokens: an edit page for a new or an existing token, and the
 * save and delete forms, each of which redirects to /settings. The two small form records get
 * schemas specialised into common::restapi so read_page_form can fill them. The save form is
 * parsed by hand because its permissions key repeats. Tokens are read, created, written and
 * deleted through common::restapi::fs.
 */
#include "settings/tokens.h"

#include <algorithm>

#include "common/restapi/fs.h"
#include "error/error.h"
#include "templates/page_frame.h"
#include "templates/templates.h"

namespace vesk::settings {

// Query of the edit page. new_token true opens a blank page; otherwise token_id names the token to
// load.
struct TokenSetupQuery {
    std::optional<std::string> token_id;
    std::optional<bool> new_token;
};

struct TokenIdForm {
    std::string token_id;
};

}  // namespace vesk::settings

namespace vesk::common::restapi {

// Both fields are optional, and unknown query keys are ignored rather than refused.
template <>
const Schema<settings::TokenSetupQuery>& record_schema<settings::TokenSetupQuery>() {
    using T = settings::TokenSetupQuery;
    static const Schema<T> s{"TokenSetupQuery",
                             {optional_text_field("token_id", &T::token_id),
                              optional_bool_field("new_token", &T::new_token)},
                             json_record::UnknownKeys::Ignore};
    return s;
}

// token_id is required; other keys are ignored.
template <>
const Schema<settings::TokenIdForm>& record_schema<settings::TokenIdForm>() {
    using T = settings::TokenIdForm;
    static const Schema<T> s{
        "TokenIdForm", {text_field("token_id", &T::token_id)}, json_record::UnknownKeys::Ignore};
    return s;
}

}  // namespace vesk::common::restapi

namespace vesk::settings {

namespace {

using web::Request;
using web::Response;
using web::Task;
using web::http::status;
namespace rest = common::restapi;
namespace fs = common::restapi::fs;

constexpr const char* kEditTitle = "Rest API トークン編集";

}  // namespace

// Keys other than the two are skipped. For example, "token_id=a&permissions=P&permissions=Q&x=1"
// yields id "a", the two permissions in form order, and x ignored. Repeated permission values are
// kept as given, not merged. A permission that fails to parse turns its Error into a FormFault
// carrying the same text.
TokenSaveForm parse_token_save_form(const rest::FormPairs& pairs) {
    TokenSaveForm out;
    bool seen_permissions = false;
    for (const auto& [key, value] : pairs) {
        if (key == "token_id") {
            if (out.token_id) throw rest::FormFault("duplicate field `token_id`");
            out.token_id = value;
        } else if (key == "permissions") {
            try {
                out.permissions.push_back(rest::parse_permission(value));
            } catch (const Error& e) {
                throw rest::FormFault(e.what());
            }
            seen_permissions = true;
        }
    }
    if (!seen_permissions) throw rest::FormFault("missing field `permissions`");
    return out;
}

// Builds one option per entry of kPermissionNames by casting its index to TokenPermission, so the
// enum order must match the names' order. An option is selected when that permission is in the
// content. A new token gets "new" true and an empty token_id.
std::string render_token_edit_page(const TokenEditContent& content) {
    nlohmann::ordered_json options = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < rest::kPermissionNames.size(); ++i) {
        auto p = static_cast<rest::TokenPermission>(i);
        bool selected = std::find(content.permissions.begin(), content.permissions.end(), p) !=
                        content.permissions.end();
        options.push_back({{"name", rest::kPermissionNames[i]}, {"selected", selected}});
    }
    nlohmann::ordered_json data = {{"new", !content.token_id.has_value()},
                                   {"token_id", content.token_id.value_or("")},
                                   {"permissions", std::move(options)}};
    return templates::render("settings_token_edit", data);
}

// If new_token is true, it wins over a token_id given with it, and the page starts with Admin
// preselected. A failed read_token propagates as the handler's error, while a failed render
// becomes a plain-text 500.
Task<Response> get_settings_rest_token_setup(Request& req) {
    auto query = co_await rest::read_page_form<TokenSetupQuery>(req);
    TokenEditContent content;
    if (query.new_token.value_or(false)) {
        content.permissions = {rest::TokenPermission::Admin};
    } else {
        if (!query.token_id) throw Error("No token given");
        auto token = co_await fs::read_token(std::move(*query.token_id));
        content.token_id = std::move(token.token_id);
        content.permissions = std::move(token.permissions);
    }
    auto frame = page_frame::frame_texts(kEditTitle);
    try {
        co_return Response::html(page_frame::render_frame(frame, render_token_edit_page(content)));
    } catch (const std::exception& e) {
        co_return Response::text(status::internal_server_error,
                                 "Failed to render template. Error: " + single_line(e));
    }
}

// The body is read as raw text and parsed by parse_token_save_form. Any failure there is rethrown
// as a page form rejection. Without a token_id a new token is created with the chosen permissions.
// With one, the stored token is loaded, and if that read throws, a token with that id and no
// permissions is used instead. Its permissions are then replaced wholesale and it is written to
// kTokenDir.
Task<Response> post_settings_rest_token_save(Request& req) {
    std::string text = co_await rest::detail::page_form_text(req);
    TokenSaveForm form;
    try {
        form = parse_token_save_form(rest::parse_urlencoded(text));
    } catch (...) {
        rest::detail::rethrow_page_form_rejection(false);
    }
    if (!form.token_id) {
        co_await fs::create_token(std::move(form.permissions));
        co_return Response::redirect(status::see_other, "/settings");
    }
    rest::RestApiToken token;
    try {
        token = co_await fs::read_token(*form.token_id);
    } catch (const std::exception&) {
        token = rest::RestApiToken{*form.token_id, {}};
    }
    token.permissions = std::move(form.permissions);
    co_await fs::write_token(fs::kTokenDir, std::move(token));
    co_return Response::redirect(status::see_other, "/settings");
}

// The token_id field is required by its schema. A failing delete propagates, and no redirect
// follows.
Task<Response> post_settings_rest_token_delete(Request& req) {
    auto form = co_await rest::read_page_form<TokenIdForm>(req);
    co_await fs::delete_token(std::move(form.token_id));
    co_return Response::redirect(status::see_other, "/settings");
}

}  // namespace vesk::settings
