/*
 * Serves the login pages, the registration of the device password and the REST route that sets it.
 * Each page handler finds its session through session_of, and notice flags (login_error,
 * confirm_error, length_error) are stored by a POST and taken once by the next GET, so each notice
 * shows a single time. A password hash of "!" stands for no password registered: the root then
 * redirects to /new_password, and registration opens without a login. Both registration paths pass
 * the password on standard input to register_password.sh; the REST route may pass a SHA-512-crypt
 * hash instead, marked with "-e".
 */
#include "login/router.h"

#include "common/logged_in.h"
#include "common/password.h"
#include "common/process.h"
#include "common/restapi/check.h"
#include "common/restapi/form_page.h"
#include "common/restapi/json.h"
#include "common/restapi/records.h"
#include "common/script_args.h"
#include "common/utf8.h"
#include "error/error.h"
#include "templates/templates.h"

namespace vesk::login {

using common::restapi::form_page_handler;

struct LoginParam {
    std::string password;
};

struct RegisterPasswordParam {
    std::string password;
    std::string password_confirm;
};

}  // namespace vesk::login

namespace vesk::common::restapi {

// Keys other than "password" are ignored rather than refused, so a page form with extra fields
// still reads.
template <>
const Schema<login::LoginParam>& record_schema<login::LoginParam>() {
    using T = login::LoginParam;
    static const Schema<T> s{
        "LoginParam", {text_field("password", &T::password)}, json_record::UnknownKeys::Ignore};
    return s;
}

template <>
const Schema<login::RegisterPasswordParam>& record_schema<login::RegisterPasswordParam>() {
    using T = login::RegisterPasswordParam;
    static const Schema<T> s{"RegisterPasswordParam",
                             {text_field("password", &T::password),
                              text_field("password_confirm", &T::password_confirm)},
                             json_record::UnknownKeys::Ignore};
    return s;
}

}  // namespace vesk::common::restapi

