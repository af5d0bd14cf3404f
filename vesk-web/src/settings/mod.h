// The settings page, which gathers the forms of the whole settings area, and
// the password change.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/restapi/fs.h"
#include "web/http.h"

namespace vesk::settings {

// While this file exists the customisation features are switched off. Only
// the helper scripts create or remove it.
inline constexpr const char* kCustomizeDisabledMarker = "/etc/korvane/vesk_web/customize_disable";

// Whether the marker exists (a successful status query of the path).
web::Task<bool> customize_disabled();

struct CustomizeSection {
    std::string header_title;
    std::string color;
    bool disabled = false;
};

struct SettingsContent {
    std::vector<common::restapi::RestApiToken> tokens;  // sorted by id
    CustomizeSection customize;
    bool customize_disabled = false;
};

// The page's content (everything after the side menu). Throws vesk::Error
// when rendering fails.
std::string render_settings_page(const SettingsContent& content);

// `text` as the inside of a single-quoted JavaScript string that itself sits
// in an HTML attribute: letters, digits, "-" and "_" stay, everything else
// becomes a \uXXXX escape, so no quote, backslash, "<" or line break can
// end the string or the attribute.
std::string js_string_content(std::string_view text);

web::Task<web::Response> get_settings(web::Request& req);
web::Task<web::Response> post_settings_password(web::Request& req);

}  // namespace vesk::settings
