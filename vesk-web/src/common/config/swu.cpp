#include <spdlog/spdlog.h>

#include "common/config/load_parts.h"
#include "web/blocking.h"

namespace vesk::common::config {

namespace {

constexpr const char* kSwuTarget = "vesk_web::common::config::swu";

}  // namespace

std::vector<std::string> parse_watch_urls(std::string_view text) {
    std::vector<std::string> urls;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto nl = text.find('\n', start);
        auto line = text.substr(start, nl == text.npos ? text.npos : nl - start);
        // Unicode white space around a line is rare here; ASCII covers the files
        // the update tool reads.
        auto b = line.find_first_not_of(" \t\r\v\f");
        if (b != line.npos) {
            auto e = line.find_last_not_of(" \t\r\v\f");
            auto trimmed = line.substr(b, e - b + 1);
            if (trimmed.starts_with("http")) urls.emplace_back(trimmed);
        }
        if (nl == text.npos) break;
        start = nl + 1;
    }
    return urls;
}

boost::asio::awaitable<std::vector<std::string>> load_watch_urls() {
    try {
        try {
            auto read = [] { return read_utf8_file(kWatchPath); };
            co_return parse_watch_urls(co_await web::run_blocking(read));
        } catch (const std::exception&) {
            rethrow_with_context(std::string("Could not read ") + kWatchPath);
        }
    } catch (const std::exception& e) {
        logger(kSwuTarget)->warn("getting watch urls failed: {}", diagnostic(e));
    }
    co_return std::vector<std::string>{};
}

}  // namespace vesk::common::config
