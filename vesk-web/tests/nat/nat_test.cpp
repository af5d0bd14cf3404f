// Checks that port-forwarding values pass before a script puts them into a
// packet-filter rule, and the delete selection's split.
#include <gtest/gtest.h>

#include "error/error.h"
#include "nat/mod.h"

namespace nat_test {
namespace {

using vesk::common::iptables::PortForwardingInfo;

// The packet filter judges the forms of ports and addresses: ranges and
// service names reach the script as given.
TEST(NatChecks, WholeRule) {
    const PortForwardingInfo passing[] = {
        {"eth0", "tcp", "8080", "192.168.1.2", "80"},
        {"eth0", "", "8080", "192.168.1.2", "80"},
        {"usb0", "tcp", "8000:8100", "192.168.1.4", "8000-8100"},
        {"eth1", "udp", "domain", "192.168.1.5", "53"},
    };
    for (const auto& rule : passing) EXPECT_NO_THROW(vesk::nat::check_port_forwarding(rule));
    for (auto field :
         {&PortForwardingInfo::interface, &PortForwardingInfo::protocol, &PortForwardingInfo::dport,
          &PortForwardingInfo::destination, &PortForwardingInfo::destination_port}) {
        auto bad = passing[0];
        bad.*field = "-j";
        EXPECT_THROW(vesk::nat::check_port_forwarding(bad), vesk::Error);
        bad.*field = "80\n";
        EXPECT_THROW(vesk::nat::check_port_forwarding(bad), vesk::Error);
    }
    auto bad = passing[0];
    bad.interface = "..";
    EXPECT_THROW(vesk::nat::check_port_forwarding(bad), vesk::Error);
}

TEST(NatChecks, DeleteSelectionSplitsIntoFive) {
    EXPECT_EQ(vesk::nat::split_delete_pf("eth0,tcp,8080,192.168.1.2,80"),
              (PortForwardingInfo{"eth0", "tcp", "8080", "192.168.1.2", "80"}));
    EXPECT_EQ(vesk::nat::split_delete_pf(",,,,"), (PortForwardingInfo{"", "", "", "", ""}));
    for (const char* bad : {"", "eth0", "eth0,tcp,8080,192.168.1.2", "a,b,c,d,e,f", ",,,,,,,"})
        EXPECT_THROW(vesk::nat::split_delete_pf(bad), vesk::Error) << bad;
}

}  // namespace
}  // namespace nat_test
