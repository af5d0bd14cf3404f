// NetworkManager profiles, read through the helper script nmcli.sh.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::common::networkmanager {

struct NmConnection {
    std::string name;
    std::string state;
    std::string uuid;
    std::string ctype;
    std::optional<std::string> device;
    std::optional<std::map<std::string, std::string>> props;

    bool operator==(const NmConnection&) const = default;
};

// The connection's JSON object: "device" and "props" only when present.
nlohmann::ordered_json to_json(const NmConnection& c);

// Pure readers of the script's output; they throw vesk::Error with the
// reader's message.
std::vector<std::string> split_nmcli_fields(std::string_view line);
std::vector<NmConnection> parse_nmcli_list(std::string_view output);
NmConnection parse_nmcli_output(std::string_view output);
// A value as nmcli means it and takes it back: its terse form puts a "\"
// before each ":" and "\" of a value, which the readers keep (REST answers
// give values as read); pages show values unescaped.
std::string unescape_value(std::string_view value);

// The runners refuse a connection, device, property or value that the script
// would misread (common/script_args.h) before running it.
boost::asio::awaitable<std::vector<NmConnection>> nmcli_list();
boost::asio::awaitable<NmConnection> nmcli_show(std::string connection);
boost::asio::awaitable<NmConnection> nmcli_show_dev(std::string device);
// Whether a property holds a secret (Wi-Fi keys, passwords, PINs): its value
// is passed on but shown as "***" in log lines and failure texts.
bool is_secret_property(std::string_view property);
// Whether `value` is the mask nmcli shows for a secret property in place of
// the secret ("<hidden>"), which is no secret to write back.
bool is_masked_secret(std::string_view property, std::string_view value);
// The pairs go to the script in the map's order; the script takes them in any.
boost::asio::awaitable<void> nmcli_modify(std::string connection,
                                          std::map<std::string, std::string> properties);

}  // namespace vesk::common::networkmanager
