// Checks that port-forwarding values pass before a script puts them into a
// packet-filter rule, and the delete selection's split.
#include <gtest/gtest.h>

#include "error/error.h"
#include "nat/mod.h"

namespace nat_test {
namespace {

using vesk::common::iptables::PortForwardingInfo;

TEST(NatChecks, Ports) {
    for (const char* ok : {"1", "80", "8080", "65535", "00080"})
        EXPECT_NO_THROW(vesk::nat::require_port("dport", ok)) << ok;
    for (const char* bad :
         {"", "0", "65536", "99999", "100000", "-1", "+80", "8080 ", "80a", "0x50", "８０", "1:2"})
        EXPECT_THROW(vesk::nat::require_port("dport", bad), vesk::ApiError) << bad;
}

TEST(NatChecks, Addresses) {
    for (const char* ok : {"192.168.0.10", "0.0.0.0", "255.255.255.255"})
        EXPECT_NO_THROW(vesk::nat::require_ipv4("destination", ok)) << ok;
    for (const char* bad : {"", "256.1.1.1", "1.2.3", "1.2.3.4.5", "010.1.1.1", "1.2.3.4/24",
                            " 1.2.3.4", "::1", "host.example", "1.2.3.4\n"})
        EXPECT_THROW(vesk::nat::require_ipv4("destination", bad), vesk::ApiError) << bad;
}

TEST(NatChecks, WholeRule) {
    PortForwardingInfo rule{"eth0", "tcp", "8080", "192.168.1.2", "80"};
    EXPECT_NO_THROW(vesk::nat::check_port_forwarding(rule));
    // An empty protocol is the caller's to send; it names no option.
    rule.protocol = "";
    EXPECT_NO_THROW(vesk::nat::check_port_forwarding(rule));
    for (auto field : {&PortForwardingInfo::interface, &PortForwardingInfo::protocol}) {
        auto bad = rule;
        bad.*field = "-j";
        EXPECT_THROW(vesk::nat::check_port_forwarding(bad), vesk::Error);
        bad.*field = "eth0\n";
        EXPECT_THROW(vesk::nat::check_port_forwarding(bad), vesk::Error);
    }
}

TEST(NatChecks, DeleteSelectionSplitsIntoFive) {
    EXPECT_EQ(vesk::nat::split_delete_pf("eth0,tcp,8080,192.168.1.2,80"),
              (PortForwardingInfo{"eth0", "tcp", "8080", "192.168.1.2", "80"}));
    EXPECT_EQ(vesk::nat::split_delete_pf(",,,,"), (PortForwardingInfo{"", "", "", "", ""}));
    for (const char* bad : {"", "eth0", "eth0,tcp,8080,192.168.1.2", "a,b,c,d,e,f", ",,,,,,,"})
        EXPECT_THROW(vesk::nat::split_delete_pf(bad), vesk::ApiError) << bad;
}

}  // namespace
}  // namespace nat_test
