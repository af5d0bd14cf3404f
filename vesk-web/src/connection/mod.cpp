/*
 * Serves the connection pages: a list of NetworkManager profiles, a setup form for one profile,
 * and POST handlers that save, bring up, bring down or delete a profile and then redirect with
 * 303. The setup page reads a profile with nmcli_show and unescapes its values. It renders the
 * known properties through property_table and render_form_field in table order, then appends the
 * remaining lower-case settings as hidden detail fields. Saving sends the posted properties to
 * nmcli_modify without uuid, return_url and masked secrets, and redirects only to a local path
 * chosen by local_return_url.
 */
#include "connection/mod.h"

#include <algorithm>

#include "common/networkmanager.h"
#include "common/process.h"
#include "common/restapi/json.h"
#include "common/restapi/records.h"
#include "common/script_args.h"
#include "common/title.h"
#include "error/error.h"
#include "templates/page_frame.h"
#include "templates/templates.h"

namespace vesk::connection {

// Form of the setup page and of the up, down and delete actions: the profile's uuid and an
// optional page to return to.
struct ConnectionForm {
    std::string con_uuid;
    std::optional<std::string> return_url;
};

}  // namespace vesk::connection

namespace vesk::common::restapi {

// The schema ignores unknown keys, so other fields posted alongside these do not fail the read.
template <>
const Schema<connection::ConnectionForm>& record_schema<connection::ConnectionForm>() {
    using T = connection::ConnectionForm;
    static const Schema<T> s{
        "ConnectionForm",
        {text_field("con_uuid", &T::con_uuid), optional_text_field("return_url", &T::return_url)},
        json_record::UnknownKeys::Ignore};
    return s;
}

}  // namespace vesk::common::restapi

