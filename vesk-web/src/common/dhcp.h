// DHCP servers configured on the device, read through dhcp_info.sh.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vesk::common::dhcp {

struct DhcpInfo {
    std::string interface;
    std::optional<std::string> ip_addr;
    std::string start_addr;
    std::string end_addr;
    std::string lease_time;

    bool operator==(const DhcpInfo&) const = default;
};

nlohmann::ordered_json to_json(const DhcpInfo& d);

// None for a line with fewer than five comma-separated fields.
std::optional<DhcpInfo> parse_dhcp_info_line(std::string_view line);
std::vector<DhcpInfo> parse_dhcp_info(std::string_view output);
boost::asio::awaitable<std::vector<DhcpInfo>> get_dhcp_info();
// The server of one interface: the script's whole output read as one line.
boost::asio::awaitable<DhcpInfo> get_interface_dhcp_info(std::string interface);

}  // namespace vesk::common::dhcp
