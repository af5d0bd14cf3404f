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

// A "url" session's list: far more than any update names, and small beside
// the memory of the device.
constexpr std::size_t kUrlsMax = 64;
constexpr std::size_t kUrlMax = 4096;

enum class Gathered { more, end, past_bound };
// Adds the URLs of a "url" session's text message to `args` (which starts
// with the script and "url"): `end` once the word "END" ends the gathering,
// `past_bound` as soon as the list would pass its bounds.
Gathered gather_urls(std::string_view message, std::vector<std::string>& args);

}  // namespace vesk::swu