namespace vesk::connection {

namespace {

using web::Request;
using web::Response;
using web::Task;
using web::http::status;
namespace nm = common::networkmanager;
namespace rest = common::restapi;
using templates::html_escape;

constexpr const char* kDefaultReturn = "/connection";

// Patterns of the address inputs.
const std::string A4 = R"(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})";
const std::string A6 = "[0-9a-fA-F:]*";
const std::string N4 = A4 + R"(/\d{1,2})";
const std::string N6 = A6 + R"(/\d{1,3})";
const std::string R4 = A4 + R"((/\d{1,2})?( )" + A4 + R"()?( \d+)?( [^ =]*=[^ =]*)?)";
const std::string R6 = A6 + R"((/\d{1,3})?( )" + A6 + R"()?( \d+)?( [^ =]*=[^ =]*)?)";
const std::string kRoutesTooltip =
    "static routes: ip[/prefix] [next-hop] [metric] [attribute=val]...[,ip[/prefix]...]";

}  // namespace

// The order of the returned fields is the order of the form. Manual-address fields of a family
// carry "hiddenfield" unless that family's method is "manual", and the two method selects carry
// the toggle classes. A property missing from the profile is skipped by the caller.
std::vector<PropertyField> property_table(const std::optional<std::string>& ipv4_method,
                                          const std::optional<std::string>& ipv6_method) {
    // Comparing an empty optional with a string gives false, so a profile without ipv4.method
    // starts with its manual fields hidden.
    std::string m4 = ipv4_method == "manual" ? "ipv4_manual" : "hiddenfield ipv4_manual";
    std::string m6 = ipv6_method == "manual" ? "ipv6_manual" : "hiddenfield ipv6_manual";
    auto plain = [](std::string property, std::string label) {
        // Plain fields have no options, class, pattern or tooltip, so they render as bare text
        // inputs.
        return PropertyField{{}, std::move(property), std::move(label), {}, {}, {}};
    };
    auto manual = [](std::string property, std::string label, const std::string& cls,
                     std::string pattern, std::string tooltip) {
        return PropertyField{{},  std::move(property), std::move(label),
                             cls, std::move(pattern),  std::move(tooltip)};
    };
    return {
        plain("connection.id", "接続名"),
        plain("connection.interface-name", "インターフェース"),
        plain("802-11-wireless.ssid", "接続先のネットワーク名"),
        plain("802-11-wireless-security.psk", "WiFi パスワード"),
        plain("gsm.apn", "APN"),
        plain("gsm.username", "GSM ユーザー名"),
        plain("gsm.password", "GSM パスワード"),
        {{"auto", "manual", "disabled", "link-local"},
         "ipv4.method",
         "IPv4 取得モード",
         "toggle_ipv4_manual",
         {},
         {}},
        manual("ipv4.addresses", "IPv4 アドレス", m4, N4 + "([ ,]" + N4 + ")*",
               "ip address with netmask e.g. 192.168.1.2/24"),
        manual("ipv4.gateway", "IPv4 ゲートウェイ", m4, A4, "ip address e.g. 192.168.1.1"),
        manual("ipv4.dns", "IPv4 DNS", m4, A4 + "([ ,]" + A4 + ")*",
               "ip addresses, e.g. 8.8.8.8,1.1.1.1"),
        manual("ipv4.routes", "IPv4 スタティックルート", m4, R4 + "(," + R4 + ")*", kRoutesTooltip),
        plain("ipv4.route-metric", "IPv4 ルーティングメトリック"),
        {{"auto", "manual", "disabled", "ignore", "link-local", "dhcp"},
         "ipv6.method",
         "IPv6 取得モード",
         "toggle_ipv6_manual",
         {},
         {}},
        manual("ipv6.addresses", "IPv6 アドレス", m6, N6 + "([ ,]" + N6 + ")*",
               "ip address with netmask e.g. fdd4:8638:ad20::1/48"),
        manual("ipv6.gateway", "IPv6 ゲートウェイ", m6, A6, "ip address e.g. fe80::1"),
        manual("ipv6.dns", "IPv6 DNS", m6, A6 + "([ ,]" + A6 + ")*",
               "ip addresses e.g. 2001:4860:4860::8888,2606:4700:4700::1111"),
        manual("ipv6.routes", "IPv6 スタティックルート", m6, R6 + "(," + R6 + ")*", kRoutesTooltip),
        plain("ipv6.route-metric", "IPv6 ルーティングメトリック"),
        {{"yes", "no"}, "connection.autoconnect", "自動コネクト", {}, {}, {}},
    };
}

// Builds one label and then a select when the field has options, otherwise a text input, with
// every value passed through html_escape. With a tooltip, the input and a "?" span are wrapped in
// a flex div, which sits inside a div of the field's class when it has one, so that class covers
// the pair.
std::string render_form_field(PropertyField field, const std::string& value) {
    const std::string property = html_escape(field.property);
    const std::string cls = field.class_ ? html_escape(*field.class_) : std::string();
    const std::string extra = field.class_ ? " " + cls : std::string();
    std::string out = "\n    <label";
    if (field.class_) out += " class=\"" + cls + "\"";
    out += " for=\"" + property + "\">";
    // Example: label "APN" with property "gsm.apn" gives "APN (gsm.apn)"; an empty label shows the
    // property alone.
    out += field.label.empty() ? property : html_escape(field.label) + " (" + property + ")";
    out += "</label>";
    if (field.tooltip) {
        if (field.class_) out += "<div class=\"" + cls + "\">";
        out += "<div class=\"flex\">";
    }
    if (!field.options.empty()) {
        out += "<select id=\"" + property + "\" name=\"" + property + "\" class=\"optional_input" +
               extra + "\">";
        // The current value is shown as a selected, disabled and hidden option with an empty
        // value; a disabled selected option is not submitted, so an unchanged select posts nothing
        // for its name.
        out += "<option value=\"\" selected disabled hidden>" + html_escape(value) + "</option>";
        for (const auto& option : field.options) {
            auto o = html_escape(option);
            out += "<option value=\"" + o + "\">" + o + "</option>";
        }
        out += "</select>";
    } else {
        out += "<input type=\"text\" id=\"" + property + "\" name=\"" + property + "\" value=\"" +
               html_escape(value) + "\" class=\"optional_input" + extra + "\"";
        if (field.pattern) out += " pattern=\"" + html_escape(*field.pattern) + "\"";
        out += " />";
    }
    if (field.tooltip) {
        out += "<span class=\"tooltip" + extra + "\" data-tooltip=\"" +
               html_escape(*field.tooltip) + "\">?</span></div>";
        if (field.class_) out += "</div>";
    }
    return out;
}

std::string local_return_url(const std::string& url) {
    // Only a path on this server: "//host" and "/\host" name another host to a
    // browser, and a scheme or a control character has no place here.
    bool control = std::any_of(url.begin(), url.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7f;
    });
    if (control || !url.starts_with('/') || url.starts_with("//") || url.starts_with("/\\"))
        return kDefaultReturn;
    return url;
}

namespace {

std::string short_type(const std::string& ctype) {
    if (ctype == "802-11-wireless") return "wireless";
    if (ctype == "802-3-ethernet") return "ethernet";
    return ctype;
}

// Title is set by the title layer; a route without that layer gets this Error instead of a page.
const common::title::Title& title_of(Request& req) {
    auto* t = req.ext.get<common::title::Title>();
    if (!t) throw Error("Missing request extension: Title");
    return *t;
}

std::optional<std::string> prop(const std::map<std::string, std::string>& props,
                                const std::string& key) {
    auto it = props.find(key);
    if (it == props.end()) return std::nullopt;
    return it->second;
}

Task<Response> run_action(Request& req, const char* action) {
    auto form = co_await rest::read_page_form<ConnectionForm>(req);
    common::script_args::require_positional_argument("connection name", form.con_uuid);
    std::vector<std::string> args{"nmcli.sh", action, std::move(form.con_uuid)};
    co_await common::process::run_command(std::move(args));
    co_return Response::redirect(status::see_other, kDefaultReturn);
}

}  // namespace

