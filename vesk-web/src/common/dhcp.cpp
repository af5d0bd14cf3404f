/*
 * Reads DHCP server settings from the comma-separated lines printed by dhcp_info.sh, either for
 * every interface or for one named interface, and renders a record as JSON. Both async readers run
 * the script and pass its decoded stdout to the same line parser.
 */
#include "common/dhcp.h"

#include "common/process.h"
#include "common/text.h"
#include "error/error.h"

namespace vesk::common::dhcp {

nlohmann::ordered_json to_json(const DhcpInfo& d) {
    nlohmann::ordered_json j;
    j["interface"] = d.interface;
    // An absent server address becomes JSON null rather than an empty string.
    j["ip_addr"] = d.ip_addr ? nlohmann::ordered_json(*d.ip_addr) : nlohmann::ordered_json();
    j["start_addr"] = d.start_addr;
    j["end_addr"] = d.end_addr;
    j["lease_time"] = d.lease_time;
    return j;
}

std::optional<DhcpInfo> parse_dhcp_info_line(std::string_view line) {
    auto f = text::split(line, ',');
    if (f.size() < 5) return std::nullopt;
    DhcpInfo d{std::string(f[0]), std::nullopt, std::string(f[2]), std::string(f[3]),
               std::string(f[4])};
    if (!f[1].empty()) d.ip_addr = std::string(f[1]);
    return d;
}

std::vector<DhcpInfo> parse_dhcp_info(std::string_view output) {
    std::vector<DhcpInfo> out;
    while (!output.empty()) {
        auto nl = output.find('\n');
        std::string_view line = output.substr(0, nl);
        // With no newline left, the final line is the rest of the text and the loop ends after it.
        output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
        // A CR before the LF is stripped so CRLF output does not leak into lease_time. Blank lines
        // fail the field count and are skipped.
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (auto d = parse_dhcp_info_line(line)) out.push_back(std::move(*d));
    }
    return out;
}

boost::asio::awaitable<std::vector<DhcpInfo>> get_dhcp_info() {
    std::vector<std::string> args{"dhcp_info.sh"};
    auto out = co_await process::run_command_shared(std::move(args));
    co_return parse_dhcp_info(process::utf8_lossy(out.stdout_data));
}

boost::asio::awaitable<DhcpInfo> get_interface_dhcp_info(std::string interface) {
    std::vector<std::string> args{"dhcp_info.sh", interface};
    auto out =
        process::utf8_lossy((co_await process::run_command_shared(std::move(args))).stdout_data);
    // Empty output is reported as no info for the interface, which is kept distinct from output
    // that does not parse.
    if (out.empty()) throw Error("no info available for " + interface);
    auto info = parse_dhcp_info_line(out);
    if (!info) throw Error("Could not parse DHCP info: " + out);
    co_return std::move(*info);
}

}  // namespace vesk::common::dhcp
