/*
 * Renders the main settings page and handles the password change. The page gathers the REST tokens
 * sorted by id, the saved header title and colour, and the state of the disabled marker into JSON
 * for the "settings" template, inside the page frame. Token ids are also emitted through
 * js_string_content for use inside script strings. The password change verifies the current
 * password, checks length, confirmation, control characters and verifiability, then hands the new
 * password to register_password.sh on its standard input.
 */
#include "settings/mod.h"

#include <sys/stat.h>

#include <algorithm>

#include "common/config/config.h"
#include "common/password.h"
#include "common/process.h"
#include "common/restapi/json.h"
#include "common/script_args.h"
#include "common/title.h"
#include "common/utf8.h"
#include "error/error.h"
#include "templates/page_frame.h"
#include "templates/templates.h"
#include "web/blocking.h"

namespace vesk::settings {

struct PasswordChangeForm {
    std::string current_password;
    std::string password;
    std::string password_confirm;
};

}  // namespace vesk::settings

namespace vesk::common::restapi {

template <>
const Schema<settings::PasswordChangeForm>& record_schema<settings::PasswordChangeForm>() {
    using T = settings::PasswordChangeForm;
    // Keys beyond the three named fields are ignored rather than rejected.
    static const Schema<T> s{
        "PasswordChangeForm",
        {text_field("current_password", &T::current_password), text_field("password", &T::password),
         text_field("password_confirm", &T::password_confirm)},
        json_record::UnknownKeys::Ignore};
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

constexpr std::size_t kMinPasswordLength = 8;

struct ColorPattern {
    const char* value;
    const char* label;
};

// Each value is compared with the saved colour to mark which choice is checked on the page.
constexpr ColorPattern kColorPatterns[] = {
    {"default_color", "デフォルト"}, {"dark_color", "ダーク"},        {"light_color", "ライト"},
    {"gray_color", "グレイ"},        {"natural_color", "ナチュラル"},
};

// Joins the permission names with ", ", e.g. two permissions give "a, b"; an empty list gives an
// empty string.
std::string permission_names(const std::vector<rest::TokenPermission>& permissions) {
    std::string out;
    for (std::size_t i = 0; i < permissions.size(); ++i) {
        if (i) out += ", ";
        out += rest::to_string(permissions[i]);
    }
    return out;
}

}  // namespace

Task<bool> customize_disabled() {
    auto probe = [] {
        struct stat st {};
        // Any stat failure, not only a missing file, counts as the feature being enabled.
        return ::stat(kCustomizeDisabledMarker, &st) == 0;
    };
    co_return co_await web::run_blocking(probe);
}

std::string js_string_content(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    auto escape = [](std::string& out, unsigned unit) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xf];
    };
    std::string out;
    const bool valid = common::is_valid_utf8(text);
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_') {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (!valid || c < 0x80) {
            escape(out, c);
            ++i;
            continue;
        }
        std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
        unsigned cp = c & (0x7f >> len);
        for (std::size_t k = 1; k < len; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            escape(out, 0xd800 + (cp >> 10));
            escape(out, 0xdc00 + (cp & 0x3ff));
        } else {
            escape(out, cp);
        }
        i += len;
    }
    return out;
}

std::string render_settings_page(const SettingsContent& content) {
    nlohmann::ordered_json tokens = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < content.tokens.size(); ++i) {
        const auto& t = content.tokens[i];
        // "first" is true only for the first token in the sorted list.
        tokens.push_back({{"first", i == 0},
                          {"id", t.token_id},
                          {"js_id", js_string_content(t.token_id)},
                          {"permissions", permission_names(t.permissions)}});
    }
    nlohmann::ordered_json colors = nlohmann::ordered_json::array();
    for (const auto& p : kColorPatterns)
        colors.push_back({{"value", p.value},
                          {"label", p.label},
                          {"checked", content.customize.color == p.value}});
    nlohmann::ordered_json data = {
        {"customize_disabled", content.customize_disabled},
        {"tokens", std::move(tokens)},
        {"has_tokens", !content.tokens.empty()},
        {"customize",
         {{"disabled", content.customize.disabled},
          {"header_title", content.customize.header_title},
          {"colors", std::move(colors)}}},
    };
    return templates::render("settings", data);
}

Task<Response> get_settings(Request& req) {
    auto* title = req.ext.get<common::title::Title>();
    // The Title extension must have been attached to the request before this handler runs; without
    // it the request fails.
    if (!title) throw Error("Missing request extension: Title");
    std::string page_title = title->text;
    SettingsContent content;
    content.tokens = co_await rest::fs::list_tokens();
    std::sort(content.tokens.begin(), content.tokens.end(),
              [](const auto& a, const auto& b) { return a.token_id < b.token_id; });
    auto customize = common::config::get().customize->customize_get();
    content.customize.header_title = customize->header_title;
    content.customize.color = customize->color;
    content.customize.disabled = co_await customize_disabled();
    content.customize_disabled = co_await customize_disabled();
    auto frame = page_frame::frame_texts(std::move(page_title));
    try {
        co_return Response::html(page_frame::render_frame(frame, render_settings_page(content)));
    } catch (const std::exception& e) {
        co_return Response::text(status::internal_server_error,
                                 "Failed to render template. Error: " + single_line(e));
    }
}

Task<Response> post_settings_password(Request& req) {
    auto form = co_await rest::read_page_form<PasswordChangeForm>(req);
    co_await common::password::verify_password(std::move(form.current_password));
    // Length counts code points, not bytes: seven two-byte characters are 14 bytes but still too
    // short.
    if (common::count_code_points(form.password) < kMinPasswordLength)
        throw Error("新しいパスワードが 8 文字未満です。");
    if (form.password != form.password_confirm) throw Error("新しいパスワードが一致しません。");
    // The script takes the password as its input: a line feed or another
    // control character could smuggle in more than a password.
    if (common::script_args::has_control_character(form.password))
        throw Error("Password must not contain control characters");
    common::password::require_verifiable(form.password);
    std::vector<std::string> args{std::string("register_password.sh")};
    // The password travels on standard input rather than as an argument.
    co_await common::process::run_command_with_stdin(std::move(args), std::move(form.password));
    co_return Response::redirect(status::see_other, "/settings");
}

}  // namespace vesk::settings
