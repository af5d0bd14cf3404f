// The WLAN page: client profiles and access point, the network chooser's
// scan, and the forms that set them up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/http.h"

namespace vesk::wlan {

inline constexpr const char* kBridge = "vesk_web_br_ap";

// One visible network with a signal grade 0 to 4.
struct WlanScanStrength {
    std::string id;
    std::uint8_t strength = 0;

    bool operator==(const WlanScanStrength&) const = default;
};

// One visible network as the REST scan lists it.
struct WlanScanItem {
    std::string id;
    std::uint8_t signal = 0;
    std::string bssid;
    std::uint8_t chan = 0;
    std::string rate;
    std::string security;

    bool operator==(const WlanScanItem&) const = default;
};

struct WlanSetupForm {
    std::string essid;
    std::string password;
    std::string security;
    std::string method;
    std::string ip_addr;
    std::string netmask;
    std::string gateway_addr;
    std::string p_dns_addr;
    std::string s_dns_addr;
};

// Lines of get_ssid_list.sh; nullopt for a line that does not qualify.
std::optional<WlanScanStrength> parse_ssid_strength(std::string_view line);
std::optional<WlanScanItem> parse_ssid_list_entry(std::string_view line);
// The script's output split into lines ("\r\n" or "\n").
std::vector<std::string_view> output_lines(std::string_view output);

// get_ssid_list.sh, with "--no-rescan" unless `rescan`.
web::Task<std::vector<WlanScanStrength>> get_ssid_list(bool rescan);

// "a.b.c.d/len" of a dotted address and mask ("" reads as 255.255.255.255).
// Throws vesk::Error "Could not parse addr: ", "Could not parse network: "
// or "Could not define network with ", each with the parser's cause.
std::string address_with_prefix(const std::string& addr, const std::string& netmask);

// Refuses access-point values ap_setup.sh must not see (vesk::Error).
void check_ap_setup(std::string_view bridge_addr, std::string_view hw_mode,
                    std::string_view channel, std::string_view ssid, std::string_view passphrase);

// Appends wlan_setup.sh's arguments for `form` to `args`; throws vesk::Error
// for a value the script must not see.
void build_wlan_setup_args(std::vector<std::string>& args, WlanSetupForm form);

web::Task<web::Response> get_wlan(web::Request& req);
web::Task<web::Response> get_wlan_scan(web::Request& req);
web::Task<web::Response> post_wlan_setup(web::Request& req);
web::Task<web::Response> post_wlan_save(web::Request& req);
web::Task<web::Response> post_wlan_connect(web::Request& req);
web::Task<web::Response> post_wlan_disconnect(web::Request& req);
web::Task<web::Response> post_wlan_delete(web::Request& req);
web::Task<web::Response> post_ap_setup(web::Request& req);
web::Task<web::Response> post_ap_delete(web::Request& req);

}  // namespace vesk::wlan
