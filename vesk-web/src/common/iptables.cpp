/*
 * Reads the NAT and port-forwarding rules tagged with the vesk-web comment from the rule listing
 * printed by iptables_info.sh. Each tagged line goes to the masquerade parser or the DNAT parser,
 * chosen by keyword. Parse failures from either parser are logged and skipped, so one odd rule
 * does not hide the rest. Results collect in an IptablesInfo, and port-forwarding entries render
 * as JSON with keys in a fixed order.
 */
#include "common/iptables.h"

#include <optional>

#include "common/process.h"
#include "common/text.h"
#include "error/error.h"
#include "log.h"

namespace vesk::common::iptables {

nlohmann::ordered_json to_json(const PortForwardingInfo& p) {
    return {{"interface", p.interface},
            {"protocol", p.protocol},
            {"dport", p.dport},
            {"destination", p.destination},
            {"destination_port", p.destination_port}};
}

std::string default_port_forwarding_protocol() { return "tcp"; }

namespace {

std::string parse_nat(std::string_view line) {
    constexpr std::string_view prefix = "-A POSTROUTING -o ";
    // For "-A POSTROUTING -o eth0 -j MASQUERADE ..." the interface is the token right after -o,
    // here eth0, and it must be followed by a space.
    if (!line.starts_with(prefix)) throw Error("masquerade without postrouting prefix");
    auto rest = line.substr(prefix.size());
    auto space = rest.find(' ');
    if (space == std::string_view::npos) throw Error("postrouting interface without suffix");
    return std::string(rest.substr(0, space));
}

PortForwardingInfo parse_dnat(std::string_view line) {
    std::optional<std::string> interface, protocol, dport, destination, destination_port;
    // Tokens are taken in pairs from the start, so the line must alternate option and value
    // throughout, and a lone flag would shift every later pair. With "-A PREROUTING -i eth0 -p tcp
    // ..." the pairs are (-A, PREROUTING), (-i, eth0) and (-p, tcp).
    auto tokens = text::split(line, ' ');
    // A trailing option without its value counts as absent.
    for (std::size_t i = 0; i + 1 < tokens.size(); i += 2) {
        std::string_view opt = tokens[i], value = tokens[i + 1];
        // A repeated option overwrites its earlier value; unrecognised options are passed over.
        if (opt == "-i") {
            interface = value;
        } else if (opt == "-p") {
            protocol = value;
        } else if (opt == "--dport") {
            dport = value;
        } else if (opt == "--to-destination") {
            auto colon = value.find(':');
            if (colon == std::string_view::npos) throw Error("destination without :");
            destination = value.substr(0, colon);
            destination_port = value.substr(colon + 1);
        }
    }
    if (!interface) throw Error("DNAT with no interface");
    if (!protocol) throw Error("DNAT with no protocol");
    if (!dport) throw Error("DNAT with no dport");
    if (!destination) throw Error("DNAT with no destination");
    if (!destination_port) throw Error("DNAT with no destination_port");
    return {*interface, *protocol, *dport, *destination, *destination_port};
}

}  // namespace

IptablesInfo parse_iptables_info(std::string_view output) {
    IptablesInfo info;
    for (std::string_view line : text::split(text::trim(output), '\n')) {
        // Untagged lines are skipped without any message.
        if (line.find("--comment vesk-web") == std::string_view::npos) continue;
        try {
            // MASQUERADE is tested first, so a line naming both keywords is read as NAT.
            if (line.find("MASQUERADE") != std::string_view::npos) {
                info.nat_interfaces.push_back(parse_nat(line));
            } else if (line.find("DNAT") != std::string_view::npos) {
                info.port_forwarding.push_back(parse_dnat(line));
            } else {
                throw Error("Neither nat nor port forwarding");
            }
        } catch (const Error& e) {
            // Only vesk Error is caught here, and any other exception propagates. The line and the
            // message are escaped before logging.
            logger("vesk_web::common::iptables")
                ->warn("Could not parse iptables line with vesk-web comment: {}: {}",
                       log_escape(line), log_escape(e.what()));
        }
    }
    return info;
}

boost::asio::awaitable<IptablesInfo> get_iptables_info() {
    std::vector<std::string> args{"iptables_info.sh"};
    auto out = co_await process::run_command_shared(std::move(args));
    co_return parse_iptables_info(process::utf8_lossy(out.stdout_data));
}

}  // namespace vesk::common::iptables
