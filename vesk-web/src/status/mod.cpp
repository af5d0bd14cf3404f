/*
 * Gathers the state of the mobile connection, wireless client and access point, wired LAN, DHCP,
 * NAT and port forwarding, containers and VPN into a StatusData. It then reshapes that data into
 * JSON for the "status" template inside the page frame. get_status fills each field in turn with
 * co_await, and render_status_content only converts, with "--" standing for any unknown value.
 */
#include "status/mod.h"

#include <sys/stat.h>

#include "common/networkmanager.h"
#include "common/process.h"
#include "common/text.h"
#include "common/title.h"
#include "error/error.h"
#include "templates/page_frame.h"
#include "templates/templates.h"

namespace vesk::status {

namespace {

using Json = nlohmann::ordered_json;
namespace interfaces = common::interfaces;
namespace nm = common::networkmanager;

// "--" is the placeholder the page shows, and has_address treats it as meaning no address.
std::string or_dashes(const std::optional<std::string>& v) { return v.value_or("--"); }

// Copies each pair as a string member, in the map's iteration order, since ordered_json keeps
// insertion order.
Json map_json(const interfaces::TextMap& m) {
    Json out = Json::object();
    for (const auto& [k, v] : m) out[k] = v;
    return out;
}

// True only when current_ip_addr is present and not "--", so both a missing key and the
// placeholder count as disconnected.
bool has_address(const interfaces::TextMap& m) {
    auto it = m.find("current_ip_addr");
    return it != m.end() && it->second != "--";
}

// Any stat failure, such as a missing path, gives false, the same as a path that is not a
// directory.
bool is_directory(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// With no active connection all six fields are "--". The MAC address goes through
// nm::unescape_value, like the LAN one.
Json wlan_json(const common::wlan_state::WlanState& s) {
    const auto& a = s.active;
    Json active = {
        {"ssid", a ? a->ssid : std::string("--")},
        {"security", a ? or_dashes(a->security) : "--"},
        {"interface", a ? or_dashes(a->interface) : "--"},
        {"ip_address", a ? or_dashes(a->ip_address) : "--"},
        {"gateway", a ? or_dashes(a->gateway) : "--"},
        {"mac_address", a ? nm::unescape_value(or_dashes(a->mac_address)) : "--"},
    };
    return active;
}

// Every access-point field is optional, and each absent one becomes "--".
Json ap_json(const common::wlan_state::WlanApConfig& ap) {
    return {{"ssid", or_dashes(ap.ssid)},
            {"band", or_dashes(ap.band)},
            {"channel", or_dashes(ap.channel)},
            {"bridge_address", or_dashes(ap.bridge_address)},
            {"interface", or_dashes(ap.interface)}};
}

// Joins with single spaces, e.g. {"a","-b","c"} gives "a -b c". An empty vector gives "".
std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

}  // namespace

// Each LAN map is copied as is, and then only its mac_addr member is replaced by the unescaped
// value. The VPN is shown only when its name is non-empty, and it counts as connected by the same
// address test as the mobile link. 8192 is handed to templates::render as given.
std::string render_status_content(const StatusData& d) {
    Json lan = Json::array();
    for (const auto& m : d.lan) {
        lan.push_back(map_json(m));
        // A helper script may hand it on in nmcli's terse form, as nmcli gives it.
        if (auto it = m.find("mac_addr"); it != m.end())
            lan.back()["mac_addr"] = nm::unescape_value(it->second);
    }
    Json dhcp = Json::array();
    for (const auto& s : d.dhcp)
        dhcp.push_back({{"ip_addr", or_dashes(s.ip_addr)},
                        {"start_addr", s.start_addr},
                        {"end_addr", s.end_addr},
                        {"lease_time", s.lease_time},
                        {"interface", s.interface}});
    Json nat = Json::array();
    for (const auto& n : d.iptables.nat_interfaces) nat.push_back(n);
    Json forwarding = Json::array();
    for (const auto& p : d.iptables.port_forwarding)
        forwarding.push_back(common::iptables::to_json(p));
    Json containers = Json::array();
    for (const auto& c : d.containers)
        containers.push_back({{"name", c.name},
                              {"image", c.image},
                              {"command", joined(c.command)},
                              {"state", c.state}});
    // Counts as connected only with an active connection that has an IP address.
    bool wlan_connected = d.wlan.active && d.wlan.active->ip_address.has_value();
    Json data = {{"wwan_connected", has_address(d.wwan.address)},
                 {"wwan", map_json(d.wwan.info)},
                 {"wwan_address", map_json(d.wwan.address)},
                 {"wlan_connected", wlan_connected},
                 {"wlan", wlan_json(d.wlan)},
                 {"ap", ap_json(d.wlan.ap)},
                 {"lan", std::move(lan)},
                 {"dhcp", std::move(dhcp)},
                 {"nat", std::move(nat)},
                 {"port_forwarding", std::move(forwarding)},
                 {"has_vpn_name", !d.vpn_name.empty()},
                 {"vpn_name", d.vpn_name},
                 {"vpn_connected", has_address(d.vpn_address)},
                 {"vpn_address", map_json(d.vpn_address)},
                 {"containers", std::move(containers)}};
    return templates::render("status", data, 8192);
}

// Every step must succeed: a failure shows the error page, never half a page.
web::Task<web::Response> get_status(web::Request& req) {
    // The title is put on the request by the title layer of the status router, so without that
    // layer the page fails here.
    auto* title = req.ext.get<common::title::Title>();
    if (!title) throw Error("Missing request extension: Title");
    std::string page_title = title->text;
    StatusData d;
    d.wwan = co_await common::wwan_status::get_wwan_status();
    d.wlan = co_await common::wlan_state::get_ap_state();
    // eth0 is always queried, while eth1 is queried only when the kernel lists it under
    // /sys/class/net.
    d.lan.push_back(co_await interfaces::get_address("eth0", "eth0"));
    if (is_directory("/sys/class/net/eth1"))
        d.lan.push_back(co_await interfaces::get_address("eth1", "eth1"));
    d.dhcp = co_await common::dhcp::get_dhcp_info();
    d.iptables = co_await common::iptables::get_iptables_info();
    d.containers = co_await common::container::get_containers();
    // The VPN name is the trimmed standard output of vpn_info.sh, with invalid UTF-8 replaced.
    // Empty output means no VPN.
    std::vector<std::string> vpn_args{"vpn_info.sh"};
    auto vpn = co_await common::process::run_command(std::move(vpn_args));
    std::string vpn_text = common::utf8_lossy(vpn.stdout_data);
    d.vpn_name = std::string(common::text::trim(vpn_text));
    d.vpn_address = co_await interfaces::get_address("tun0", "tun0");
    auto frame = page_frame::frame_texts(std::move(page_title));
    // Only rendering failures are turned into a plain-text 500 here. Errors from the steps above
    // propagate.
    try {
        co_return web::Response::html(page_frame::render_frame(frame, render_status_content(d)));
    } catch (const std::exception& e) {
        co_return web::Response::text(web::http::status::internal_server_error,
                                      "Failed to render template. Error: " + single_line(e));
    }
}

}  // namespace vesk::status
