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

TEST(NatChecks, PortRanges) {
    for (const char* ok : {"8080", "8000:8100", "1:65535", "80:80", "00080:90"})
        EXPECT_NO_THROW(vesk::nat::require_port_or_range("dport", ok, ':')) << ok;
    for (const char* bad : {"", ":", "8000:", ":8100", "8100:8000", "0:80", "80:65536", "1:2:3",
                            "80-90", "80: 90", "-1:80", "8000:8100\n"})
        EXPECT_THROW(vesk::nat::require_port_or_range("dport", bad, ':'), vesk::ApiError) << bad;
    EXPECT_NO_THROW(vesk::nat::require_port_or_range("destination_port", "8000-8100", '-'));
    EXPECT_THROW(vesk::nat::require_port_or_range("destination_port", "8000:8100", '-'),
                 vesk::ApiError);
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

// A delete takes the rules the list shows, ranges among them; a set-up
// keeps to single ports.
TEST(NatChecks, RangesOnlyForDeletes) {
    using vesk::nat::RuleUse;
    const PortForwardingInfo ranged[] = {
        {"eth0", "tcp", "8000:8100", "192.168.1.2", "80"},
        {"eth0", "tcp", "8000:8100", "192.168.1.2", "8000-8100"},
        {"eth0", "udp", "5000", "192.168.1.2", "6000-6001"},
    };
    for (const auto& rule : ranged) {
        EXPECT_NO_THROW(vesk::nat::check_port_forwarding(rule, RuleUse::Delete)) << rule.dport;
        EXPECT_THROW(vesk::nat::check_port_forwarding(rule, RuleUse::Setup), vesk::ApiError)
            << rule.dport;
    }
    const PortForwardingInfo refused[] = {
        {"eth0", "tcp", "8100:8000", "192.168.1.2", "80"},
        {"eth0", "tcp", "8000-8100", "192.168.1.2", "80"},
        {"eth0", "tcp", "8000", "192.168.1.2", "80:90"},
    };
    for (const auto& rule : refused)
        EXPECT_THROW(vesk::nat::check_port_forwarding(rule, RuleUse::Delete), vesk::ApiError)
            << rule.dport << " " << rule.destination_port;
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
