#include "web/static_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "error/error.h"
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
// On failure errno tells a shortage from a file that is not there.
Fd open_beneath(const std::string& base, const std::string& rel) {
    errno = 0;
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

// A regular file below a base directory, open.
struct Opened {
    Fd fd;
    std::string name;  // the path asked for, or its directory's index.html
    struct stat st;
};

// short_of is set when the file could not be opened for want of descriptors
// or memory.
std::optional<Opened> open_file(const std::string& base, const std::string& rel, bool& short_of) {
    auto opened = [&short_of](Opened& f) {
        if (f.fd && ::fstat(f.fd.get(), &f.st) == 0) return true;
        short_of = short_of || running_short(errno);
        return false;
    };
    Opened f{open_beneath(base, rel), rel, {}};
    if (!opened(f)) return std::nullopt;
    if (S_ISDIR(f.st.st_mode)) {
        f.name = rel.empty() ? "index.html" : rel + "/index.html";
        f.fd = open_beneath(base, f.name);
        if (!opened(f)) return std::nullopt;
    }
    if (!S_ISREG(f.st.st_mode)) return std::nullopt;
    return f;
}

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

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// A file too large to keep, read a piece at a time as the transport asks for
// it. Each piece opens the file anew: an answer the client does not read
// holds no descriptor. A file changed on the way fails the answer rather than
// send a mix of two files.
class FilePieces final : public BodySource {
public:
    static constexpr std::size_t kPiece = 64 * 1024;

    FilePieces(std::string base, std::string name, const struct stat& st)
        : base_(std::move(base)), name_(std::move(name)), st_(st) {}

    std::uint64_t size() const { return static_cast<std::uint64_t>(st_.st_size); }

    Task<std::optional<std::string>> next_chunk() override {
        if (offset_ >= size()) co_return std::nullopt;
        for (std::size_t pauses = 0;;) {
            // What could not be opened for a shortage comes back as its errno.
            auto job = [base = base_, name = name_, st = st_, offset = offset_,
                        n = static_cast<std::size_t>(std::min<std::uint64_t>(
                            kPiece, size() - offset_))]() -> std::pair<std::string, int> {
                Fd fd = open_beneath(base, name);
                if (!fd && running_short(errno)) return {{}, errno};
                struct stat now {};
                if (!fd || ::fstat(fd.get(), &now) != 0 || !same_file(now, st))
                    throw Error("the file changed while it was sent");
                std::string piece(n, '\0');
                for (std::size_t got = 0; got < n;) {
                    auto r = ::pread(fd.get(), piece.data() + got, n - got,
                                     static_cast<off_t>(offset + got));
                    if (r < 0 && errno == EINTR) continue;
                    if (r < 0)
                        throw Error(std::string("could not read the file: ") +
                                    std::strerror(errno));
                    if (r == 0) throw Error("the file changed while it was sent");
                    got += static_cast<std::size_t>(r);
                }
                return {std::move(piece), 0};
            };
            auto [piece, short_of] = co_await run_blocking(std::move(job));
            if (short_of == 0) {
                offset_ += piece.size();
                co_return std::move(piece);
            }
            if (!co_await paused_while_short(pauses, short_of))
                throw Error(std::string("could not open the file: ") + std::strerror(short_of));
        }
    }

private:
    const std::string base_;
    const std::string name_;
    const struct stat st_;
    std::uint64_t offset_ = 0;
};

const std::shared_ptr<spdlog::logger>& log() {
    static auto l = vesk::logger("vesk_web::web::static_files");
    return l;
}

// Files found once stay in memory, so that a hit needs neither the blocking
// pool nor the file system. Everything a cached answer depends on is watched
// with inotify: the base directories and their ancestors (a customisation
// directory created or replaced later), every directory on the way to a
// cached file, and the file itself (reached through a link, or changed under
// another name). Any event empties the whole cache. The kernel queues the
// event within the call that made the change, and every lookup checks the
// queue first, so a request made after a change never gets what was there
// before it.
class FileCache {
public:
    static constexpr std::size_t kMaxFile = 256 * 1024;
    static constexpr std::size_t kMaxTotal = 2 * 1024 * 1024;

    struct Entry {
        std::string type;
        std::string content;
    };

    explicit FileCache(std::vector<std::string> dirs)
        : dirs_(std::move(dirs)), fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~FileCache() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileCache(const FileCache&) = delete;
    FileCache& operator=(const FileCache&) = delete;

    std::shared_ptr<const Entry> find(const std::string& rel) {
        if (fd_ < 0) return nullptr;
        {
            std::shared_lock lock(mutex_);
            // Events are only taken from the queue under the exclusive lock,
            // so an empty queue here means the entries are current.
            if (!pending()) {
                auto it = files_.find(rel);
                return it == files_.end() ? nullptr : it->second;
            }
        }
        std::unique_lock lock(mutex_);
        drain();
        return nullptr;
    }

    // On the pool, before the file is read: the generation to store it under.
    std::uint64_t watch(const std::string& rel) {
        if (fd_ < 0) return 0;
        std::uint64_t gen;
        {
            std::unique_lock lock(mutex_);
            drain();
            gen = generation_;
        }
        for (const auto& base : dirs_) {
            for (auto slash = base.find('/', 1); slash != std::string::npos;
                 slash = base.find('/', slash + 1))
                add(base.substr(0, slash));
            std::string path = base;
            bool whole = add(path);
            for (std::string_view rest = rel; whole && !rest.empty();) {
                auto slash = rest.find('/');
                path += '/';
                path += rest.substr(0, slash);
                whole = add(path);
                rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
            }
            // The path may name a directory, served by its index.
            if (whole) add(path + "/index.html");
        }
        return gen;
    }

    // Whether a file of this size would be kept.
    bool has_room(std::size_t size) {
        if (fd_ < 0 || size > kMaxFile) return false;
        std::shared_lock lock(mutex_);
        return total_ + size <= kMaxTotal;
    }

    void store(const std::string& rel, std::uint64_t gen, std::shared_ptr<const Entry> e) {
        if (fd_ < 0 || e->content.size() > kMaxFile) return;
        std::unique_lock lock(mutex_);
        drain();
        if (gen != generation_ || total_ + e->content.size() > kMaxTotal) return;
        total_ += e->content.size();
        files_[rel] = std::move(e);
    }

private:
    static constexpr std::uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB |
                                             IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                             IN_DELETE_SELF | IN_MOVE_SELF;

    bool add(const std::string& path) {
        return ::inotify_add_watch(fd_, path.c_str(), kEvents) >= 0;
    }

    bool pending() const {
        int n = 0;
        return ::ioctl(fd_, FIONREAD, &n) != 0 || n > 0;
    }

    // With the exclusive lock: any event empties the cache.
    void drain() {
        alignas(inotify_event) char buf[4096];
        bool changed = false;
        while (::read(fd_, buf, sizeof buf) > 0) changed = true;
        if (!changed) return;
        ++generation_;
        files_.clear();
        total_ = 0;
    }

    const std::vector<std::string> dirs_;
    const int fd_;
    std::shared_mutex mutex_;
    std::uint64_t generation_ = 0;
    std::unordered_map<std::string, std::shared_ptr<const Entry>> files_;
    std::size_t total_ = 0;
};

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
    auto cache = std::make_shared<FileCache>(base_dirs);
    auto dirs = std::make_shared<const std::vector<std::string>>(std::move(base_dirs));
    return [dirs, cache](Request& req) -> Task<Response> {
        if (req.method != http::verb::get && req.method != http::verb::head)
            co_return Response::empty(http::status::method_not_allowed);
        std::string_view rest = req.path;
        rest.remove_prefix(std::string_view("/static").size());
        auto rel = static_relative_path(rest);
        if (!rel) {
            log()->debug("Refused static path {}", log_escape(req.path));
            co_return Response::empty(http::status::not_found);
        }
        Response res;
        if (auto found = cache->find(*rel)) {
            res.headers.set(http::field::content_type, found->type);
            // The transport drops it for HEAD.
            res.shared_body = std::shared_ptr<const std::string>(found, &found->content);
            co_return res;
        }
        struct Located {
            std::shared_ptr<const FileCache::Entry> whole;
            std::shared_ptr<FilePieces> pieces;
            std::string type;
            bool short_of = false;  // not found where it could not be opened
        };
        // A named job: g++ 12 destroys a temporary lambda argument of a
        // co_await expression twice.
        auto job = [dirs, cache, rel = *rel]() -> std::optional<Located> {
            auto gen = cache->watch(rel);
            bool short_of = false;
            for (const auto& base : *dirs) {
                auto f = open_file(base, rel, short_of);
                // Only a miss falls through: a customised file that could not
                // be opened for a shortage must not give way to the default
                // one, which would be served and kept in its place.
                if (short_of) break;
                if (!f) continue;
                auto type = content_type_for(f->name);
                auto size = static_cast<std::uint64_t>(f->st.st_size);
                // Read whole only what is kept or small: anything else would be
                // held once for every answer on its way.
                if (size > FilePieces::kPiece && !cache->has_room(size))
                    return Located{nullptr,
                                   std::make_shared<FilePieces>(base, std::move(f->name), f->st),
                                   std::move(type)};
                std::string content;
                content.reserve(size);
                if (!read_all(f->fd.get(), content)) {
                    if ((short_of = running_short(errno))) break;
                    continue;
                }
                auto entry = std::make_shared<const FileCache::Entry>(
                    FileCache::Entry{type, std::move(content)});
                cache->store(rel, gen, entry);
                return Located{std::move(entry), nullptr, std::move(type)};
            }
            if (short_of) return Located{nullptr, nullptr, {}, true};
            return std::nullopt;
        };
        auto located = co_await run_blocking(job);
        for (std::size_t pauses = 0; located && located->short_of;) {
            if (!co_await paused_while_short(pauses)) break;
            located = co_await run_blocking(job);
        }
        if (!located) co_return Response::empty(http::status::not_found);
        if (located->short_of) {
            res = Response::empty(http::status::service_unavailable);
            res.headers.set(http::field::retry_after, "2");
            co_return res;
        }
        res.headers.set(http::field::content_type, located->type);
        if (located->whole) {
            auto& whole = located->whole;
            res.shared_body = std::shared_ptr<const std::string>(whole, &whole->content);
        } else {
            res.pieces_size = located->pieces->size();
            res.pieces = std::move(located->pieces);
        }
        co_return res;
    };
}

}  // namespace vesk::web
