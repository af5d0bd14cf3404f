/*
 * Reads the software-update watch list and keeps the lines that, once trimmed, begin with http.
 * Trimming decodes UTF-8 by hand, so multi-byte white space is stripped as well as ASCII. The text
 * has already been checked as valid UTF-8 by read_utf8_file. Any read failure is logged as a
 * warning and yields an empty list.
 */
#include <spdlog/spdlog.h>

#include "common/config/load_parts.h"
#include "web/blocking.h"

namespace vesk::common::config {

namespace {

constexpr const char* kSwuTarget = "vesk_web::common::config::swu";

}  // namespace

namespace {

// The code points accepted as white space: the ASCII controls tab through carriage return, space,
// and the listed wider ones.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Length of the UTF-8 sequence at the start (or ending at the end) of `s`
// when it encodes white space, else 0. The text is valid UTF-8.
std::size_t white_prefix(std::string_view s) {
    if (s.empty()) return 0;
    auto b = static_cast<unsigned char>(s[0]);
    // The sequence length comes from the lead byte: below 0x80 one byte, below 0xE0 two, below
    // 0xF0 three, otherwise four. A sequence cut off by the end is not treated as white space.
    std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (n > s.size()) return 0;
    // Keeps the payload bits of the lead byte. For n=2, 0x7F>>2 = 0x1F keeps the low five bits;
    // each continuation byte then adds six more.
    char32_t c = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (s[i] & 0x3F);
    return is_white_space(c) ? n : 0;
}

std::size_t white_suffix(std::string_view s) {
    std::size_t start = s.size();
    while (start > 0 && (static_cast<unsigned char>(s[start - 1]) & 0xC0) == 0x80) --start;
    if (start == 0) return 0;
    --start;
    return white_prefix(s.substr(start)) == s.size() - start ? s.size() - start : 0;
}

std::string_view trim(std::string_view s) {
    while (std::size_t n = white_prefix(s)) s.remove_prefix(n);
    while (std::size_t n = white_suffix(s)) s.remove_suffix(n);
    return s;
}

}  // namespace

std::vector<std::string> parse_watch_urls(std::string_view text) {
    std::vector<std::string> urls;
    std::size_t start = 0;
    while (true) {
        auto nl = text.find('\n', start);
        // Without a final newline, the last line runs to the end of the text. A trailing newline
        // yields an empty last line, which is dropped. A carriage return before a newline is
        // trimmed as white space.
        auto line = trim(text.substr(start, nl == text.npos ? text.npos : nl - start));
        // The prefix match is case-sensitive, and https lines match it too.
        if (line.starts_with("http")) urls.emplace_back(line);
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
