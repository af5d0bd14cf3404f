// Which interface plays which role on this hardware, and the addresses of an
// interface or of the cellular connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <optional>
#include <string>

namespace vesk::common::interfaces {

std::optional<std::string> ap_interface();
std::optional<std::string> wlan_interface();
std::optional<std::string> wwan_interface();

using TextMap = std::map<std::string, std::string>;

// Pure readers of the scripts' output; parse_address throws
// vesk::Error("Invalid IP Address.").
TextMap parse_address(std::string_view output, const std::string& interface);
TextMap parse_wwan_info(std::string_view output);

boost::asio::awaitable<TextMap> get_address(std::string name, std::string interface);
boost::asio::awaitable<TextMap> get_wwan_info(std::string name);

}  // namespace vesk::common::interfaces
