// The container list, read through podman.sh.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vesk::common::container {

struct ContainerInfo {
    std::string id;
    std::string name;
    std::string state;
    std::vector<std::string> command;
    std::string image;

    bool operator==(const ContainerInfo&) const = default;
};

nlohmann::ordered_json to_json(const ContainerInfo& c);

// Throws vesk::Error "Could not parse container info json. ..." on any fault.
std::vector<ContainerInfo> parse_containers(std::string_view json_text);
boost::asio::awaitable<std::vector<ContainerInfo>> get_containers();

}  // namespace vesk::common::container
