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

// A rule to delete may be any rule the list shows, port ranges included; a
// rule to set up has single ports.
enum class RuleUse { Setup, Delete };

// The scripts put these values into packet-filter rules: names follow the
// interface-name rule (Error), ports must be 1 to 65535 and the destination an
// IPv4 address (ApiError 400). For a delete, dport may also be a range "N:M"
// and destination_port one "N-M", as the packet filter writes them.
void check_port_forwarding(const common::iptables::PortForwardingInfo& rule,
                           RuleUse use = RuleUse::Setup);
void require_port(std::string_view what, std::string_view value);
// A port, or two joined with `separator` of which the first is not above the
// second.
void require_port_or_range(std::string_view what, std::string_view value, char separator);
void require_ipv4(std::string_view what, std::string_view value);

// delete_pf as the page writes it: the five fields of a rule joined with ",".
// Any other number of pieces is refused with ApiError 400.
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
