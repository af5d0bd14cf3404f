// The menu guard: a module whose side-menu entry is hidden (empty text) or
// missing answers 307 to /top; a shown one gets its menu text as the page
// title in the request extension Title.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/config/config.h"
#include "web/http.h"

namespace vesk::common::title {

struct Title {
    std::string text;
};

// The first entry with this href decides: its text, or none when it is empty.
std::optional<std::string> find_menu_title(const std::vector<config::SideMenu>& side_menu,
                                           std::string_view href);

web::Task<web::Response> title_layer(const std::string& href, web::Request& req,
                                     const web::Handler& next);

// The guard of one module, for Router::layer: title_layer("./wlan").
web::Layer title_layer(std::string href);

}  // namespace vesk::common::title
