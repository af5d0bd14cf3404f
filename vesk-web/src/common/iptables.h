// NAT and port-forwarding rules that the system itself created (tagged
// "--comment vesk-web"), read through iptables_info.sh.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace vesk::common::iptables {

struct PortForwardingInfo {
    std::string interface;
    std::string protocol;
    std::string dport;
    std::string destination;
    std::string destination_port;

    bool operator==(const PortForwardingInfo&) const = default;
};

nlohmann::ordered_json to_json(const PortForwardingInfo& p);
std::string default_port_forwarding_protocol();

struct IptablesInfo {
    std::vector<std::string> nat_interfaces;
    std::vector<PortForwardingInfo> port_forwarding;
};

// Unreadable tagged lines are logged at WARN and skipped.
IptablesInfo parse_iptables_info(std::string_view output);
boost::asio::awaitable<IptablesInfo> get_iptables_info();

}  // namespace vesk::common::iptables
