/*
 * Turns a multipart VPN set-up form into files under kOpenVpnDir and an argument list for
 * vpn_setup.sh. read_vpn_settings parses the parts and checks every value before any script runs.
 * prepare_setup then calls build_command, which saves the conf and any cert or key and appends
 * options. Each secret value's position is recorded. If building fails, the directory is removed
 * before the error is rethrown. The page and REST routes differ in which parts are required, in
 * how errors are worded and in --quiet.
 */
#include "vpn/setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/process.h"
#include "common/script_args.h"
#include "common/utf8.h"
#include "error/error.h"
#include "web/blocking.h"
#include "web/multipart.h"

namespace vesk::vpn {

namespace {

using web::Task;
namespace mp = web::multipart;

// The page form always sends every part, even empty ones, so the page rules require them all. The
// REST rules make username through key_pass optional.
const std::vector<mp::PartRule>& part_rules(bool all_required) {
    using mp::PartKind;
    auto rules = [](bool optional_ones_required) {
        return std::vector<mp::PartRule>{
            {"setting_name", PartKind::Text, true, kPartLimit},
            {"conf", PartKind::File, true, kPartLimit},
            {"auth_type", PartKind::Text, true, kPartLimit},
            {"username", PartKind::Text, optional_ones_required, kPartLimit},
            {"password", PartKind::Text, optional_ones_required, kPartLimit},
            {"cert", PartKind::File, optional_ones_required, kPartLimit},
            {"key", PartKind::File, optional_ones_required, kPartLimit},
            {"key_pass", PartKind::Text, optional_ones_required, kPartLimit},
        };
    };
    // Both tables are built once, on first use, and returned by reference.
    static const auto page = rules(true);
    static const auto rest = rules(false);
    return all_required ? page : rest;
}

[[noreturn]] void throw_os_error(int e) { throw Error(common::process::os_error_text(e)); }

// Closes on scope exit; a negative fd means there is nothing to close.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

void save_blocking(const std::string& name, const std::string& contents) {
    // The name is checked again here because this is the last step before a path is opened.
    require_plain_file_name(name);
    std::error_code ec;
    // A directory that already exists is not an error for create_directories.
    std::filesystem::create_directories(kOpenVpnDir, ec);
    if (ec) throw_os_error(ec.value());
    // O_NOFOLLOW makes a symlink at kOpenVpnDir fail rather than redirect the writes.
    Fd dir{::open(kOpenVpnDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (dir.fd < 0) throw_os_error(errno);
    // Keys and passwords live here: nobody but the server may look in.
    if (::fchmod(dir.fd, 0700) != 0) throw_os_error(errno);
    // The file is opened relative to the directory descriptor. O_TRUNC overwrites a file of the
    // same name. The 0600 mode applies only on creation and is subject to umask, hence the fchmod
    // after it.
    Fd file{::openat(dir.fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                     0600)};
    if (file.fd < 0) throw_os_error(errno);
    if (::fchmod(file.fd, 0600) != 0) throw_os_error(errno);
    std::size_t done = 0;
    // write may be partial, so the loop runs until every byte is out and retries on EINTR. Empty
    // contents leave an empty file.
    while (done < contents.size()) {
        ssize_t n = ::write(file.fd, contents.data() + done, contents.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    // The descriptor is taken from Fd before closing, so the destructor cannot close it a second
    // time and a close error can still be reported.
    int fd = file.fd;
    file.fd = -1;
    if (::close(fd) != 0) throw_os_error(errno);
}

// Errors are ignored; this runs from the guard's destructor and its cleanup path.
void remove_dir() {
    std::error_code ec;
    std::filesystem::remove_all(kOpenVpnDir, ec);
}

// A cert or key part of a "cert" set-up: saved and named in the arguments
// when it carries both a name and contents, skipped when either is empty.
// The REST route also skips a part that was not sent at all.
Task<void> add_file(SetupCommand& cmd, std::optional<UploadedFile> file, const char* no_name,
                    const char* save_context, const char* option) {
    // Only the REST route can leave a part out entirely.
    if (!file) co_return;
    if (!file->file_name) throw Error(no_name);
    std::string name = *file->file_name;
    // The name check comes before the empty test, so a sent part with no name throws even when it
    // is empty.
    if (name.empty() || file->contents.empty()) co_return;
    // A null save_context (used by the REST route) lets the save error through unwrapped.
    if (save_context) {
        try {
            co_await save_openvpn_file(name, std::move(file->contents));
        } catch (...) {
            rethrow_with_context(save_context);
        }
    } else {
        co_await save_openvpn_file(name, std::move(file->contents));
    }
    cmd.args.push_back(option);
    cmd.args.push_back(std::move(name));
}

// The index recorded is that of the value, not the option. With four args, "--password" makes
// five, so 5 is stored and the value lands at index 5.
void add_secret(SetupCommand& cmd, std::string option, std::string value) {
    cmd.args.push_back(std::move(option));
    cmd.secret_args.insert(cmd.args.size());
    cmd.args.push_back(std::move(value));
}

Task<SetupCommand> build_command(VpnSettings s, bool rest) {
    SetupCommand cmd;
    // prepare_setup has already checked file_name. An empty name fails require_plain_file_name
    // inside save_blocking.
    std::string conf_name = *s.conf.file_name;
    co_await save_openvpn_file(conf_name, std::move(s.conf.contents));
    // Fixed order: setting name, auth type, then the saved conf's file name.
    cmd.args = {"vpn_setup.sh", s.setting_name, s.auth_type, conf_name};
    if (s.auth_type == "userpass") {
        // The page's form always sends both; empty texts count as given.
        if (!s.username) throw Error("username is required.");
        if (!s.password) throw Error("password is required.");
        cmd.args.push_back("--user");
        cmd.args.push_back(std::move(*s.username));
        add_secret(cmd, "--password", std::move(*s.password));
    } else if (s.auth_type == "cert") {
        co_await add_file(cmd, std::move(s.cert), "Cert file name is none.",
                          rest ? nullptr : "Could not save certificate", "--cert");
        co_await add_file(cmd, std::move(s.key), "Key file name is none.",
                          rest ? nullptr : "Could not save key file", "--key");
        // The page's form sends an empty key_pass when the key has none.
        if (s.key_pass && (rest || !s.key_pass->empty()))
            add_secret(cmd, "--askpass", std::move(*s.key_pass));
    } else {
        // Only the REST message ends with a period.
        throw Error("Bad auth_type " + s.auth_type + (rest ? "." : ""));
    }
    // Only the REST route asks for --quiet; the page streams the output to its socket.
    if (rest) cmd.args.push_back("--quiet");
    co_return cmd;
}

}  // namespace

// GCC 12 pairs the coroutine frame's delete with the allocation Asio's
// frame operator new inlines to, and calls them mismatched (GCC bug 109224).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<VpnSettings> read_vpn_settings(web::Request& req, bool all_required) {
    auto form = co_await mp::read_multipart_form(req, part_rules(all_required));
    auto file = [&form](std::string_view name) -> std::optional<UploadedFile> {
        auto part = form.take_file(name);
        if (!part) return std::nullopt;
        return UploadedFile{std::move(part->file_name), std::move(part->data)};
    };
    VpnSettings s;
    // setting_name, auth_type and conf are required in both rule sets, so they are dereferenced
    // directly.
    s.setting_name = *form.take_text("setting_name");
    s.auth_type = *form.take_text("auth_type");
    s.conf = *file("conf");
    s.username = form.take_text("username");
    s.password = form.take_text("password");
    s.cert = file("cert");
    s.key = file("key");
    s.key_pass = form.take_text("key_pass");
    // Before anything runs: the set-up first removes the present one.
    common::script_args::require_name_argument("setting", s.setting_name);
    common::script_args::require_positional_argument("auth_type", s.auth_type);
    for (const auto& [what, value] :
         {std::pair{"username", &s.username}, std::pair{"password", &s.password},
          std::pair{"key_pass", &s.key_pass}})
        if (*value) common::script_args::require_text_argument(what, **value);
    // Empty names are skipped here, as add_file skips them for cert and key; the conf is still
    // checked in save_blocking.
    for (const auto* file : {s.cert ? &*s.cert : nullptr, s.key ? &*s.key : nullptr, &s.conf})
        if (file && file->file_name && !file->file_name->empty())
            require_plain_file_name(*file->file_name);
    co_return s;
}
#pragma GCC diagnostic pop

// For example, "client.ovpn" passes, while "a/b", "../x", "a..b", "-x" and ".x" all fail.
void require_plain_file_name(std::string_view name) {
    bool plain = !name.empty() && common::is_valid_utf8(name) && name.front() != '-' &&
                 name.front() != '.' && name.find('/') == std::string_view::npos &&
                 name.find("..") == std::string_view::npos &&
                 !common::script_args::has_control_character(name);
    if (!plain)
        throw Error("Invalid file name " + common::process::debug_string(name) +
                    ": only a plain file name is accepted (no \"/\", \"..\" or control "
                    "characters, not beginning with \"-\" or \".\")");
}

Task<void> save_openvpn_file(std::string name, std::string contents) {
    // The name and contents are moved into the job, so it owns what it writes.
    auto job = [name = std::move(name), contents = std::move(contents)] {
        save_blocking(name, contents);
    };
    co_await web::run_blocking(std::move(job));
}

RemoveOpenvpnDirGuard::~RemoveOpenvpnDirGuard() {
    // Queues the removal without waiting; keep() or remove_now() stops it.
    if (!keep_) web::blocking_pool().submit(remove_dir);
}

Task<void> RemoveOpenvpnDirGuard::remove_now() {
    // keep_ is set first so the destructor does not queue a second removal.
    keep_ = true;
    auto job = remove_dir;
    co_await web::run_blocking(job);
}

Task<SetupCommand> prepare_setup(VpnSettings settings, bool rest) {
    // This throws before the guard exists, so the directory is left untouched.
    if (!settings.conf.file_name) throw Error("Config file name is none");
    RemoveOpenvpnDirGuard guard;
    std::exception_ptr failed;
    SetupCommand cmd;
    // The exception is stored and dealt with outside the handler because C++ forbids co_await
    // inside a catch block.
    try {
        cmd = co_await build_command(std::move(settings), rest);
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed) {
        co_await guard.remove_now();
        std::rethrow_exception(failed);
    }
    // On success the saved files stay for vpn_setup.sh.
    guard.keep();
    co_return cmd;
}

}  // namespace vesk::vpn
