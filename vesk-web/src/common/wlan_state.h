// What the pages show of the wireless LAN: the saved client profiles, the one
// that is connected, and the access point hostapd is configured for. Read by
// the WLAN page, the status page and the network status bar.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/networkmanager.h"

namespace vesk::common::wlan_state {

struct WlanProfile {
    std::string uuid;
    std::string ssid;         // "--" when the profile has none
    std::string autoconnect;  // as NetworkManager prints it; "--" when missing

    bool operator==(const WlanProfile&) const = default;
};

struct WlanActiveConnection {
    std::string uuid;
    std::string ssid;
    std::optional<std::string> security;    // "WPA3", "WPA2" or the key-management value
    std::optional<std::string> ip_address;  // address/prefix as NetworkManager prints it
    std::optional<std::string> gateway;
    std::optional<std::string> interface;
    std::optional<std::string> mac_address;

    bool operator==(const WlanActiveConnection&) const = default;
};

struct WlanApConfig {
    std::optional<std::string> bridge;
    std::optional<std::string> channel;
    std::optional<std::string> band;  // "5GHz", "2.4GHz" or hw_mode as configured
    std::optional<std::string> interface;
    std::optional<std::string> ssid;
    std::optional<std::string> bridge_address;

    bool operator==(const WlanApConfig&) const = default;
};

struct WlanState {
    std::vector<WlanProfile> profiles;  // sorted by ssid (bytes)
    std::optional<WlanActiveConnection> active;
    WlanApConfig ap;  // every field absent when hostapd is not configured
};

inline constexpr const char* kHostapdConf = "/etc/hostapd/hostapd.conf";

// Pure steps, fed what the scripts printed.
// "sae" -> "WPA3", "wpa-psk" -> "WPA2", anything else unchanged.
std::string security_name(std::string key_mgmt);
// "a" -> "5GHz", "g" -> "2.4GHz", anything else unchanged.
std::string band_name(std::string hw_mode);
// The profile entry of a shown connection; nullopt without "connection.uuid".
std::optional<WlanProfile> profile_of(const networkmanager::NmConnection& shown);
// The active entry of a shown connection, all but mac_address.
WlanActiveConnection active_of(const networkmanager::NmConnection& shown);
// key=value lines of get_ap_config.sh, all but bridge_address.
WlanApConfig parse_ap_config(std::string_view output);
void sort_profiles(std::vector<WlanProfile>& profiles);

// Runs nmcli.sh list, one nmcli.sh show per wireless profile (concurrently),
// show_dev for each activated one, and get_ap_config.sh plus show_dev of the
// bridge when hostapd.conf is a regular file. Throws the error of the list
// run or of get_ap_config.sh; the other failures only leave values out.
boost::asio::awaitable<WlanState> get_ap_state();

}  // namespace vesk::common::wlan_state
