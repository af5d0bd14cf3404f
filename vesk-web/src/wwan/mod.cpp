/*
 * Serves the cellular modem page and its four form posts. get_wwan collects the interface address,
 * the connection's modem info and the profiles listed by get_saved_wwan.sh into a WwanContent.
 * wwan_model flattens that into the JSON model for the "wwan" template, and render_wwan_content
 * renders the same model without the page frame. Each post handler builds an argument vector for a
 * helper script and passes it to run_and_return, which runs the script and sends the browser back
 * to /wwan with 303. Setup values pass the script_args checks before any script runs, and the
 * password's argument index is handed to run_command as a secret.
 */
#include "wwan/mod.h"

#include "common/config/config.h"
#include "common/interfaces.h"
#include "common/process.h"
#include "common/restapi/json.h"
#include "common/script_args.h"
#include "common/text.h"
#include "common/title.h"
#include "error/error.h"
#include "templates/page_frame.h"
#include "templates/templates.h"

namespace vesk::wwan {

// The page's setup form as read by read_page_form. Only password may be absent, and
// post_wwan_setup passes --password only when it is present.
struct WwanSetupForm {
    std::string apn;
    std::string username;
    std::optional<std::string> password;
    std::string auth_type;
    std::string device;
    std::string mccmnc;
    std::string ipv6;
};

}  // namespace vesk::wwan

namespace vesk::common::restapi {

// Registers the form's field layout with the restapi record reader. Unknown keys are ignored, so
// extra form fields are not refused. The schema is a function-local static built on first use.
template <>
const Schema<wwan::WwanSetupForm>& record_schema<wwan::WwanSetupForm>() {
    using T = wwan::WwanSetupForm;
    static const Schema<T> s{
        "WwanSetupForm",
        {text_field("apn", &T::apn), text_field("username", &T::username),
         optional_text_field("password", &T::password), text_field("auth_type", &T::auth_type),
         text_field("device", &T::device), text_field("mccmnc", &T::mccmnc),
         text_field("ipv6", &T::ipv6)},
        json_record::UnknownKeys::Ignore};
    return s;
}

}  // namespace vesk::common::restapi

namespace vesk::wwan {

namespace {

using web::Request;
using web::Response;
using web::Task;
using web::http::status;
namespace rest = common::restapi;
namespace text = common::text;
namespace script_args = common::script_args;

// Returns a reference to the mapped value, or to one shared static "--" when the key is absent, so
// callers can compare against "--" directly.
const std::string& value_of(const std::map<std::string, std::string>& m, const char* key) {
    static const std::string none = "--";
    auto it = m.find(key);
    return it == m.end() ? none : it->second;
}

// Runs the script with the listed argument indices marked secret, then answers 303 See Other to
// /wwan. An exception from run_command propagates instead of the redirect.
Task<Response> run_and_return(std::vector<std::string> args, std::set<std::size_t> secrets = {}) {
    co_await common::process::run_command(std::move(args), std::move(secrets));
    co_return Response::redirect(status::see_other, "/wwan");
}

}  // namespace

// Splits the trimmed line on ';' into uuid, apn and user, and fields past the end become "--". For
// example, "u1;internet" gives {"u1", "internet", "--"}, and any fields after the third are
// ignored.
SavedWwanProfile parse_saved_wwan_line(std::string_view line) {
    auto fields = text::split(text::trim(line), ';');
    auto field = [&](std::size_t i) {
        return i < fields.size() ? std::string(fields[i]) : std::string("--");
    };
    return {field(0), field(1), field(2)};
}

std::vector<SavedWwanProfile> parse_saved_wwan(std::string_view output) {
    std::vector<SavedWwanProfile> out;
    if (output.empty()) return out;
    auto lines = text::split(output, '\n');
    // Drops the empty piece after a trailing newline, so "a\nb\n" yields two profiles, not three.
    if (lines.back().empty()) lines.pop_back();
    for (auto line : lines) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(parse_saved_wwan_line(line));
    }
    return out;
}

namespace {

// Treats the link as connected only when the address map holds current_ip_addr, and only then
// shows the interface name. Any key missing from either map shows as "--". Saved profiles carry a
// "first" flag set on index 0 alone, and an empty user displays as "--".
nlohmann::ordered_json wwan_model(const WwanContent& content) {
    const auto& info = content.wwan_info;
    const auto& address = content.address;
    bool connected = value_of(address, "current_ip_addr") != "--";
    nlohmann::ordered_json saved = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < content.saved.size(); ++i) {
        const auto& p = content.saved[i];
        saved.push_back({{"first", i == 0},
                         {"uuid", p.uuid},
                         {"apn", p.apn},
                         {"user", p.user.empty() ? std::string("--") : p.user}});
    }
    nlohmann::ordered_json data = {
        {"has_wwan", content.has_wwan},
        {"connected", connected},
        {"apn", value_of(info, "apn")},
        {"user_name", value_of(info, "user_name")},
        {"auth", value_of(info, "auth")},
        {"mccmnc", value_of(info, "mccmnc")},
        {"imsi", value_of(info, "imsi")},
        {"current_ip_addr", value_of(address, "current_ip_addr")},
        {"current_netmask", value_of(address, "current_netmask")},
        {"current_gw_addr", value_of(address, "current_gw_addr")},
        {"interface", connected ? value_of(address, "interface") : std::string("--")},
        {"saved", saved},
        {"has_saved", !content.saved.empty()}};
    return data;
}

