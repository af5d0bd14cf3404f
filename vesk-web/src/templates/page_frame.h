// The layout around every administration page (all but the login pages):
// header with the customisation's title, side menu, version, then the page.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/config/config.h"
#include "web/http.h"

namespace vesk::page_frame {

inline constexpr const char* kVersion = VESK_VERSION;

struct FrameTexts {
    std::string title;
    std::string header_title;
    std::vector<common::config::SideMenu> side_menu;
};

// Frame texts from the live customisation, with the page title.
FrameTexts frame_texts(std::string title);

// The whole document around `content_html`, which goes in as is. Throws
// vesk::Error when rendering fails.
std::string render_frame(const FrameTexts& frame, std::string_view content_html,
                         std::size_t size_hint = 0);

// Renders template `content_template` with `data` inside the frame: 200
// text/html, or 500 text/plain "Failed to render template. Error: ..." when
// either rendering fails. The usual way for a page handler to answer:
//   co_return page_frame::render_page(title->text, "wlan", model);
web::Response render_page(const FrameTexts& frame, std::string_view content_template,
                          const nlohmann::ordered_json& data, std::size_t size_hint = 0);
web::Response render_page(std::string title, std::string_view content_template,
                          const nlohmann::ordered_json& data, std::size_t size_hint = 0);

}  // namespace vesk::page_frame
