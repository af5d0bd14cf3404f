/*
 * Serves the WLAN page and its form posts. get_wlan joins a scan with the access-point and
 * connection state and renders the "wlan" page. get_wlan_scan gives a fresh scan as JSON, but only
 * to a logged-in session. The post handlers read their form through a record_schema, check the
 * fields, build an argument vector for a script (wlan_setup.sh, nmcli.sh, ap_setup.sh or
 * ap_delete.sh), run it with common::process::run_command and answer with a 303 redirect to /wlan.
 * Helpers parse nmcli output lines into scan entries and turn dotted-quad text into an address
 * with a prefix length.
 */
#include "wlan/mod.h"

#include <set>

#include "common/interfaces.h"
#include "common/logged_in.h"
#include "common/networkmanager.h"
#include "common/process.h"
#include "common/restapi/json.h"
#include "common/script_args.h"
#include "common/text.h"
#include "common/title.h"
#include "common/wlan_state.h"
#include "error/error.h"
#include "templates/page_frame.h"

namespace vesk::wlan {

// Filled from the access-point form by the schema below; every field is text, and the address and
// netmask are joined into CIDR form before use.
struct ApSetupForm {
    std::string bridge_addr;
    std::string netmask;
    std::string hw_mode;
    std::string channel;
    std::string ssid;
    std::string wpa_passphrase;
};

struct WlanConnectionForm {
    // Passed as the last argument to nmcli.sh, after the action.
    std::string con_uuid;
};

// Has no fields; the delete post still reads its form through this schema.
struct ApDeleteForm {};

}  // namespace vesk::wlan

namespace vesk::common::restapi {

// Maps form keys onto the setup fields. Ignore lets keys outside the list through without failing
// the form, and a function-local static builds the schema once.
template <>
const Schema<wlan::WlanSetupForm>& record_schema<wlan::WlanSetupForm>() {
    using T = wlan::WlanSetupForm;
    static const Schema<T> s{
        "WlanSetupForm",
        {text_field("essid", &T::essid), text_field("password", &T::password),
         text_field("security", &T::security), text_field("method", &T::method),
         text_field("ip_addr", &T::ip_addr), text_field("netmask", &T::netmask),
         text_field("gateway_addr", &T::gateway_addr), text_field("p_dns_addr", &T::p_dns_addr),
         text_field("s_dns_addr", &T::s_dns_addr)},
        json_record::UnknownKeys::Ignore};
    return s;
}

template <>
const Schema<wlan::ApSetupForm>& record_schema<wlan::ApSetupForm>() {
    using T = wlan::ApSetupForm;
    static const Schema<T> s{
        "ApSetupForm",
        {text_field("bridge_addr", &T::bridge_addr), text_field("netmask", &T::netmask),
         text_field("hw_mode", &T::hw_mode), text_field("channel", &T::channel),
         text_field("ssid", &T::ssid), text_field("wpa_passphrase", &T::wpa_passphrase)},
        json_record::UnknownKeys::Ignore};
    return s;
}

template <>
const Schema<wlan::WlanConnectionForm>& record_schema<wlan::WlanConnectionForm>() {
    using T = wlan::WlanConnectionForm;
    static const Schema<T> s{"WlanConnectionForm",
                             {text_field("con_uuid", &T::con_uuid)},
                             json_record::UnknownKeys::Ignore};
    return s;
}

template <>
const Schema<wlan::ApDeleteForm>& record_schema<wlan::ApDeleteForm>() {
    // An empty field list: every key of the form is ignored.
    static const Schema<wlan::ApDeleteForm> s{"ApDeleteForm", {}, json_record::UnknownKeys::Ignore};
    return s;
}

}  // namespace vesk::common::restapi

namespace vesk::wlan {

namespace {

using web::Request;
using web::Response;
using web::Task;
using web::http::status;
namespace rest = common::restapi;
namespace ws = common::wlan_state;

// An unsigned 8-bit decimal: digits with an optional leading "+".
std::optional<std::uint8_t> parse_u8(std::string_view s) {
    // Only one leading "+" is dropped; leading zeros are accepted here, so "+007" gives 7.
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so a long string of digits fails before v can overflow: "256"
        // fails at its third digit.
        if (v > 255) return std::nullopt;
    }
    return static_cast<std::uint8_t>(v);
}

// A dotted-quad IPv4 address: four decimal octets, no leading zeros.
std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
    auto parts = common::text::split(s, '.');
    if (parts.size() != 4) return std::nullopt;
    std::uint32_t out = 0;
    for (auto p : parts) {
        // With at most three digits, v stays below 1000 until the range check at 870.
        if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return std::nullopt;
        unsigned v = 0;
        for (char c : p) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<unsigned>(c - '0');
        }
        if (v > 255) return std::nullopt;
        out = out << 8 | v;
    }
    return out;
}