namespace vesk::login {

namespace {

using web::Request;
using web::Response;
using web::Task;
using web::http::status;
namespace restapi = common::restapi;
namespace password = common::password;

// Counted in code points, not bytes: "ääää" is 8 bytes but 4 code points, and is refused.
constexpr std::size_t kMinPasswordLength = 8;

// The session layer attaches a SessionHandle to the request; a missing extension or an empty
// handle throws, so no handler runs without a session.
web::Session& session_of(Request& req) {
    auto* s = req.ext.get<web::SessionHandle>();
    if (!s || !*s) throw Error("No session found for this request");
    return **s;
}

// Every template gets "version" added to its data; a rendering failure becomes a 500 plain-text
// response, its message kept on one line, instead of an exception.
Response render(std::string_view name, nlohmann::ordered_json data) {
    data["version"] = VESK_VERSION;
    try {
        return Response::html(templates::render(name, data));
    } catch (const std::exception& e) {
        return Response::text(status::internal_server_error,
                              "Failed to render template. Error: " + single_line(e));
    }
}

// Taken value of a one-time notice flag; an absent key is false.
Task<bool> take_flag(web::Session& session, const std::string& key) {
    // remove reads and deletes in one step, which is what makes a notice show only once; a stored
    // value that is not a boolean throws.
    auto value = co_await session.remove(key);
    if (!value) co_return false;
    if (!value->is_boolean()) throw Error("Session value " + key + " is not a boolean");
    co_return value->get<bool>();
}

// Allowed is a logged-in session, FirstLogin is anyone while no password is registered, and
// Refused is everyone else.
enum class Access { Allowed, FirstLogin, Refused };

// GET /new_password and POST /register_password serve a logged-in session, or
// anybody while no password is registered.
Task<Access> registration_access(web::Session& session) {
    bool logged_in = co_await common::logged_in::is_logged_in(session);
    if (logged_in) co_return Access::Allowed;
    std::string hash = co_await password::get_password_hash();
    co_return hash == "!" ? Access::FirstLogin : Access::Refused;
}

// The order matters: a logged-in session goes to /top before the hash is read, and the "!" hash
// sends a visitor to registration before any login notice is taken; a malformed login_error flag
// throws from here.
Task<Response> get_root(Request& req) {
    auto& session = session_of(req);
    bool logged_in = co_await common::logged_in::is_logged_in(session);
    if (logged_in) co_return Response::redirect(status::see_other, "/top");
    std::string hash = co_await password::get_password_hash();
    if (hash == "!") co_return Response::redirect(status::see_other, "/new_password");
    bool notice = co_await take_flag(session, "login_error");
    co_return render("login_login", {{"login_error", notice}});
}

Task<Response> post_login(Request& req) {
    auto form = co_await restapi::read_page_form<LoginParam>(req);
    auto& session = session_of(req);
    bool ok = true;
    try {
        // No login while no password is registered: that state only opens the
        // registration of the first password.
        co_await password::verify_password(std::move(form.password), password::WhenUnset::Refuse);
    } catch (const std::exception&) {
        ok = false;
    }
    // The flag is stored on a best-effort basis: if storing it fails, the visitor is still sent
    // back to "/", only without the notice.
    if (!ok) {
        try {
            co_await session.insert("login_error", true);
        } catch (const std::exception&) {
        }
        co_return Response::redirect(status::see_other, "/");
    }
    try {
        // A fresh session id on login: an id planted before cannot ride along.
        co_await session.flush();
        co_await session.insert("login", true);
    } catch (const std::exception&) {
        // If the session cannot be renewed or marked, the visitor goes back to "/" without being
        // logged in.
        co_return Response::redirect(status::see_other, "/");
    }
    co_return Response::redirect(status::see_other, "/top");
}

// flush drops the session's contents, so the next request to "/" finds no login.
Task<Response> get_logout(Request& req) {
    co_await session_of(req).flush();
    co_return Response::redirect(status::see_other, "/");
}

Task<Response> get_new_password(Request& req) {
    auto& session = session_of(req);
    // Both flags are read on a best-effort basis: a flag that cannot be taken shows as false
    // instead of failing the page.
    auto access = co_await registration_access(session);
    if (access == Access::Refused) co_return Response::redirect(status::see_other, "/");
    bool confirm_error = false, length_error = false;
    try {
        confirm_error = co_await take_flag(session, "confirm_error");
    } catch (const std::exception&) {
    }
    try {
        length_error = co_await take_flag(session, "length_error");
    } catch (const std::exception&) {
    }
    co_return render("login_new_password", {{"first_login", access == Access::FirstLogin},
                                            {"confirm_error", confirm_error},
                                            {"length_error", length_error}});
}

Task<Response> post_register_password(Request& req) {
    auto form = co_await restapi::read_page_form<RegisterPasswordParam>(req);
    auto& session = session_of(req);
    Access access = co_await registration_access(session);
    if (access == Access::Refused) co_return Response::redirect(status::see_other, "/");
    // The cross-origin check runs only for a logged-in session; in the FirstLogin state the
    // request goes on without it.
    if (access == Access::Allowed && common::logged_in::foreign_action(req))
        co_return Response::text(status::forbidden, std::string(common::logged_in::kForeignOrigin));
    // A 7-code-point password sets length_error and returns to the form before the confirmation is
    // compared.
    if (common::count_code_points(form.password) < kMinPasswordLength) {
        co_await session.insert("length_error", true);
        co_return Response::redirect(status::see_other, "/new_password");
    }
    // On a mismatch the form is shown again with the notice; if the notice cannot be stored, the
    // visitor goes to "/" instead.
    if (form.password != form.password_confirm) {
        try {
            co_await session.insert("confirm_error", true);
        } catch (const std::exception&) {
            co_return Response::redirect(status::see_other, "/");
        }
        co_return Response::redirect(status::see_other, "/new_password");
    }
    // The script reads the password as its input: a line feed or another
    // control character could smuggle in more than a password.
    if (common::script_args::has_control_character(form.password))
        co_return Response::redirect(status::see_other, "/");
    // This runs before the script starts, so anything it throws ends the request before a password
    // is registered.
    password::require_verifiable(form.password);
    bool ok = true;
    try {
        std::vector<std::string> args{std::string("register_password.sh")};
        // A failing script sends the visitor to "/" instead of "/success".
        co_await common::process::run_command_with_stdin(std::move(args), std::move(form.password));
    } catch (const std::exception&) {
        ok = false;
    }
    co_return Response::redirect(status::see_other, ok ? "/success" : "/");
}

Task<Response> get_success(Request& req) {
    // The session is flushed, as on logout, so after a registration the next visit starts without
    // a login.
    co_await session_of(req).flush();
    co_return render("login_success", nlohmann::ordered_json::object());
}

// Needs an Admin token and reads JSON or a form. hashed defaults to true: {"password":"$6$…"} must
// be a SHA-512-crypt string and is passed with "-e", while {"password":"pw","hashed":false} is
// checked as plain text and passed without it.
Task<Response> post_api_password(Request& req) {
    co_await restapi::check_rest_auth(req, restapi::TokenPermission::Admin);
    auto param = co_await restapi::JsonOrForm<restapi::RestPasswordParam>::read(req);
    if (param.password.empty()) throw Error("Password must not be empty");
    if (common::script_args::has_control_character(param.password))
        throw Error("Password must not contain control characters");
    bool hashed = param.hashed.value_or(true);
    if (hashed && !password::is_sha512_crypt(param.password))
        throw Error("Password hash must be a SHA-512-crypt string");
    if (!hashed) password::require_verifiable(param.password);
    std::vector<std::string> args{std::string("register_password.sh")};
    if (hashed) args.emplace_back("-e");
    co_await common::process::run_command_with_stdin(std::move(args), std::move(param.password));
    co_return Response::empty(status::ok);
}

}  // namespace

// Page routes are wrapped by form_page_handler and the REST route by api_handler.
web::Router router() {
    using web::http::verb;
    web::Router r;
    r.route(verb::get, "/", form_page_handler(get_root));
    r.route(verb::post, "/login", form_page_handler(post_login));
    r.route(verb::get, "/logout", form_page_handler(get_logout));
    r.route(verb::get, "/new_password", form_page_handler(get_new_password));
    r.route(verb::post, "/register_password", form_page_handler(post_register_password));
    r.route(verb::get, "/success", form_page_handler(get_success));
    r.route(verb::post, "/api/password", api_handler(post_api_password));
    return r;
}

}  // namespace vesk::login
