/*
 * Serves the network status bar as an HTML fragment. get_nwstatbar gathers one entry per link
 * kind: cellular only when the configuration reports a modem, wireless only when a wlan interface
 * exists, and wired always. render_entries then turns the entries into escaped markup. Each entry
 * is a string map, and the cellular one also carries a signal level (0 to 3, or -1) that picks an
 * icon.
 */
#include "nwstatbar/mod.h"

#include <sys/stat.h>

#include "common/config/config.h"
#include "common/interfaces.h"
#include "common/logged_in.h"
#include "common/wwan_status.h"
#include "error/error.h"
#include "templates/templates.h"

namespace vesk::nwstatbar {

namespace {

bool exists(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0;
}

// A signed 8-bit decimal with an optional sign.
std::optional<int> parse_i8(std::string_view s) {
    // The digits build a magnitude that is cut off above 128 inside the loop, so long input cannot
    // overflow. 128 survives only when negated: "-128" gives -128, "128" fails the final check,
    // and "+" or "" give nullopt.
    bool negative = false;
    if (s.starts_with('+') || s.starts_with('-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
        if (v > 128) return std::nullopt;
    }
    if (negative) v = -v;
    if (v > 127) return std::nullopt;
    return v;
}

}  // namespace

StatusEntry& nwstatbar_add_entry(StatusEntries& entries, std::string name, std::string value) {
    entries.push_back({{"name", std::move(name)}, {"value", std::move(value)}});
    return entries.back();
}

web::Task<std::string> nwstatbar_lan_state(std::string interface) {
    auto address = co_await common::interfaces::get_address(interface, interface);
    // An interface whose current_ip_addr is "--" counts as down; any other value counts as up.
    co_return interface + (address["current_ip_addr"] == "--" ? " down" : " up");
}

int signal_level(std::string_view signalq) {
    auto v = parse_i8(signalq);
    // Text that cannot be parsed, or falls outside 0 to 100, gives -1, and render_entries shows no
    // icon for it. For example, "55" gives 1, "80" gives 3 and "-5" gives -1.
    if (!v || *v < 0 || *v > 100) return -1;
    if (*v < 40) return 0;
    if (*v < 60) return 1;
    if (*v < 80) return 2;
    return 3;
}

std::string wlan_value(const common::wlan_state::WlanState& state) {
    if (state.ap.ssid) return "APモード/" + state.ap.band.value_or("?");
    if (state.active) return "STAモード";
    return "接続なし";
}

std::string render_entries(const StatusEntries& entries) {
    std::string out;
    for (const auto& e : entries) {
        auto get = [&](const char* key) {
            auto it = e.find(key);
            return it == e.end() ? std::string() : it->second;
        };
        std::string name = get("name");
        std::string level = get("signal_quality");
        out += "\n<div><span>" + templates::html_escape(name) + "</span>" +
               templates::html_escape(get("value"));
        // Only the WWAN entry with a known level gets an image. Every other entry closes its div
        // without one.
        if (name == "WWAN" && !level.empty() && level != "-1")
            out += "\n<img src=\"static/nwstatbar/images/signalq_" + templates::html_escape(level) +
                   ".png\"/></div>\n";
        else
            out += "\n</div>\n";
        out += "\n";
    }
    return out;
}

web::Task<web::Response> get_nwstatbar(web::Request&) {
    StatusEntries entries;
    if (common::config::get().hardware.has_wwan) {
        auto wwan = co_await common::wwan_status::get_wwan_status();
        auto& entry = nwstatbar_add_entry(
            entries, "WWAN", wwan.address["current_ip_addr"] == "--" ? "接続なし" : "接続中");
        entry["signal_quality"] = std::to_string(signal_level(wwan.info["signalq"]));
    }
    if (common::interfaces::wlan_interface()) {
        auto state = co_await common::wlan_state::get_ap_state();
        nwstatbar_add_entry(entries, "WLAN", wlan_value(state));
    }
    std::string lan = co_await nwstatbar_lan_state("eth0");
    // eth1 is shown only when the kernel lists it under /sys/class/net, and its state is appended
    // to eth0's, e.g. "eth0 up / eth1 down".
    if (exists("/sys/class/net/eth1")) lan += " / " + co_await nwstatbar_lan_state("eth1");
    nwstatbar_add_entry(entries, "LAN", std::move(lan));
    co_return web::Response::html(render_entries(entries));
}

web::Router router() {
    web::Router r;
    r.route(web::http::verb::get, "/nwstatbar", api_handler(get_nwstatbar));
    r.layer(common::logged_in::logged_in_middleware);
    return r;
}

}  // namespace vesk::nwstatbar
