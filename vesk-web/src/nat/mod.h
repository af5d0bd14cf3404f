// NAT (masquerading on an outgoing interface) and port forwarding: the page,
// its four forms and the checks every rule passes before a script sees it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/iptables.h"
#include "web/http.h"

namespace vesk::nat {

struct NatContent {
    std::vector<std::string> nat_interfaces;
    std::vector<common::iptables::PortForwardingInfo> port_forwardings;
    std::vector<std::string> interfaces;
};

// The names under /sys/class/net in directory order; empty when unreadable.
std::vector<std::string> list_interfaces();

// The page's content block; throws vesk::Error when rendering fails.
std::string render_nat_content(const NatContent& content);

// The scripts take a rule's five values by their positions: the interface as
// a name, the others (an empty protocol included) as positional values. Their
// forms are the packet filter's to judge. Throws vesk::Error.
void check_port_forwarding(const common::iptables::PortForwardingInfo& rule);

// delete_pf as the page writes it: the five fields of a rule joined with ",".
// Any other number of pieces is refused (vesk::Error).
common::iptables::PortForwardingInfo split_delete_pf(std::string_view value);

// The script's argument list: script, interface, protocol, dport,
// destination, destination_port.
std::vector<std::string> rule_args(const char* script, common::iptables::PortForwardingInfo rule);

web::Task<web::Response> get_nat(web::Request& req);
web::Task<web::Response> post_nat_setup(web::Request& req);
web::Task<web::Response> post_nat_delete(web::Request& req);
web::Task<web::Response> post_port_forwarding_setup(web::Request& req);
web::Task<web::Response> post_port_forwarding_delete(web::Request& req);

}  // namespace vesk::nat
