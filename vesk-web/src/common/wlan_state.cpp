/*
 * Gathers the wireless LAN state for display. get_ap_state lists NetworkManager connections and
 * shows every wireless profile concurrently through show_all. Each shown profile becomes a
 * WlanProfile, and an activated one also becomes the WlanActiveConnection. The hostapd
 * access-point settings are then read when their configuration file exists. The pure helpers map
 * the key=value properties nmcli prints into these structs, using "--" or an absent optional for
 * missing values; a failed show or show_dev run drops only its own values.
 */
#include "common/wlan_state.h"

#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>

#include "common/process.h"
#include "common/text.h"

namespace vesk::common::wlan_state {

namespace {

namespace asio = boost::asio;
namespace nm = networkmanager;
using Props = std::map<std::string, std::string>;

std::optional<std::string> prop(const Props& props, const std::string& key) {
    auto it = props.find(key);
    if (it == props.end()) return std::nullopt;
    return it->second;
}

// A connection without a property map reads as having every key missing.
std::optional<std::string> prop(const nm::NmConnection& c, const std::string& key) {
    if (!c.props) return std::nullopt;
    return prop(*c.props, key);
}

// stat follows symbolic links, so a link to a regular file also counts; a missing file or any stat
// error gives false.
bool is_regular_file(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// One show run per profile, all in flight together; a run that fails leaves
// its slot empty.
asio::awaitable<std::vector<std::optional<nm::NmConnection>>> show_all(
    const std::vector<std::string>& uuids) {
    std::vector<std::optional<nm::NmConnection>> out(uuids.size());
    // With no uuids the empty result is returned without spawning anything.
    if (uuids.empty()) co_return out;
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, nm::nmcli_show(std::string()), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(uuids.size());
    for (const auto& uuid : uuids)
        ops.push_back(asio::co_spawn(ex, nm::nmcli_show(uuid), asio::deferred));
    // wait_for_all lets every run finish even after one fails, so one broken profile does not
    // cancel the others.
    auto [order, errors, shown] =
        co_await asio::experimental::make_parallel_group(std::move(ops))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    // Errors and results are indexed like the operations, not by completion.
    for (std::size_t i = 0; i < out.size(); ++i)
        if (!errors[i]) out[i] = std::move(shown[i]);
    co_return out;
}

// Any std::exception from the device show becomes nullopt, so a missing device only leaves out the
// MAC or bridge address.
asio::awaitable<std::optional<nm::NmConnection>> try_show_dev(std::string device) {
    try {
        co_return co_await nm::nmcli_show_dev(std::move(device));
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

}  // namespace

std::string security_name(std::string key_mgmt) {
    if (key_mgmt == "sae") return "WPA3";
    if (key_mgmt == "wpa-psk") return "WPA2";
    return key_mgmt;
}

std::string band_name(std::string hw_mode) {
    if (hw_mode == "a") return "5GHz";
    if (hw_mode == "g") return "2.4GHz";
    return hw_mode;
}

std::optional<WlanProfile> profile_of(const nm::NmConnection& shown) {
    auto uuid = prop(shown, "connection.uuid");
    if (!uuid) return std::nullopt;
    return WlanProfile{std::move(*uuid), prop(shown, "802-11-wireless.ssid").value_or("--"),
                       prop(shown, "connection.autoconnect").value_or("--")};
}

// uuid falls back to an empty string, unlike ssid's "--"; security stays absent when there is no
// key-mgmt property.
WlanActiveConnection active_of(const nm::NmConnection& shown) {
    WlanActiveConnection a;
    a.uuid = prop(shown, "connection.uuid").value_or("");
    a.ssid = prop(shown, "802-11-wireless.ssid").value_or("--");
    if (auto km = prop(shown, "802-11-wireless-security.key-mgmt"))
        a.security = security_name(std::move(*km));
    a.ip_address = prop(shown, "IP4.ADDRESS[1]");
    a.gateway = prop(shown, "IP4.GATEWAY");
    a.interface = prop(shown, "GENERAL.IP-IFACE");
    return a;
}

// The output is trimmed once as a whole and then split at newlines. For "ssid=my net\nhw_mode=a",
// ssid is "my net" and band is "5GHz". Text after the first "=" is kept whole, so "wpa=a=b" maps
// wpa to "a=b", and a repeated key keeps its last value.
WlanApConfig parse_ap_config(std::string_view output) {
    Props values;
    for (std::string_view line : text::split(text::trim(output), '\n')) {
        // Only the very first byte marks a comment; lines are not trimmed.
        if (line.starts_with('#')) continue;
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        values[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    }
    WlanApConfig ap;
    ap.bridge = prop(values, "bridge");
    ap.channel = prop(values, "channel");
    if (auto mode = prop(values, "hw_mode")) ap.band = band_name(std::move(*mode));
    ap.interface = prop(values, "interface");
    ap.ssid = prop(values, "ssid");
    return ap;
}

void sort_profiles(std::vector<WlanProfile>& profiles) {
    // std::sort is not stable, so profiles with equal ssids, such as several "--", may come out in
    // any order.
    std::sort(profiles.begin(), profiles.end(),
              [](const WlanProfile& a, const WlanProfile& b) { return a.ssid < b.ssid; });
}

asio::awaitable<WlanState> get_ap_state() {
    WlanState state;
    std::vector<std::string> uuids;
    // Only connections of type 802-11-wireless go on to show_all.
    for (auto& c : co_await nm::nmcli_list())
        if (c.ctype == "802-11-wireless") uuids.push_back(std::move(c.uuid));
    for (auto& shown : co_await show_all(uuids)) {
        if (!shown) continue;
        auto profile = profile_of(*shown);
        if (!profile) continue;
        // Each activated profile's device show is awaited before the next profile is handled.
        if (shown->state == "activated") {
            auto active = active_of(*shown);
            if (active.interface)
                if (auto dev = co_await try_show_dev(*active.interface))
                    active.mac_address = prop(*dev, "GENERAL.HWADDR");
            // Several activated profiles: the last one listed wins.
            state.active = std::move(active);
        }
        // An activated profile also stays in the profile list.
        state.profiles.push_back(std::move(*profile));
    }
    sort_profiles(state.profiles);

    // Without a regular hostapd.conf, every field of state.ap stays absent and get_ap_config.sh is
    // not run.
    if (is_regular_file(kHostapdConf)) {
        std::vector<std::string> args{"get_ap_config.sh"};
        auto out = co_await process::run_command_shared(std::move(args));
        // The script's output passes through utf8_lossy first, so the parsed values are valid
        // UTF-8.
        state.ap = parse_ap_config(process::utf8_lossy(out.stdout_data));
        if (state.ap.bridge)
            if (auto dev = co_await try_show_dev(*state.ap.bridge))
                state.ap.bridge_address = prop(*dev, "IP4.ADDRESS[1]");
    }
    co_return state;
}

}  // namespace vesk::common::wlan_state
