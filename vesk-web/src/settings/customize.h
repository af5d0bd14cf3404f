// The user-interface customisation of the settings area: the upload of logos,
// favicons, header title and colour pattern, the return to the defaults, the
// switch that turns the feature off, and the side-menu editor.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "common/config/config.h"
#include "web/http.h"

namespace vesk::settings {

// Each uploaded file may hold up to this many bytes.
inline constexpr std::size_t kUploadLimit = 3145728;
// The body of the upload: three files at the limit, and room for the title,
// the colour and the multipart framing.
inline constexpr std::size_t kCustomizeBodyLimit = 3 * kUploadLimit + 64 * 1024;

struct CustomizeForm {
    std::string header_title;
    std::string color_pattern;
    std::string logo_login_image;  // empty: the file stays as it is
    std::string logo_header_image;
    std::string favicon_zip;
};

// Saves the title and colour, then hands the non-empty files to
// customize_setup.sh in a temporary directory under `base_dir`, which is
// removed again whatever happens. Throws on failure.
web::Task<void> customize_setup(CustomizeForm form, std::string base_dir);

// Where the upload's temporary directory goes: TMPDIR (relative to the
// current directory, empty meaning that directory) or "/tmp".
std::string temp_base_dir();

struct MenuEditorRow {
    std::string text;  // of the current menu's entry with the default's href
    std::string default_text;
    std::string description;
};

std::vector<MenuEditorRow> menu_editor_rows(const std::vector<common::config::SideMenu>& current);
// The menu the editor's form asks for: the default menu with the texts
// ("t<i>") and descriptions ("d<i>") of the form, entries left without text
// removed. Throws vesk::Error for a field that names no entry.
std::vector<common::config::SideMenu> menu_from_form(
    const std::map<std::string, std::string>& form);
// The editor page's content. Throws vesk::Error when rendering fails.
std::string render_menu_editor(const std::vector<MenuEditorRow>& rows);

web::Task<web::Response> post_settings_customize_setup(web::Request& req);
web::Task<web::Response> post_settings_customize_reset(web::Request& req);
web::Task<web::Response> post_settings_customize_disable(web::Request& req);
web::Task<web::Response> get_settings_customize_menu(web::Request& req);
web::Task<web::Response> post_settings_customize_menu_setup(web::Request& req);

}  // namespace vesk::settings
