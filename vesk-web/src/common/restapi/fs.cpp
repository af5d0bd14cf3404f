/*
 * Keeps REST API tokens as files named "<id>.token" in one directory, each holding a JSON record
 * of its permissions. File work runs through web::run_blocking, and reading a single token is
 * retried while descriptors or memory run short. Writes go through a temporary file and a rename,
 * and each write or delete ends by running persist_rest_tokens.sh. Functions given a token id
 * check it with validate_token_string before building a path, and token ids reach the log only
 * redacted.
 */
#include "common/restapi/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "common/json_record.h"
#include "common/process.h"
#include "common/utf8.h"
#include "error/error.h"
#include "log.h"
#include "web/blocking.h"

namespace vesk::common::restapi {

// Escapes '"' and '\' in the id so the quoted field stays well formed; write_token passes a token
// whose id is already redacted.
std::string debug_string(const RestApiToken& token) {
    std::string out = "RestApiToken { token_id: \"";
    for (char c : token.token_id) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += "\", permissions: [";
    for (std::size_t i = 0; i < token.permissions.size(); ++i) {
        if (i) out += ", ";
        out += to_string(token.permissions[i]);
    }
    return out + "] }";
}

}  // namespace vesk::common::restapi

namespace vesk::common::restapi::fs {

namespace {

constexpr std::string_view kExtension = ".token";

std::shared_ptr<spdlog::logger> log() { return vesk::logger("vesk_web::common::restapi::fs"); }

std::string os_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// Closes its descriptor when dropped, so every throw below leaves no descriptor open.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// A token that could not be read for want of descriptors or memory: it may
// well be there (read_token_file tries again).
struct ShortOf : Error {
    explicit ShortOf(int err) : Error(os_error_text(err)) {}
};

// Reads a whole file; ENOENT becomes "No such token".
std::string read_file(const std::string& path) {
    // O_CLOEXEC keeps the descriptor from surviving an exec in a child started meanwhile.
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) {
        if (errno == ENOENT) throw Error("No such token");
        // Only shortage errors become ShortOf, which read_token_file retries; other failures are
        // final.
        if (web::running_short(errno)) throw ShortOf(errno);
        throw Error(os_error_text(errno));
    }
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            // A read interrupted by a signal is retried, and a read of zero bytes marks the end of
            // the file.
            if (errno == EINTR) continue;
            throw Error(os_error_text(errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// The file name without ".token", or nullopt when the name has another
// extension ("a.txt", ".token" and "a.token.bak" do not belong to the store).
std::optional<std::string> token_of_file_name(std::string_view name) {
    // Takes the last dot. "a.token" gives "a", "a.token.bak" fails on ".bak", and ".token" fails
    // because its dot is at 0.
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name.substr(dot) != kExtension)
        return std::nullopt;
    return std::string(name.substr(0, dot));
}

std::string file_name_of(std::string_view path) {
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

RestApiToken read_token_file_blocking(const std::string& path) {
    // The name is checked before the file is opened, so a file with another extension is never
    // read.
    auto id = token_of_file_name(file_name_of(path));
    if (!id) throw Error("Ignoring file not ending in .token");
    if (!is_valid_utf8(*id)) throw Error("Invalid token string");
    std::string content = read_file(path);
    return RestApiToken{std::move(*id), parse_token_file(content)};
}

// Creates each missing prefix that ends before a '/', then the whole path: "/var/t/x" tries
// "/var", then "/var/t", then "/var/t/x". The search starts at index 1, so a leading '/' gives no
// empty prefix. EEXIST is accepted in case a directory appears between stat and mkdir, and only
// the last directory is set to 0700.
void make_dirs(const std::string& dir) {
    std::string prefix;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        prefix = dir.substr(0, pos);
        if (prefix.empty()) continue;
        struct stat st {};
        if (::stat(prefix.c_str(), &st) == 0) continue;
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
            throw Error("Could not create " + prefix + ": " + os_error_text(errno));
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
        throw Error("Could not create " + dir + ": " + os_error_text(errno));
    if (!S_ISDIR(st.st_mode))
        throw Error("Could not create " + dir + ": " + os_error_text(ENOTDIR));
    // Token names are secrets: nobody but the server may list them.
    if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
        throw Error("Could not restrict " + dir + ": " + os_error_text(errno));
}

// Writes the whole file through a temporary file and a rename, so a reader
// never sees it half written.
void write_file_atomic(const std::string& dir, const std::string& path, const std::string& data) {
    // The temporary file sits in the target directory, so the rename stays within one filesystem
    // and replaces any old file in one step. Its leading dot also keeps it out of the store,
    // because token_of_file_name refuses a dot at 0.
    std::string tmp = dir + "/.tmp-XXXXXX";
    Fd f{::mkostemp(tmp.data(), O_CLOEXEC)};
    if (f.fd < 0) throw Error("Could not create a file in " + dir + ": " + os_error_text(errno));
    // Saves errno before unlink can change it, removes the temporary file and throws.
    auto fail = [&](const std::string& what) {
        int err = errno;
        ::unlink(tmp.c_str());
        throw Error(what + ": " + os_error_text(err));
    };
    if (::fchmod(f.fd, 0600) != 0) fail("Could not set the mode of " + tmp);
    for (std::size_t done = 0; done < data.size();) {
        ssize_t n = ::write(f.fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("Could not write " + tmp);
        }
        done += static_cast<std::size_t>(n);
    }
    // The data reaches the disk before the rename makes it visible under the token's name.
    if (::fsync(f.fd) != 0) fail("Could not write " + tmp);
    if (::rename(tmp.c_str(), path.c_str()) != 0) fail("Could not rename " + tmp);
}

// Called after every write and delete, and only once the file change has succeeded.
Task<void> persist() {
    std::vector<std::string> args{std::string("persist_rest_tokens.sh")};
    co_await process::run_command(std::move(args));
}

}  // namespace

// Rejects empty ids, ASCII control bytes, and '/' and '.', so an id can neither name another
// directory nor carry an extension. Bytes from 0x80 up pass.
void validate_token_string(std::string_view token) {
    bool bad = token.empty();
    for (unsigned char c : token)
        if (c == '/' || c == '.' || c < 0x20 || c == 0x7f) bad = true;
    if (bad) throw Error("Invalid token string");
}

// Keeps four characters: "abcdef12" is logged as "abcd...", and an id of four or fewer characters
// shows only "...".
std::string redact_token(std::string_view token) {
    constexpr std::size_t kShown = 4;
    if (token.size() <= kShown) return "...";
    return std::string(token.substr(0, kShown)) + "...";
}

std::vector<TokenPermission> parse_token_file(std::string_view content) {
    namespace jr = json_record;
    // Starts as Admin alone and is replaced only when the callback for the record's permissions
    // field runs.
    std::vector<TokenPermission> permissions{TokenPermission::Admin};
    jr::Value v = jr::parse(content);
    jr::read_record(v, "RestApiDeserializeToken",
                    {{"permissions", false,
                      [&](const jr::Value& x) {
                          permissions = jr::read_array(x, [](const jr::Value& item) {
                              std::string name = jr::read_string(item);
                              try {
                                  return parse_permission(name);
                              } catch (const Error& e) {
                                  // An unknown permission name becomes a data error at the end
                                  // position of its item. Keys other than permissions are ignored.
                                  jr::throw_data_error(e.what(), item.end);
                              }
                          });
                      }}},
                    jr::UnknownKeys::Ignore);
    return permissions;
}

// Writes the form parse_token_file reads back, e.g. {"permissions":["x","y"]} for two permissions,
// with each name from to_string written unescaped.
std::string token_file_content(const std::vector<TokenPermission>& permissions) {
    std::string out = "{\"permissions\":[";
    for (std::size_t i = 0; i < permissions.size(); ++i) {
        if (i) out += ',';
        out += '"';
        out += to_string(permissions[i]);
        out += '"';
    }
    return out + "]}";
}

std::string new_token_id() {
    unsigned char b[16];
    // getrandom may return fewer bytes than asked for or be interrupted, so it is called until all
    // 16 bytes are filled.
    for (std::size_t got = 0; got < sizeof b;) {
        ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Error("Could not draw random bytes: " + os_error_text(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    // Sets the version and variant bits of a version-4 UUID.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout, 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[b[i] >> 4];
        out += kHex[b[i] & 0xf];
    }
    return out;
}

Task<RestApiToken> read_token_file(std::string path) {
    // A right token read while descriptors ran short for a moment must not
    // count as a wrong one.
    std::string short_of;
    // Captures by reference only: g++ 12 destroys by-value captures of a
    // temporary lambda in a co_await expression twice.
    auto job = [&path, &short_of]() -> std::optional<RestApiToken> {
        try {
            return read_token_file_blocking(path);
        } catch (const ShortOf& e) {
            short_of = e.what();
            return std::nullopt;
        }
    };
    // Each pass reruns the whole read on a blocking thread. Only a ShortOf outcome comes back as
    // nullopt and leads to a pause, and once paused_while_short gives up, the last shortage text
    // is thrown.
    for (std::size_t pauses = 0;;) {
        auto token = co_await web::run_blocking(job);
        if (token) co_return std::move(*token);
        if (!co_await web::paused_while_short(pauses)) throw Error(short_of);
    }
}

Task<RestApiToken> read_token(std::string token, std::string dir) {
    // Validated first, so the path stays inside `dir`.
    validate_token_string(token);
    std::string path = dir + "/" + token + std::string(kExtension);
    auto out = co_await read_token_file(std::move(path));
    co_return out;
}

Task<std::vector<RestApiToken>> list_tokens(std::string dir) {
    auto tokens = co_await web::run_blocking([&dir] {
        std::vector<RestApiToken> out;
        std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
        if (!d) {
            // A missing directory means no tokens, not an error.
            if (errno == ENOENT) return out;
            throw Error("Could not list " + dir + ": " + os_error_text(errno));
        }
        for (;;) {
            // errno is cleared first because readdir returns null both at the end and on error.
            errno = 0;
            dirent* e = ::readdir(d.get());
            if (!e) {
                if (errno) throw Error("Could not list " + dir + ": " + os_error_text(errno));
                break;
            }
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            // Each entry is read on its own. A file that fails, including one with another
            // extension or one read while short of descriptors, is skipped with a debug line and
            // the rest are still listed.
            try {
                out.push_back(read_token_file_blocking(dir + "/" + name));
            } catch (const std::exception& err) {
                // Names of store files are logged redacted; other names are shown as they are.
                std::string shown =
                    token_of_file_name(name) ? redact_token(name) + std::string(kExtension) : name;
                log()->debug("Skipped {}/{}: {}", dir, log_escape(shown), diagnostic(err));
            }
        }
        return out;
    });
    co_return tokens;
}

Task<void> write_token(std::string dir, RestApiToken token) {
    validate_token_string(token.token_id);
    std::string path = dir + "/" + token.token_id + std::string(kExtension);
    std::string content = token_file_content(token.permissions);
    // The directory is created, or restricted to 0700, on every write before the file is replaced.
    co_await web::run_blocking([&] {
        make_dirs(dir);
        RestApiToken shown{redact_token(token.token_id), token.permissions};
        log()->debug("Writing token to {}: {}", dir, debug_string(shown));
        write_file_atomic(dir, path, content);
    });
    co_await persist();
}

Task<RestApiToken> create_token(std::vector<TokenPermission> permissions, std::string dir) {
    std::string id;
    // Draws ids until one cannot be read; a successful read means a token file with that id
    // already exists.
    for (;;) {
        id = new_token_id();
        try {
            co_await read_token(id, dir);
        } catch (const std::exception&) {
            break;  // any failure means the id is free
        }
    }
    RestApiToken token{id, std::move(permissions)};
    co_await write_token(dir, token);
    co_return token;
}

Task<void> delete_token(std::string token, std::string dir) {
    validate_token_string(token);
    std::string path = dir + "/" + token + std::string(kExtension);
    co_await web::run_blocking([&] {
        // A missing file throws "No such token", and persist runs only after a successful unlink.
        if (::unlink(path.c_str()) != 0) {
            if (errno == ENOENT) throw Error("No such token");
            throw Error(os_error_text(errno));
        }
    });
    co_await persist();
}

}  // namespace vesk::common::restapi::fs
