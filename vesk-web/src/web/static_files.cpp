#include "web/static_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "log.h"
#include "web/blocking.h"
#include "web/router.h"

namespace vesk::web {

namespace {

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

// Opens rel below base; no component, symbolic links included, may lead out.
Fd open_beneath(const std::string& base, const std::string& rel) {
    Fd dir(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return Fd();
    std::string path = rel.empty() ? "." : rel;
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, dir.get(), path.c_str(), &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    if (errno != ENOSYS) return Fd();
    // Kernels before 5.6: resolve the whole path and check it stays below base.
    char resolved_base[PATH_MAX], resolved[PATH_MAX];
    if (!::realpath(base.c_str(), resolved_base)) return Fd();
    std::string full = base + "/" + rel;
    if (!::realpath(full.c_str(), resolved)) return Fd();
    std::string rb = resolved_base, r = resolved;
    if (r != rb && !r.starts_with(rb == "/" ? rb : rb + "/")) return Fd();
    return Fd(::open(resolved, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
}

struct Found {
    std::string name;
    std::string content;
};

bool read_all(int fd, std::string& out) {
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

std::optional<Found> read_file(const std::string& base, const std::string& rel) {
    Fd fd = open_beneath(base, rel);
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::nullopt;
    std::string name = rel;
    if (S_ISDIR(st.st_mode)) {
        name = rel.empty() ? "index.html" : rel + "/index.html";
        fd = open_beneath(base, name);
        if (!fd || ::fstat(fd.get(), &st) != 0) return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    Found f{name, {}};
    f.content.reserve(static_cast<std::size_t>(st.st_size));
    if (!read_all(fd.get(), f.content)) return std::nullopt;
    return f;
}

const std::shared_ptr<spdlog::logger>& log() {
    static auto l = vesk::logger("vesk_web::web::static_files");
    return l;
}

}  // namespace

std::optional<std::string> static_relative_path(std::string_view rest) {
    // Encoded separators would let a "segment" name a path.
    for (std::size_t i = 0; i + 2 < rest.size(); ++i) {
        if (rest[i] != '%') continue;
        char a = rest[i + 1], b = static_cast<char>(rest[i + 2] | 0x20);
        if ((a == '2' && b == 'f') || (a == '5' && b == 'c')) return std::nullopt;
    }
    std::string decoded = percent_decode(rest);
    if (decoded.find('\0') != std::string::npos || decoded.find('\\') != std::string::npos)
        return std::nullopt;
    std::string out;
    std::string_view v = decoded;
    while (!v.empty()) {
        auto slash = v.find('/');
        auto part = v.substr(0, slash);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") {
            if (!out.empty()) out += '/';
            out += part;
        }
        if (slash == std::string_view::npos) break;
        v.remove_prefix(slash + 1);
    }
    return out;
}

std::string content_type_for(std::string_view file_name) {
    static const std::pair<std::string_view, std::string_view> types[] = {
        {"html", "text/html"},       {"htm", "text/html"},       {"css", "text/css"},
        {"js", "text/javascript"},   {"mjs", "text/javascript"}, {"json", "application/json"},
        {"map", "application/json"}, {"txt", "text/plain"},      {"png", "image/png"},
        {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},     {"gif", "image/gif"},
        {"svg", "image/svg+xml"},    {"ico", "image/x-icon"},    {"webp", "image/webp"},
        {"woff", "font/woff"},       {"woff2", "font/woff2"},    {"ttf", "font/ttf"},
        {"otf", "font/otf"},         {"pdf", "application/pdf"}, {"xml", "text/xml"},
    };
    auto slash = file_name.rfind('/');
    auto base = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
    auto dot = base.rfind('.');
    if (dot != std::string_view::npos) {
        std::string ext(base.substr(dot + 1));
        for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (const auto& [e, t] : types)
            if (e == ext) return std::string(t);
    }
    return "application/octet-stream";
}

Handler static_files(std::vector<std::string> base_dirs) {
    auto dirs = std::make_shared<const std::vector<std::string>>(std::move(base_dirs));
    return [dirs](Request& req) -> Task<Response> {
        if (req.method != http::verb::get && req.method != http::verb::head)
            co_return Response::empty(http::status::method_not_allowed);
        std::string_view rest = req.path;
        rest.remove_prefix(std::string_view("/static").size());
        auto rel = static_relative_path(rest);
        if (!rel) {
            log()->debug("Refused static path {}", log_escape(req.path));
            co_return Response::empty(http::status::not_found);
        }
        // A named job: g++ 12 destroys a temporary lambda argument of a
        // co_await expression twice.
        auto job = [dirs, rel = *rel]() -> std::optional<Found> {
            for (const auto& base : *dirs)
                if (auto f = read_file(base, rel)) return f;
            return std::nullopt;
        };
        auto found = co_await run_blocking(std::move(job));
        if (!found) co_return Response::empty(http::status::not_found);
        Response res;
        res.headers.set(http::field::content_type, content_type_for(found->name));
        res.body = std::move(found->content);  // the transport drops it for HEAD
        co_return res;
    };
}

}  // namespace vesk::web