std::string dotted(std::uint32_t a) {
    return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
}

std::uint32_t parse_or_throw(const std::string& text, const std::string& context) {
    auto v = parse_ipv4(text);
    if (!v) {
        try {
            // Thrown and caught at once so that rethrow_with_context runs inside a handler, with
            // this error current, and adds the context followed by the text.
            throw Error("invalid IPv4 address syntax");
        } catch (...) {
            rethrow_with_context(context + text);
        }
    }
    return *v;
}

std::string interface_or_throw(std::optional<std::string> iface) {
    if (!iface) throw Error("Could not find wlan network interface.");
    return std::move(*iface);
}

// 303, so the browser follows the form post with a GET of the page.
Task<Response> redirect_wlan() { co_return Response::redirect(status::see_other, "/wlan"); }

Task<Response> run_connection_action(Request& req, const char* action) {
    auto form = co_await rest::read_page_form<WlanConnectionForm>(req);
    // Checked before anything runs; the script gets "nmcli.sh", the action and the connection, in
    // that order.
    common::script_args::require_positional_argument("connection name", form.con_uuid);
    std::vector<std::string> args{"nmcli.sh", action, std::move(form.con_uuid)};
    co_await common::process::run_command(std::move(args));
    co_return co_await redirect_wlan();
}

// GCC 12 pairs the coroutine frame's delete with the allocation Asio's
// frame operator new inlines to, and calls them mismatched (GCC bug 109224).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<Response> run_wlan_setup(Request& req, bool connect) {
    auto form = co_await rest::read_page_form<WlanSetupForm>(req);
    std::vector<std::string> args{"wlan_setup.sh"};
    build_wlan_setup_args(args, std::move(form));
    // Appended after every other argument, after the manual-address options too.
    if (connect) args.push_back("--connect");
    // Index 3 counts from the script name: wlan_setup.sh, the SSID, the security and the password.
    std::set<std::size_t> secret{3};  // the password
    co_await common::process::run_command(std::move(args), std::move(secret));
    co_return co_await redirect_wlan();
}
#pragma GCC diagnostic pop

// Every missing optional state value shows as "--" on the page.
std::string or_dash(const std::optional<std::string>& v) { return v.value_or("--"); }

}  // namespace

// Splits on '\n' and drops one trailing '\r'. A final newline adds no empty last line, but empty
// lines in between are kept. The views point into output, which must outlive them.
std::vector<std::string_view> output_lines(std::string_view output) {
    std::vector<std::string_view> out;
    while (!output.empty()) {
        auto nl = output.find('\n');
        std::string_view line = output.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        output.remove_prefix(nl + 1);
    }
    return out;
}

std::optional<WlanScanStrength> parse_ssid_strength(std::string_view line) {
    auto f = common::networkmanager::split_nmcli_fields(line);
    // Only the first two fields are used; any more are ignored.
    if (f.size() < 2) return std::nullopt;
    auto signal = parse_u8(f[1]);
    if (!signal || *signal > 100) return std::nullopt;
    std::uint8_t s = *signal;
    // Buckets a 0–100 signal into five steps: 5 gives 0, 30 gives 1, 42 gives 2, 79 gives 3 and 80
    // gives 4.
    std::uint8_t strength = s <= 5 ? 0 : s <= 30 ? 1 : s <= 55 ? 2 : s <= 79 ? 3 : 4;
    return WlanScanStrength{std::move(f[0]), strength};
}

std::optional<WlanScanItem> parse_ssid_list_entry(std::string_view line) {
    auto f = common::networkmanager::split_nmcli_fields(line);
    // Fields 1 and 3 must be numbers from 0 to 255; a line failing either is dropped.
    if (f.size() < 6) return std::nullopt;
    auto signal = parse_u8(f[1]);
    auto chan = parse_u8(f[3]);
    if (!signal || !chan) return std::nullopt;
    return WlanScanItem{std::move(f[0]), *signal,         std::move(f[2]),
                        *chan,           std::move(f[4]), std::move(f[5])};
}

Task<std::vector<WlanScanStrength>> get_ssid_list(bool rescan) {
    std::vector<std::string> args{"get_ssid_list.sh"};
    // The page load reuses the last scan; only get_wlan_scan asks for a new one.
    if (!rescan) args.push_back("--no-rescan");
    auto out = co_await common::process::run_command(std::move(args));
    std::string text = common::process::utf8_lossy(out.stdout_data);
    std::vector<WlanScanStrength> list;
    // Lines that do not parse are skipped without notice.
    for (auto line : output_lines(text))
        if (auto item = parse_ssid_strength(line)) list.push_back(std::move(*item));
    co_return list;
}