// Sets the render buffer hint to 6144 bytes plus 300 per saved profile, so three profiles give
// 7044.
std::size_t wwan_size_hint(const WwanContent& content) { return 6144 + 300 * content.saved.size(); }

}  // namespace

std::string render_wwan_content(const WwanContent& content) {
    return templates::render("wwan", wwan_model(content), wwan_size_hint(content));
}

// Needs the Title extension put on the request by the router's title layer and throws Error
// without it. The three lookups run one after another. The script's stdout is decoded with
// utf8_lossy, so invalid bytes do not stop the page.
Task<Response> get_wwan(Request& req) {
    auto* title = req.ext.get<common::title::Title>();
    if (!title) throw Error("Missing request extension: Title");
    std::string page_title = title->text;
    namespace ifs = common::interfaces;
    WwanContent content;
    // When no WWAN interface is known, "--" is passed as the interface name.
    content.address = co_await ifs::get_address(kDevice, ifs::wwan_interface().value_or("--"));
    content.wwan_info = co_await ifs::get_wwan_info(kConnectionName);
    std::vector<std::string> list_args{"get_saved_wwan.sh"};
    auto saved = co_await common::process::run_command(std::move(list_args));
    content.saved = parse_saved_wwan(common::process::utf8_lossy(saved.stdout_data));
    content.has_wwan = common::config::get().hardware.has_wwan;
    co_return page_frame::render_page(std::move(page_title), "wwan", wwan_model(content),
                                      wwan_size_hint(content));
}

// Checks apn and auth_type under the positional-argument rule and the other three under the text
// rule. Callers pass "" for values that were not given.
void check_wwan_setup(std::string_view apn, std::string_view auth_type, std::string_view user,
                      std::string_view password, std::string_view mccmnc) {
    script_args::require_positional_argument("apn", apn);
    script_args::require_positional_argument("auth_type", auth_type);
    script_args::require_text_argument("user", user);
    script_args::require_text_argument("password", password);
    script_args::require_text_argument("mccmnc", mccmnc);
}

// Checks every field before the argument vector is built: device as a name, the rest through
// check_wwan_setup, and ipv6 as a positional argument. The positional order wwan_setup.sh receives
// is connection, device, apn, auth_type, ipv6, followed by optional flags.
Task<Response> post_wwan_setup(Request& req) {
    auto form = co_await rest::read_page_form<WwanSetupForm>(req);
    script_args::require_name_argument("device", form.device);
    check_wwan_setup(form.apn, form.auth_type, form.username, form.password.value_or(""),
                     form.mccmnc);
    script_args::require_positional_argument("ipv6", form.ipv6);
    std::vector<std::string> args{"wwan_setup.sh",           kConnectionName,
                                  std::move(form.device),    std::move(form.apn),
                                  std::move(form.auth_type), std::move(form.ipv6)};
    std::set<std::size_t> secrets;
    // Treats an empty username as not given, whereas a present but empty password is still passed.
    if (!form.username.empty()) {
        args.push_back("--user");
        args.push_back(std::move(form.username));
    }
    if (form.password) {
        args.push_back("--password");
        // Uses args.size() before the push, which is the index the password will occupy. Without a
        // user, the 6 initial entries plus "--password" make 7, so args[7] is marked secret.
        secrets.insert(args.size());
        args.push_back(std::move(*form.password));
    }
    if (!form.mccmnc.empty()) {
        args.push_back("--mccmnc");
        args.push_back(std::move(form.mccmnc));
    }
    co_return co_await run_and_return(std::move(args), std::move(secrets));
}

// Like the connect and disconnect posts below, takes no form input, runs one script against
// kConnectionName and redirects.
Task<Response> post_wwan_delete(Request&) {
    return run_and_return({"wwan_delete.sh", kConnectionName});
}

Task<Response> post_wwan_connect(Request&) {
    return run_and_return({"nmcli.sh", "up", kConnectionName});
}

Task<Response> post_wwan_disconnect(Request&) {
    return run_and_return({"nmcli.sh", "down", kConnectionName});
}

}  // namespace vesk::wwan