Task<Response> get_connection(Request& req) {
    std::string title = title_of(req).text;
    // Types are shortened before sorting, and stable_sort by name keeps nmcli's order among equal
    // names.
    auto list = co_await nm::nmcli_list();
    for (auto& c : list) c.ctype = short_type(c.ctype);
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.name < b.name; });
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& c = list[i];
        // index is sent as a string and first marks row 0 for the template.
        rows.push_back({{"index", std::to_string(i)},
                        {"first", i == 0},
                        {"uuid", c.uuid},
                        {"name", c.name},
                        {"state", c.state},
                        {"ctype", c.ctype},
                        {"device", c.device.value_or("--")}});
    }
    // The last argument is a size estimate that grows by 600 per row, for example 4096 + 1800 for
    // three connections.
    co_return page_frame::render_page(std::move(title), "connection", {{"connections", rows}},
                                      4096 + 600 * list.size());
}

// GCC 12 pairs the coroutine frame's delete with the allocation Asio's
// frame operator new inlines to, and calls them mismatched (GCC bug 109224).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<Response> get_connection_setup(Request& req) {
    auto form = co_await rest::read_page_form<ConnectionForm>(req);
    auto con = co_await nm::nmcli_show(form.con_uuid);
    // Without a property map the form cannot be filled, so the request fails with Error.
    if (!con.props) throw Error("con did not have props");
    auto props = std::move(*con.props);
    // Values as users read and write them; a save hands them to nmcli as they
    // come back.
    for (auto& [name, value] : props) value = nm::unescape_value(value);
    // The methods are read before the hidden keys are dropped, and they decide whether the manual
    // fields start hidden.
    auto table = property_table(prop(props, "ipv4.method"), prop(props, "ipv6.method"));
    // These four keys are never rendered as inputs, neither in the table nor among the details.
    for (const char* hidden :
         {"connection.uuid", "connection.type", "connection.timestamp", "connection.read-only"})
        props.erase(hidden);
    std::string rows;
    for (auto& field : table) {
        auto it = props.find(field.property);
        if (it == props.end()) continue;
        std::string value = std::move(it->second);
        // Erasing the matched entry leaves only properties outside the table for the details loop,
        // so none is rendered twice.
        props.erase(it);
        rows += render_form_field(std::move(field), value);
    }
    rows += R"(<button type="button" class="submit toggle_details">詳細を表示</button>)";
    for (const auto& [name, value] : props) {
        // Upper-case sections (GENERAL., IP4., ...) are run-time state, not settings.
        if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') continue;
        // Detail fields have no label, options, pattern or tooltip, and start hidden by their
        // class.
        rows += render_form_field({{}, name, "", "prop_details hiddenfield", {}, {}}, value);
    }
    nlohmann::ordered_json data = {{"uuid", con.uuid},
                                   {"rows", rows},
                                   {"return_url", form.return_url.value_or(kDefaultReturn)}};
    co_return page_frame::render_page("接続設定", "connection_setup", data, 4096 + rows.size());
}
#pragma GCC diagnostic pop

Task<Response> post_connection_save(Request& req) {
    auto form = co_await rest::read_page_form<rest::PropertyMap>(req);
    auto& entries = form.entries;
    auto uuid = entries.find("uuid");
    // The profile's uuid comes from the form itself; without it nothing is changed.
    if (uuid == entries.end()) throw Error("parameters had no uuid");
    std::string con = std::move(uuid->second);
    entries.erase(uuid);
    std::string return_url = kDefaultReturn;
    if (auto it = entries.find("return_url"); it != entries.end()) {
        return_url = local_return_url(it->second);
        entries.erase(it);
    }
    // A form sent back as shown holds the masks of the secrets: left out, the
    // profile keeps its secrets.
    std::erase_if(entries, [](const auto& e) { return nm::is_masked_secret(e.first, e.second); });
    // When nothing is left to change, nmcli is not run, and the save still redirects.
    if (!entries.empty()) co_await nm::nmcli_modify(std::move(con), std::move(entries));
    co_return Response::redirect(status::see_other, return_url);
}

// The three actions differ only in the nmcli.sh verb passed to run_action.
Task<Response> post_connection_up(Request& req) { return run_action(req, "up"); }
Task<Response> post_connection_down(Request& req) { return run_action(req, "down"); }
Task<Response> post_connection_delete(Request& req) { return run_action(req, "delete"); }

}  // namespace vesk::connection
