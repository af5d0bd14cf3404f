#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/config/load_parts.h"
#include "web/blocking.h"

namespace vesk::common::config {

namespace {

constexpr const char* kSwuTarget = "vesk_web::common::config::swu";

std::string os_error_text(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        int extra;
        unsigned cp;
        if (c >= 0xC2 && c <= 0xDF)
            extra = 1, cp = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF)
            extra = 2, cp = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4)
            extra = 3, cp = c & 0x07;
        else
            return false;
        if (i + extra >= s.size()) return false;
        for (int k = 1; k <= extra; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

std::string read_utf8_file(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        throw ReadError(os_error_text(e), e);
    }
    std::string out;
    char buf[8192];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            throw ReadError(os_error_text(e), e);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!is_valid_utf8(out)) throw ReadError("stream did not contain valid UTF-8", 0);
    return out;
}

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
