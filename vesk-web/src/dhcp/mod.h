// The DHCP page and its two forms.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/dhcp.h"
#include "web/http.h"

namespace vesk::dhcp {

// A fixed-address interface without a DHCP server yet.
struct DhcpCandidate {
    std::string interface;
    std::string address;
};

struct DhcpContent {
    std::vector<DhcpCandidate> candidates;
    std::vector<common::dhcp::DhcpInfo> servers;
};

// The page's content block; throws vesk::Error when rendering fails.
std::string render_dhcp_content(const DhcpContent& content);

// Refuses set-up values dhcp_setup.sh would misread (vesk::Error). Their forms
// are the DHCP server's to judge: it takes "infinite" or "2w" as a lease time.
void check_dhcp_setup(std::string_view start_addr, std::string_view end_addr,
                      std::string_view lease_time);

web::Task<web::Response> get_dhcp(web::Request& req);
web::Task<web::Response> post_dhcp_setup(web::Request& req);
web::Task<web::Response> post_dhcp_delete(web::Request& req);

}  // namespace vesk::dhcp
