// The status page: the state of every network and system function on one
// read-only page.
#pragma once

#include <string>
#include <vector>

#include "common/container.h"
#include "common/dhcp.h"
#include "common/interfaces.h"
#include "common/iptables.h"
#include "common/wlan_state.h"
#include "common/wwan_status.h"
#include "web/http.h"

namespace vesk::status {

struct StatusData {
    common::wwan_status::WwanStatus wwan;
    common::wlan_state::WlanState wlan;
    std::vector<common::interfaces::TextMap> lan;
    std::vector<common::dhcp::DhcpInfo> dhcp;
    common::iptables::IptablesInfo iptables;
    std::vector<common::container::ContainerInfo> containers;
    std::string vpn_name;
    common::interfaces::TextMap vpn_address;
};

// The page's content block; throws vesk::Error when rendering fails.
std::string render_status_content(const StatusData& data);

web::Task<web::Response> get_status(web::Request& req);

}  // namespace vesk::status
