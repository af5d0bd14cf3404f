/*
 * Implements the customisation routes: the upload of logos, favicon, title and colour, the reset
 * to defaults, the off switch, and the side-menu editor. An upload first saves the title and
 * colour into the live configuration, then writes each non-empty file into a fresh temporary
 * directory and passes them to customize_setup.sh by option, removing the directory afterwards.
 * The menu editor builds its rows from the default menu matched by href_path against the current
 * one, and turns "t<i>"/"d<i>" form fields back into a menu. Every route except the off switch
 * first checks the disabled marker and redirects to /top while it exists.
 */
#include "settings/customize.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "common/process.h"
#include "common/restapi/json.h"
#include "common/run_to_end.h"
#include "common/script_args.h"
#include "common/utf8.h"
#include "error/error.h"
#include "settings/mod.h"
#include "templates/page_frame.h"
#include "templates/templates.h"
#include "web/blocking.h"
#include "web/multipart.h"

namespace vesk::settings {

namespace {

using common::config::SideMenu;
using web::Request;
using web::Response;
using web::Task;
using web::http::status;
namespace rest = common::restapi;

constexpr const char* kMenuEditorTitle = "メニュー項目の変更";

// Each call reads the global configuration again and dereferences its customize member, so callers
// see the current live object rather than a stored reference.
common::config::CustomizeConfig& live() { return *common::config::get().customize; }

// Ties a member of CustomizeForm to the file name it gets in the temporary directory, the script
// option that names it and the prefix of the message used when it is too large.
struct UploadFile {
    std::string CustomizeForm::*data;
    const char* file_name;
    const char* option;
    const char* refusal;
};

// The order of the entries is the order in which the files are checked, written and appended to
// the script's arguments.
const UploadFile kUploadFiles[] = {
    {&CustomizeForm::logo_login_image, "logo_login.png", "--logo_login",
     "Could not upload logo login image. File size is limited to "},
    {&CustomizeForm::logo_header_image, "logo_header.png", "--logo_header",
     "Could not upload logo heder image. File size is limited to "},
    {&CustomizeForm::favicon_zip, "favicon.zip", "--favicon",
     "Could not upload favicon zip. File size is limited to "},
};

// Creates or truncates the file with owner-only permissions and writes until every byte is out: a
// short write advances `done` and loops, and EINTR retries the same chunk.
void write_upload_file_blocking(const std::string& path, const std::string& data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw Error(common::process::os_error_text(errno));
    for (std::size_t done = 0; done < data.size();) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved before close, which may overwrite it, so the reported error is the
            // write's.
            int e = errno;
            ::close(fd);
            throw Error(common::process::os_error_text(e));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) throw Error(common::process::os_error_text(errno));
}

Task<void> write_upload_file(const std::string& path, const std::string& data) {
    // Capturing by reference holds because both strings belong to the caller, which awaits this
    // task to its end.
    auto job = [&path, &data] { write_upload_file_blocking(path, data); };
    co_await web::run_blocking(job);
}

// Removes the upload's directory when the request ends, also when its task
// is torn down half way.
class TempDir {
public:
    explicit TempDir(std::string path) : path_(std::move(path)) {}
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        if (!path_.empty()) remove_now(path_);
    }
    const std::string& path() const { return path_; }
    Task<void> remove() {
        // Emptying path_ first means the destructor finds nothing left to remove; the local copy
        // stays in the coroutine frame while the job refers to it.
        std::string path = std::exchange(path_, std::string());
        auto job = [&path] { remove_now(path); };
        co_await web::run_blocking(job);
    }

private:
    // Errors are swallowed, so removal never throws, neither from the destructor nor from
    // remove().
    static void remove_now(const std::string& path) {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path_;
};

Task<std::string> make_temp_dir(const std::string& base) {
    // A base of "/tmp" gives "/tmp/.tmpXXXXXX"; an empty base gives ".tmpXXXXXX", relative to the
    // current directory. mkdtemp replaces the X's in place, so the buffer itself is the new path.
    std::string pattern = (base.empty() || base.ends_with('/') ? base : base + "/") + ".tmpXXXXXX";
    auto job = [&pattern]() -> std::string {
        if (!::mkdtemp(pattern.data()))
            throw Error("Could not create temp directory.: " +
                        common::process::os_error_text(errno));
        return pattern;
    };
    co_return co_await web::run_blocking(job);
}

// Arguments grow as "customize_setup.sh --tmp_dir <dir> [--logo_login <dir>/logo_login.png] ...
// --color <pattern>"; empty files add nothing, so those images stay as they are.
Task<void> run_setup_in(const std::string& dir, const CustomizeForm& form) {
    std::vector<std::string> args{"customize_setup.sh", "--tmp_dir", dir};
    for (const auto& f : kUploadFiles) {
        const std::string& data = form.*(f.data);
        if (data.empty()) continue;
        // The limit is checked per file before anything is written for it; an oversized later file
        // throws after earlier files are already in the directory, which the caller removes.
        if (data.size() > kUploadLimit)
            throw Error(std::string(f.refusal) + std::to_string(kUploadLimit) + " B.");
        std::string path = dir + "/" + f.file_name;
        try {
            co_await write_upload_file(path, data);
        } catch (const std::exception& e) {
            throw Error("Could not save file: " + single_line(e));
        }
        args.emplace_back(f.option);
        args.push_back(std::move(path));
    }
    args.emplace_back("--color");
    args.push_back(form.color_pattern);
    // The configuration is saved already: a script stopped half way, or one
    // whose files vanish under it, leaves the customisation half applied. So
    // once started it runs to its end, and only then are its files removed,
    // whether or not its client still waits.
    auto run = [](std::vector<std::string> args) -> Task<void> {
        co_await common::process::run_command(std::move(args));
    };
    co_await common::run_to_end(run(std::move(args)));
}

// "t<i>" or "d<i>": the index as an unsigned number, with the texts of the
// number reader.
std::size_t menu_index(std::string_view digits, const char* what) {
    // A FormFault from either the empty check, the number reader or the range check becomes one
    // vesk::Error prefixed with `what`, e.g. "t" gives "Bad text index.: cannot parse integer from
    // empty string".
    try {
        if (digits.empty()) throw rest::FormFault("cannot parse integer from empty string");
        auto n = rest::detail::form_u32(std::string(digits));
        // The bound is the default menu's length, since menu_from_form indexes a copy of that
        // menu.
        auto count = common::config::default_side_menu().size();
        if (*n >= count)
            throw rest::FormFault("no menu entry " + std::to_string(*n) + " (there are " +
                                  std::to_string(count) + ")");
        return *n;
    } catch (const rest::FormFault& e) {
        throw Error(std::string(what) + ": " + e.what());
    }
}

// Wraps already rendered content in the page frame; a frame rendering failure becomes a 500
// plain-text reply instead of an exception.
Response render_or_text(const std::string& title, const std::string& content) {
    try {
        return Response::html(page_frame::render_frame(page_frame::frame_texts(title), content));
    } catch (const std::exception& e) {
        return Response::text(status::internal_server_error,
                              "Failed to render template. Error: " + single_line(e));
    }
}

}  // namespace

