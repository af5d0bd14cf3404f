// The software-update page and its WebSocket, over which the page's script
// installs an image or a URL and reads the latest installation log.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "swu/versions.h"
#include "web/http.h"

namespace vesk::swu {

struct SwuContent {
    std::string url_placeholder;  // the watched URLs, space-separated
    SwVersions versions;
    std::optional<LastUpdate> last_update;
    bool initial_setup_installed = true;
};

// The page's content; throws vesk::Error when rendering fails.
std::string render_swu_content(const SwuContent& content);

web::Task<web::Response> get_swu(web::Request& req);
web::Task<web::Response> get_swu_ws(web::Request& req);
web::Task<void> swu_ws_session(std::shared_ptr<web::WebSocket> ws);

// The arguments a "url" session's text message adds, and whether it held
// the word "END" that ends the gathering.
bool gather_urls(std::string_view message, std::vector<std::string>& args);

}  // namespace vesk::swu
