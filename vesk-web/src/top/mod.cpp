#include "top/mod.h"

#include "common/title.h"
#include "error/error.h"
#include "templates/page_frame.h"
#include "templates/templates.h"

namespace vesk::top {

namespace {

constexpr const char* kDefaultTitle = "トップページ";

std::shared_ptr<const common::config::Customize> customize() {
    return common::config::get().customize->customize_get();
}

}  // namespace

std::string render_side_menu(const std::vector<common::config::SideMenu>& side_menu) {
    nlohmann::ordered_json tiles = nlohmann::ordered_json::array();
    for (const auto& entry : side_menu) {
        // Hidden functions and entries without a picture (top, logout) get no tile.
        if (entry.text.empty() || entry.icon_path.empty()) continue;
        tiles.push_back({{"href_path", entry.href_path},
                         {"text", entry.text},
                         {"icon_path", entry.icon_path},
                         {"description", entry.description}});
    }
    return templates::render("top", {{"tiles", std::move(tiles)}});
}

web::Task<web::Response> get_top(web::Request&) {
    // Each read takes the live customisation anew: a settings change between
    // them shows up in whichever part is read after it.
    auto tiles_from = customize();
    auto title_from = customize();
    std::string title =
        common::title::find_menu_title(title_from->side_menu, "./top").value_or(kDefaultTitle);
    auto frame = page_frame::frame_texts(std::move(title));
    try {
        co_return web::Response::html(
            page_frame::render_frame(frame, render_side_menu(tiles_from->side_menu)));
    } catch (const std::exception& e) {
        co_return web::Response::text(web::http::status::internal_server_error,
                                      "Failed to render template. Error: " + single_line(e));
    }
}

}  // namespace vesk::top