std::string address_with_prefix(const std::string& addr, const std::string& netmask) {
    // An empty netmask means a single host, so the result ends in /32.
    std::string mask_text = netmask.empty() ? "255.255.255.255" : netmask;
    std::uint32_t a = parse_or_throw(addr, "Could not parse addr: ");
    std::uint32_t m = parse_or_throw(mask_text, "Could not parse network: ");
    unsigned prefix = 0;
    while (prefix < 32 && (m & (0x80000000u >> prefix))) ++prefix;
    std::uint32_t contiguous = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    if (m != contiguous) {
        try {
            throw Error("invalid prefix");
        } catch (...) {
            rethrow_with_context("Could not define network with " + dotted(a) + " / " + dotted(m));
        }
    }
    return dotted(a) + "/" + std::to_string(prefix);
}

void check_ap_setup(std::string_view bridge_addr, std::string_view hw_mode,
                    std::string_view channel, std::string_view ssid, std::string_view passphrase) {
    // The bridge address comes from address_with_prefix, so it is already in CIDR form here.
    common::script_args::require_positional_argument("bridge_addr", bridge_addr);
    // The rest are the user's as typed, a leading "-" too: hostapd knows more
    // modes than the page offers, and a passphrase or SSID may begin so.
    common::script_args::require_text_argument("hw_mode", hw_mode);
    common::script_args::require_text_argument("channel", channel);
    common::script_args::require_text_argument("SSID", ssid);
    common::script_args::require_text_argument("passphrase", passphrase);
}

void build_wlan_setup_args(std::vector<std::string>& args, WlanSetupForm form) {
    // The SSID goes on as typed, a leading "-" too ("--Guest--"), as the
    // password does: the script reads both by their positions, never as options.
    common::script_args::require_text_argument("SSID", form.essid);
    // Security and method are the checks that may not look like options; the SSID and password
    // may.
    common::script_args::require_positional_argument("security", form.security);
    common::script_args::require_text_argument("password", form.password);
    common::script_args::require_positional_argument("method", form.method);
    // Every check and the interface lookup come before the first push_back, so up to here a throw
    // leaves args as they came in.
    std::string iface = interface_or_throw(common::interfaces::wlan_interface());
    args.push_back(std::move(form.essid));
    args.push_back(std::move(form.security));
    args.push_back(std::move(form.password));
    args.push_back(std::move(iface));
    // Copied, not moved, because 1011 still compares it.
    args.push_back(form.method);
    // Only "manual" adds the address, gateway and DNS options; any other method ends the arguments
    // with the method.
    if (form.method != "manual") return;
    std::string address = address_with_prefix(form.ip_addr, form.netmask);
    args.push_back("-a");
    args.push_back(std::move(address));
    // Gateway and DNS follow their options and go on as the user typed them.
    if (!form.gateway_addr.empty()) {
        common::script_args::require_text_argument("gateway_addr", form.gateway_addr);
        args.push_back("-g");
        args.push_back(std::move(form.gateway_addr));
    }
    if (!form.p_dns_addr.empty()) {
        common::script_args::require_text_argument("p_dns_addr", form.p_dns_addr);
        common::script_args::require_text_argument("s_dns_addr", form.s_dns_addr);
        args.push_back("-d");
        args.push_back(form.s_dns_addr.empty() ? std::move(form.p_dns_addr)
                                               : form.p_dns_addr + "," + form.s_dns_addr);
    }
}