// Examples: TMPDIR unset gives "/tmp"; "/var/t" is kept; "x" with current directory "/srv" gives
// "/srv/x"; when the current directory cannot be read the relative value is returned as it is.
std::string temp_base_dir() {
    const char* env = std::getenv("TMPDIR");
    if (!env) return "/tmp";
    std::string base = env;
    if (base.starts_with('/')) return base;
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return base;
    return base.empty() ? cwd.string() : (cwd / base).string();
}

// The configuration is saved before any file work, so a later failure leaves the new title and
// colour in place.
Task<void> customize_setup(CustomizeForm form, std::string base_dir) {
    auto customize = live().customize_clone();
    customize.header_title = form.header_title;
    customize.color = form.color_pattern;
    co_await live().save_customize(std::move(customize));

    std::string path = co_await make_temp_dir(base_dir);
    TempDir dir(std::move(path));
    // The exception is kept and rethrown after the directory removal because co_await may not
    // appear inside a catch handler.
    std::exception_ptr failure;
    try {
        // The directory path becomes a script argument; one that is not valid UTF-8 is refused,
        // quoted through a lossy conversion for the message.
        if (!common::is_valid_utf8(dir.path()))
            throw Error("Bad path " +
                        common::process::debug_string(common::utf8_lossy(dir.path())));
        co_await run_setup_in(dir.path(), form);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await dir.remove();
    if (failure) std::rethrow_exception(failure);
}

// Produces one row per default entry, in default order. A default whose href_path is missing from
// the current menu yields empty text and description with only default_text filled in.
std::vector<MenuEditorRow> menu_editor_rows(const std::vector<SideMenu>& current) {
    std::vector<MenuEditorRow> rows;
    for (auto& d : common::config::default_side_menu()) {
        MenuEditorRow row{"", d.text, ""};
        auto it = std::find_if(current.begin(), current.end(),
                               [&](const SideMenu& m) { return m.href_path == d.href_path; });
        if (it != current.end()) {
            row.text = it->text;
            row.description = it->description;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// Fields not sent keep the default's values. A "t2" sent empty removes entry 2, because every
// entry with empty text is erased at the end; any name starting with neither "t" nor "d" rejects
// the whole form.
std::vector<SideMenu> menu_from_form(const std::map<std::string, std::string>& form) {
    auto menu = common::config::default_side_menu();
    for (const auto& [name, value] : form) {
        if (name.starts_with('t')) {
            menu[menu_index(std::string_view(name).substr(1), "Bad text index.")].text = value;
        } else if (name.starts_with('d')) {
            menu[menu_index(std::string_view(name).substr(1), "Bad description index.")]
                .description = value;
        } else {
            throw Error("Bad prefix.");
        }
    }
    std::erase_if(menu, [](const SideMenu& m) { return m.text.empty(); });
    return menu;
}

std::string render_menu_editor(const std::vector<MenuEditorRow>& rows) {
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < rows.size(); ++i)
        items.push_back({{"i", i},
                         {"n", i + 1},
                         {"text", rows[i].text},
                         {"default_text", rows[i].default_text},
                         {"description", rows[i].description}});
    return templates::render("settings_customize_menu", {{"rows", std::move(items)}});
}

Task<Response> post_settings_customize_setup(Request& req) {
    namespace mp = web::multipart;
    // Each file is checked against its own limit after it has been read; the
    // route's body limit bounds the whole upload.
    static const std::vector<mp::PartRule> rules = {
        {"logo_login_image", mp::PartKind::File},    {"logo_header_image", mp::PartKind::File},
        {"favicon_zip", mp::PartKind::File},         {"color_pattern", mp::PartKind::Text},
        {"header_title", mp::PartKind::Text, false},
    };
    // The part reads below dereference the result of take_file and take_text directly; only
    // header_title falls back to an empty string when absent.
    auto parts = co_await mp::read_multipart_form(req, rules);
    CustomizeForm form;
    form.logo_login_image = std::move(parts.take_file("logo_login_image")->data);
    form.logo_header_image = std::move(parts.take_file("logo_header_image")->data);
    form.favicon_zip = std::move(parts.take_file("favicon_zip")->data);
    form.color_pattern = std::move(*parts.take_text("color_pattern"));
    form.header_title = parts.take_text("header_title").value_or("");
    // The disabled check comes after the body has been read, so a disabled feature still consumes
    // the upload before redirecting.
    if (co_await customize_disabled()) co_return Response::redirect(status::see_other, "/top");
    // Saved and handed to the script after "--color": a line break would
    // split both.
    common::script_args::require_text_argument("color_pattern", form.color_pattern);
    co_await customize_setup(std::move(form), temp_base_dir());
    // After a successful setup the client is sent to /logout; any failure propagates as an
    // exception instead.
    co_return Response::redirect(status::see_other, "/logout");
}

Task<Response> post_settings_customize_reset(Request&) {
    if (co_await customize_disabled()) co_return Response::redirect(status::see_other, "/top");
    std::vector<std::string> args{"customize_reset.sh"};
    // The live value is replaced only after the script has succeeded; a failing script leaves it
    // untouched.
    co_await common::process::run_command(std::move(args));
    // The script has put the default file in place; only the live value is ours.
    live().customize_set(common::config::customize_default());
    co_return Response::redirect(status::see_other, "/logout");
}

Task<Response> post_settings_customize_disable(Request&) {
    // No disabled check here, so the script runs whether or not the marker already exists.
    std::vector<std::string> args{"customize_disable.sh"};
    co_await common::process::run_command(std::move(args));
    co_return Response::redirect(status::see_other, "/logout");
}

Task<Response> get_settings_customize_menu(Request&) {
    if (co_await customize_disabled()) co_return Response::redirect(status::see_other, "/top");
    auto current = live().customize_get();
    std::string content;
    try {
        content = render_menu_editor(menu_editor_rows(current->side_menu));
    } catch (const std::exception& e) {
        co_return Response::text(status::internal_server_error,
                                 "Failed to render template. Error: " + single_line(e));
    }
    co_return render_or_text(kMenuEditorTitle, content);
}

Task<Response> post_settings_customize_menu_setup(Request& req) {
    std::string text = co_await rest::detail::page_form_text(req);
    std::map<std::string, std::string> form;
    // A key repeated in the body keeps its last value.
    for (auto& [k, v] : rest::parse_urlencoded(text)) form[k] = std::move(v);
    if (co_await customize_disabled()) co_return Response::redirect(status::see_other, "/top");
    auto customize = live().customize_clone();
    customize.side_menu = menu_from_form(form);
    co_await live().save_customize(std::move(customize));
    // The new menu replaces the configured one wholesale; an invalid field throws before anything
    // is saved.
    co_return Response::redirect(status::see_other, "/settings");
}

}  // namespace vesk::settings
