// The network status bar: a small HTML fragment with one line per link kind
// (cellular, wireless LAN, wired LAN) that main.js puts into every page header.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/wlan_state.h"
#include "web/http.h"
#include "web/router.h"

namespace vesk::nwstatbar {

// "name", "value" and, for the cellular entry, "signal_quality".
using StatusEntry = std::map<std::string, std::string>;
using StatusEntries = std::vector<StatusEntry>;

StatusEntry& nwstatbar_add_entry(StatusEntries& entries, std::string name, std::string value);
// "eth0 up" or "eth0 down", by whether the interface has an address.
web::Task<std::string> nwstatbar_lan_state(std::string interface);

// Signal level -1 (unknown) to 3 of the modem's "signalq" text.
int signal_level(std::string_view signalq);
// "APモード/<band>", "STAモード" or "接続なし".
std::string wlan_value(const common::wlan_state::WlanState& state);
// The fragment, byte for byte.
std::string render_entries(const StatusEntries& entries);

web::Task<web::Response> get_nwstatbar(web::Request& req);

web::Router router();

}  // namespace vesk::nwstatbar