// GCC 12 pairs the coroutine frame's delete with the allocation Asio's
// frame operator new inlines to, and calls them mismatched (GCC bug 109224).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<Response> get_wlan(Request& req) {
    auto* title = req.ext.get<common::title::Title>();
    // The page needs the Title extension from the request.
    if (!title) throw Error("Missing request extension: Title");
    std::string page_title = title->text;
    // Shown as the device when no connection is active or the active one names no interface.
    std::string iface = common::interfaces::wlan_interface().value_or("--");

    auto scan = co_await get_ssid_list(false);
    nlohmann::ordered_json networks = nlohmann::ordered_json::array();
    std::set<std::string> seen;
    // Keeps the first entry of each id in scan order; strength goes on as a string here, unlike in
    // get_wlan_scan.
    for (auto& n : scan)
        if (seen.insert(n.id).second)
            networks.push_back({{"id", n.id}, {"strength", std::to_string(n.strength)}});

    auto state = co_await ws::get_ap_state();
    const auto& ap = state.ap;
    nlohmann::ordered_json profiles = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < state.profiles.size(); ++i) {
        const auto& p = state.profiles[i];
        // "first" marks only the profile at index 0.
        profiles.push_back({{"first", i == 0},
                            {"uuid", p.uuid},
                            {"ssid", p.ssid},
                            {"autoconnect", p.autoconnect}});
    }
    const auto& active = state.active;
    nlohmann::ordered_json data = {
        {"ap_mode", ap.bridge.has_value()},
        {"sta_mode", active.has_value()},
        {"connected", active && active->ip_address},
        {"active_ssid", active ? active->ssid : "--"},
        {"active_security", active ? or_dash(active->security) : "--"},
        {"active_address", active ? or_dash(active->ip_address) : "--"},
        {"active_gateway", active ? or_dash(active->gateway) : "--"},
        {"active_device", active && active->interface ? *active->interface : iface},
        {"active_uuid", active ? active->uuid : "--"},
        {"profiles", profiles},
        {"has_profiles", !state.profiles.empty()},
        {"networks", networks},
        {"ap_ssid", or_dash(ap.ssid)},
        {"ap_band", or_dash(ap.band)},
        {"ap_channel", or_dash(ap.channel)},
        {"ap_bridge_address", or_dash(ap.bridge_address)},
        {"ap_interface", or_dash(ap.interface)},
    };
    // The last argument is 12288 plus 300 for each network and profile shown: 5 networks and 2
    // profiles give 14388.
    co_return page_frame::render_page(std::move(page_title), "wlan", data,
                                      12288 + 300 * (networks.size() + profiles.size()));
}
#pragma GCC diagnostic pop

Task<Response> get_wlan_scan(Request& req) {
    auto* session = req.ext.get<web::SessionHandle>();
    // A missing handle, a null handle and a session that is not logged in all get 403.
    if (!session || !*session || !co_await common::logged_in::is_logged_in(**session))
        co_return Response::text(status::forbidden, "Not logged in");
    std::vector<WlanScanStrength> list;
    try {
        list = co_await get_ssid_list(true);
    } catch (const std::exception& e) {
        // Exceptions from the scan pass through error_from_display before they propagate.
        throw error_from_display(e);
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (auto& n : list) out.push_back({{"id", std::move(n.id)}, {"strength", n.strength}});
    std::string body;
    try {
        // The replace handler substitutes invalid UTF-8 in SSIDs instead of throwing; here
        // strength is an integer.
        body = out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const std::exception&) {
        throw ApiError("Could not format json.");
    }
    co_return Response::text(status::ok, std::move(body), "application/json");
}

// Setup connects after saving the profile; save only adds the profile, without "--connect".
Task<Response> post_wlan_setup(Request& req) { return run_wlan_setup(req, true); }
Task<Response> post_wlan_save(Request& req) { return run_wlan_setup(req, false); }
Task<Response> post_wlan_connect(Request& req) { return run_connection_action(req, "up"); }
Task<Response> post_wlan_disconnect(Request& req) { return run_connection_action(req, "down"); }
Task<Response> post_wlan_delete(Request& req) { return run_connection_action(req, "delete"); }

// GCC 12 pairs the coroutine frame's delete with the allocation Asio's
// frame operator new inlines to, and calls them mismatched (GCC bug 109224).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<Response> post_ap_setup(Request& req) {
    auto form = co_await rest::read_page_form<ApSetupForm>(req);
    // The netmask is folded into the bridge address before the checks, so a bad address or mask
    // fails before any script runs.
    std::string bridge_addr = address_with_prefix(form.bridge_addr, form.netmask);
    check_ap_setup(bridge_addr, form.hw_mode, form.channel, form.ssid, form.wpa_passphrase);
    std::string iface = interface_or_throw(common::interfaces::ap_interface());
    std::vector<std::string> args{"ap_setup.sh",
                                  kBridge,
                                  std::move(bridge_addr),
                                  std::move(form.hw_mode),
                                  std::move(form.channel),
                                  std::move(form.ssid),
                                  std::move(form.wpa_passphrase),
                                  std::move(iface)};
    // Index 6 counts from the script name: ap_setup.sh, kBridge, the bridge address, hw_mode,
    // channel, SSID and the passphrase.
    std::set<std::size_t> secret{6};  // the passphrase
    co_await common::process::run_command(std::move(args), std::move(secret));
    co_return co_await redirect_wlan();
}
#pragma GCC diagnostic pop

Task<Response> post_ap_delete(Request& req) {
    // The form holds nothing to use; it is still read before the script runs.
    co_await rest::read_page_form<ApDeleteForm>(req);
    std::string iface = interface_or_throw(common::interfaces::ap_interface());
    std::vector<std::string> args{"ap_delete.sh", kBridge, std::move(iface)};
    co_await common::process::run_command(std::move(args));
    co_return co_await redirect_wlan();
}

}  // namespace vesk::wlan
