// The landing page after login: one tile per function of the side menu.
#pragma once

#include <string>
#include <vector>

#include "common/config/config.h"
#include "web/http.h"

namespace vesk::top {

// The tile block; throws vesk::Error when rendering fails.
std::string render_side_menu(const std::vector<common::config::SideMenu>& side_menu);

web::Task<web::Response> get_top(web::Request& req);

}  // namespace vesk::top
