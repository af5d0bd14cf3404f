/*
 * Builds the DHCP page and runs its setup and delete forms. For each NetworkManager profile, in
 * list order, the page reads the full profile, keeps those with a manual IPv4 method on a device
 * not named podman, and asks for the DHCP server on that device: a found server becomes a row,
 * otherwise a profile with an address becomes a candidate for setting one up. Both lists are
 * sorted by interface before the "dhcp" template renders them. The setup and delete forms check
 * each value as a script argument, run dhcp_setup.sh or dhcp_delete.sh, and redirect back to
 * /dhcp.
 */
#include "dhcp/mod.h"

#include <algorithm>

#include "common/networkmanager.h"
#include "common/process.h"
#include "common/restapi/json.h"
#include "common/script_args.h"
#include "common/title.h"
#include "error/error.h"
#include "templates/page_frame.h"
#include "templates/templates.h"

namespace vesk::dhcp {

struct DhcpSetupForm {
    std::string interface;
    std::string start_addr;
    std::string end_addr;
    std::string lease_time;
};

struct DhcpDeleteForm {
    std::string interface;
};

}  // namespace vesk::dhcp

namespace vesk::common::restapi {

template <>
const Schema<vesk::dhcp::DhcpSetupForm>& record_schema<vesk::dhcp::DhcpSetupForm>() {
    using T = vesk::dhcp::DhcpSetupForm;
    // Extra posted fields are ignored rather than getting the form refused.
    static const Schema<T> s{
        "DhcpSetupForm",
        {text_field("interface", &T::interface), text_field("start_addr", &T::start_addr),
         text_field("end_addr", &T::end_addr), text_field("lease_time", &T::lease_time)},
        json_record::UnknownKeys::Ignore};
    return s;
}

template <>
const Schema<vesk::dhcp::DhcpDeleteForm>& record_schema<vesk::dhcp::DhcpDeleteForm>() {
    using T = vesk::dhcp::DhcpDeleteForm;
    static const Schema<T> s{"DhcpDeleteForm",
                             {text_field("interface", &T::interface)},
                             json_record::UnknownKeys::Ignore};
    return s;
}

}  // namespace vesk::common::restapi

namespace vesk::dhcp {

namespace {

using web::Request;
using web::Response;
using web::Task;
using web::http::status;
namespace nm = common::networkmanager;
namespace rest = common::restapi;

template <class T>
void sort_by_interface(std::vector<T>& v) {
    // A stable sort keeps profiles with the same interface in the order they were found.
    std::stable_sort(v.begin(), v.end(),
                     [](const T& a, const T& b) { return a.interface < b.interface; });
}

std::optional<std::string> prop(const nm::NmConnection& c, const std::string& key) {
    // Empty when the profile has no property map or lacks the key, which callers treat the same as
    // a property that is unset.
    if (!c.props) return std::nullopt;
    auto it = c.props->find(key);
    if (it == c.props->end()) return std::nullopt;
    return it->second;
}

// The connection's entry on the page, if it has one: its server, or an offer
// to set one up. A connection that cannot be read is left out.
Task<void> add_connection(const nm::NmConnection& listed, DhcpContent& content) {
    nm::NmConnection con;
    try {
        // Read again in full by UUID; a profile that fails to load is dropped from the page
        // instead of failing it.
        con = co_await nm::nmcli_show(listed.uuid);
    } catch (const std::exception&) {
        co_return;
    }
    // The container tool's own networks are not ours to serve.
    if (prop(con, "ipv4.method") != "manual" || !con.device || con.device->starts_with("podman"))
        co_return;
    std::optional<common::dhcp::DhcpInfo> server;
    // A failed query counts as no server, so the interface is offered as a candidate when it has
    // an address.
    try {
        server = co_await common::dhcp::get_interface_dhcp_info(*con.device);
    } catch (const std::exception&) {
    }
    if (server) {
        content.servers.push_back(std::move(*server));
    } else if (auto address = prop(con, "IP4.ADDRESS[1]")) {
        content.candidates.push_back({*con.device, *address});
    }
}

}  // namespace

std::string render_dhcp_content(const DhcpContent& content) {
    nlohmann::ordered_json servers = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < content.servers.size(); ++i) {
        const auto& s = content.servers[i];
        servers.push_back({{"first", i == 0},
                           {"interface", s.interface},
                           {"ip_addr", s.ip_addr.value_or("--")},
                           {"start_addr", s.start_addr},
                           {"end_addr", s.end_addr}});
    }
    nlohmann::ordered_json candidates = nlohmann::ordered_json::array();
    for (const auto& c : content.candidates)
        candidates.push_back({{"interface", c.interface}, {"address", c.address}});
    nlohmann::ordered_json data = {{"servers", servers},
                                   {"has_servers", !content.servers.empty()},
                                   {"candidates", candidates},
                                   {"has_candidates", !content.candidates.empty()}};
    return templates::render("dhcp", data);
}

Task<Response> get_dhcp(Request& req) {
    auto* title = req.ext.get<common::title::Title>();
    if (!title) throw Error("Missing request extension: Title");
    std::string page_title = title->text;
    auto list = co_await nm::nmcli_list();
    DhcpContent content;
    // One after another: each step runs a script.
    for (const auto& c : list) co_await add_connection(c, content);
    // Sorting comes after every profile is gathered, so page order follows interface names rather
    // than the profile list.
    sort_by_interface(content.candidates);
    sort_by_interface(content.servers);
    auto frame = page_frame::frame_texts(std::move(page_title));
    // A template failure becomes a 500 text reply with the error on one line instead of leaving
    // the handler.
    try {
        co_return Response::html(page_frame::render_frame(frame, render_dhcp_content(content)));
    } catch (const std::exception& e) {
        co_return Response::text(status::internal_server_error,
                                 "Failed to render template. Error: " + single_line(e));
    }
}

void check_dhcp_setup(std::string_view start_addr, std::string_view end_addr,
                      std::string_view lease_time) {
    common::script_args::require_positional_argument("start_addr", start_addr);
    common::script_args::require_positional_argument("end_addr", end_addr);
    common::script_args::require_positional_argument("lease_time", lease_time);
}

Task<Response> post_dhcp_setup(Request& req) {
    auto form = co_await rest::read_page_form<DhcpSetupForm>(req);
    common::script_args::require_name_argument("interface", form.interface);
    check_dhcp_setup(form.start_addr, form.end_addr, form.lease_time);
    // The script takes the range and lease time first and the interface last; the interface passes
    // the name check, the other three the positional-argument check.
    std::vector<std::string> args{"dhcp_setup.sh", std::move(form.start_addr),
                                  std::move(form.end_addr), std::move(form.lease_time),
                                  std::move(form.interface)};
    co_await common::process::run_command(std::move(args));
    // A 303 sends the browser back to the page with GET, so a reload does not repeat the setup.
    co_return Response::redirect(status::see_other, "/dhcp");
}

Task<Response> post_dhcp_delete(Request& req) {
    auto form = co_await rest::read_page_form<DhcpDeleteForm>(req);
    common::script_args::require_name_argument("interface", form.interface);
    std::vector<std::string> args{"dhcp_delete.sh", std::move(form.interface)};
    co_await common::process::run_command(std::move(args));
    co_return Response::redirect(status::see_other, "/dhcp");
}

}  // namespace vesk::dhcp
