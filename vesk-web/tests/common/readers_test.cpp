// Readers of tool output, fed the text the helper scripts print.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/container.h"
#include "common/dhcp.h"
#include "common/interfaces.h"
#include "common/iptables.h"
#include "common/networkmanager.h"
#include "common/process.h"
#include "common/text.h"
#include "error/error.h"

namespace readers_test {
namespace {

using namespace vesk::common;
using testing::ElementsAre;

// Runs fn and returns the message of any vesk::Error it throws, or "<no error>" when it returns
// normally. Other exception types are not caught, so they escape and fail the test.
std::string error_of(auto&& fn) {
    try {
        fn();
    } catch (const vesk::Error& e) {
        return e.what();
    }
    return "<no error>";
}

// Valid text, including a complete multi-byte sequence, passes through unchanged. The expected
// outputs show how bad bytes are grouped: a truncated sequence becomes a single replacement, while
// each byte of the overlong pair and of the surrogate triple gets its own replacement.
TEST(Utf8Lossy, ReplacesEachInvalidSequence) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"\xe6\x97\xa5", "\xe6\x97\xa5"},
        {"a\xffz", "a\xEF\xBF\xBDz"},
        {"\xe6\x97", "\xEF\xBF\xBD"},              // truncated sequence: one replacement
        {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong form
        {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
    };
    // Streaming c.in labels the case that failed.
    for (const auto& c : cases) EXPECT_EQ(process::utf8_lossy(c.in), c.out) << c.in;
}

TEST(Text, TrimRemovesUnicodeSpace) {
    EXPECT_EQ(text::trim(" \t\u3000x y\u00a0\n"), "x y");
    EXPECT_EQ(text::trim("   "), "");
}

// A colon separates fields and a backslash escapes the next character. `a\\:b` yields `a\` and
// then a real separator, while `a\:b` stays one field. A trailing lone backslash is dropped. An
// empty line is one empty field, a trailing colon adds an empty last field, and the outer spaces
// never reach the fields.
TEST(NmcliFields, EscapesAndEmptyFields) {
    struct Case {
        std::string line;
        std::vector<std::string> fields;
    } cases[] = {
        {"a\\\\:b", {"a\\", "b"}}, {"a\\:b", {"a:b"}},      {"a:b\\", {"a", "b"}}, {"", {""}},
        {"a:", {"a", ""}},         {"  x:y  ", {"x", "y"}},
    };
    for (const auto& c : cases) EXPECT_EQ(networkmanager::split_nmcli_fields(c.line), c.fields);
}

// `\:` becomes `:`, `\\` becomes `\`, and a trailing lone backslash is dropped. Colons without a
// backslash are kept as they are.
TEST(NmcliValue, TerseEscapesUndone) {
    struct Case {
        std::string value, shown;
    } cases[] = {
        {"00\\:11\\:22\\:33\\:44\\:56", "00:11:22:33:44:56"},
        {"00:11:22:33:44:56", "00:11:22:33:44:56"},
        {"a\\\\b", "a\\b"},
        {"a\\", "a"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(networkmanager::unescape_value(c.value), c.shown);
}

// Each line is name:uuid:type:device:state, and the name is unescaped, so `home\:net` becomes
// "home:net". An empty device field becomes nullopt, but an empty state stays "". The list reader
// never fills props.
TEST(NmcliList, ReadsProfilesAndRefusesBadLines) {
    auto list = networkmanager::parse_nmcli_list(
        "eth0:0d4c2a61-5f3e-4b1a-9c1e-2f6a7b8c9d0e:802-3-ethernet:eth0:activated\n"
        "home\\:net:5a1b7c3d-2e4f-4a6b-8c9d-0e1f2a3b4c5d:802-11-wireless::\n");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].device, "eth0");
    EXPECT_EQ(list[0].state, "activated");
    EXPECT_EQ(list[1].name, "home:net");
    EXPECT_EQ(list[1].device, std::nullopt);
    EXPECT_EQ(list[1].state, "");
    EXPECT_EQ(list[1].props, std::nullopt);

    // Exactly five fields are required on every line, including an empty line between valid ones.
    // The message ends with the offending line, which shows as empty for a blank line and in full
    // for the six-field line.
    EXPECT_EQ(error_of([] { networkmanager::parse_nmcli_list("  \n "); }),
              "line did not have 5 fields: ");
    EXPECT_EQ(error_of([] { networkmanager::parse_nmcli_list("a:b:c:d:e\n\na:b:c:d:e"); }),
              "line did not have 5 fields: ");
    EXPECT_EQ(error_of([] { networkmanager::parse_nmcli_list("a:b:c:d:e:f"); }),
              "line did not have 5 fields: a:b:c:d:e:f");
}

// Each line is split at its first colon only, so the value of GENERAL.HWADDR keeps its rest, and
// props keep raw values that are not unescaped. When a key repeats, the last value wins: "x" maps
// to "2". With no state key, state is "".
TEST(NmcliShow, KeyRules) {
    auto c = networkmanager::parse_nmcli_output(
        "connection.id:lan\nconnection.uuid:u1\nconnection.type:802-3-ethernet\n"
        "connection.interface-name:\nGENERAL.DEVICE:eth0\nGENERAL.HWADDR:AA\\:BB\n"
        "x:1\nx:2\n");
    EXPECT_EQ(c.name, "lan");
    EXPECT_EQ(c.device, "");  // present and empty wins over GENERAL.DEVICE
    EXPECT_EQ(c.state, "");
    EXPECT_EQ(c.props->at("GENERAL.HWADDR"), "AA\\:BB");
    EXPECT_EQ(c.props->at("x"), "2");

    // In device output, GENERAL.CONNECTION supplies the name, GENERAL.CON-PATH stands in the uuid
    // field and GENERAL.STATE gives the state. The last line has no newline and is still read.
    auto dev = networkmanager::parse_nmcli_output(
        "GENERAL.CONNECTION:wired\nGENERAL.CON-PATH:/org/x/1\nGENERAL.TYPE:ethernet\n"
        "GENERAL.DEVICE:eth1\nGENERAL.STATE:100 (connected)");
    EXPECT_EQ(dev.uuid, "/org/x/1");
    EXPECT_EQ(dev.device, "eth1");
    EXPECT_EQ(dev.state, "100 (connected)");

    // Every line needs a colon, and empty input counts as one empty line. After that, name, uuid
    // and type are checked in that order, each accepting either its connection.* or its GENERAL.*
    // key. Only the first one missing is reported.
    struct Case {
        std::string out, error;
    } cases[] = {
        {"", "Line did not contain ':': "},
        {"a:b\nnocolon", "Line did not contain ':': nocolon"},
        {"other:1", "No connection.id or GENERAL.CONNECTION in device"},
        {"connection.id:a", "No connection.uuid or GENERAL.CON-PATH in device"},
        {"connection.id:a\nconnection.uuid:b", "No connection.type or GENERAL.TYPE in device"},
    };
    for (const auto& k : cases)
        EXPECT_EQ(error_of([&] { networkmanager::parse_nmcli_output(k.out); }), k.error);
}

// device and props are emitted only when set, after the four fixed members. Props come out sorted
// by key because the std::map orders them: "b" was inserted first but "a" is dumped first.
TEST(NmConnectionJson, OptionalMembersOnlyWhenPresent) {
    networkmanager::NmConnection c;
    c.name = "n";
    c.state = "s";
    c.uuid = "u";
    c.ctype = "t";
    EXPECT_EQ(networkmanager::to_json(c).dump(),
              R"({"name":"n","state":"s","uuid":"u","ctype":"t"})");
    c.device = "eth0";
    c.props = std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}};
    EXPECT_EQ(networkmanager::to_json(c).dump(),
              R"({"name":"n","state":"s","uuid":"u","ctype":"t","device":"eth0",)"
              R"("props":{"a":"1","b":"2"}})");
}

// Only rules carrying the vesk-web comment count. A tagged MASQUERADE with -o gives a NAT
// interface, and the tagged rule with -s adds no second "eth1". A DNAT forward needs -i, -p,
// --dport and an ip:port destination. The rule missing a destination port, the one missing -p, and
// the REDIRECT rule are all dropped. A dangling trailing "-i" does not spoil the eth2 rule.
TEST(Iptables, ReadsTaggedRulesAndSkipsBadOnes) {
    auto info = iptables::parse_iptables_info(
        "-A POSTROUTING -o eth1 -m comment --comment vesk-web -j MASQUERADE\n"
        "-A POSTROUTING -o eth9 -j MASQUERADE\n"  // not ours
        "-A POSTROUTING -s 10.0.0.0/8 -o eth1 -m comment --comment vesk-web -j MASQUERADE\n"
        "-A PREROUTING -i eth1 -p tcp -m tcp --dport 8080 -m comment --comment vesk-web -j DNAT "
        "--to-destination 192.168.10.2:80\n"
        "-A PREROUTING -i eth1 -p tcp --dport 1 -m comment --comment vesk-web -j DNAT "
        "--to-destination 192.168.10.2\n"
        "-A PREROUTING -i eth1 --dport 1 -m comment --comment vesk-web -j DNAT "
        "--to-destination 1.2.3.4:5\n"
        "-A PREROUTING -m comment --comment vesk-web -j REDIRECT\n"
        "-A PREROUTING -i eth2 -p udp --dport 53 -m comment --comment vesk-web -j DNAT "
        "--to-destination 10.0.0.2:53 -i");
    EXPECT_THAT(info.nat_interfaces, ElementsAre("eth1"));
    EXPECT_THAT(
        info.port_forwarding,
        ElementsAre(iptables::PortForwardingInfo{"eth1", "tcp", "8080", "192.168.10.2", "80"},
                    iptables::PortForwardingInfo{"eth2", "udp", "53", "10.0.0.2", "53"}));
}

TEST(Iptables, OptionAtEvenPositionIsNotRecognised) {
    // "-i" becomes the value of the pair that "x" opens.
    auto info = iptables::parse_iptables_info(
        "x -i eth1 -p tcp --dport 1 --to-destination 1.2.3.4:5 --comment vesk-web DNAT");
    // Because the pairing is shifted, none of the options are matched, and the rule is dropped
    // rather than misread.
    EXPECT_TRUE(info.port_forwarding.empty());
}

// Fields are comma-separated: interface, ip_addr, start, end, lease. A trailing \r is stripped, so
// lease is "3600", not "3600\r". An empty ip_addr becomes nullopt and JSON null. The three-field
// line and the blank line are skipped, and a sixth field is ignored.
TEST(Dhcp, LinesAndCarriageReturns) {
    auto list = dhcp::parse_dhcp_info(
        "eth1,,192.168.1.10,192.168.1.100,3600\r\n"
        "eth1,192.168.1.1,192.168.1.10\n"
        "\n"
        "eth2,10.0.0.1,10.0.0.10,10.0.0.20,600,extra\n");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].ip_addr, std::nullopt);
    EXPECT_EQ(list[0].lease_time, "3600");
    EXPECT_EQ(list[1].ip_addr, "10.0.0.1");
    EXPECT_EQ(list[1].lease_time, "600");
    EXPECT_EQ(dhcp::to_json(list[0]).dump(),
              R"({"interface":"eth1","ip_addr":null,"start_addr":"192.168.1.10",)"
              R"("end_addr":"192.168.1.100","lease_time":"3600"})");
}

// Entries are dropped when Id is missing or empty or when Names is empty or null, and only the
// first name is kept. Missing or null State and Image become "--", and a missing or null Command
// becomes {"--"}. The result is ordered by name (app, db, web), not by Id. Empty text, an object,
// a numeric Id or a non-object element all fail with the shared prefix.
TEST(Containers, SelectionDefaultsAndOrder) {
    auto list = container::parse_containers(R"([
        {"Id":"2","Names":["web","alias"],"State":"running","Command":null,"Image":"img","X":1},
        {"Id":"1","Names":["app"],"Command":["sh","-c","x"]},
        {"Id":"3","Names":[]},
        {"Names":["noid"]},
        {"Id":"","Names":["empty"]},
        {"Id":"4","Names":null},
        {"Id":"5","Names":["db"],"State":null,"Image":null}
    ])");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], (container::ContainerInfo{"1", "app", "--", {"sh", "-c", "x"}, "--"}));
    EXPECT_EQ(list[1], (container::ContainerInfo{"5", "db", "--", {"--"}, "--"}));
    EXPECT_EQ(list[2], (container::ContainerInfo{"2", "web", "running", {"--"}, "img"}));
    EXPECT_TRUE(container::parse_containers("[]").empty());
    for (const char* bad : {"", "{}", R"([{"Id":5,"Names":["a"]}])", "[1]"})
        EXPECT_THAT(error_of([&] { container::parse_containers(bad); }),
                    testing::StartsWith("Could not parse container info json. "))
            << bad;
}

TEST(Address, FieldsMaskAndErrors) {
    auto m =
        interfaces::parse_address("192.168.10.2/24;192.168.10.1;8.8.8.8 1.1.1.1;00:11\n", "eth0");
    EXPECT_EQ(m["current_ip_addr"], "192.168.10.2");
    EXPECT_EQ(m["current_netmask"], "255.255.255.0");
    EXPECT_EQ(m["current_gw_addr"], "192.168.10.1");
    EXPECT_EQ(m["current_dns_addr"], "8.8.8.8 1.1.1.1");
    EXPECT_EQ(m["mac_addr"], "00:11");
    EXPECT_EQ(m["interface"], "eth0");

    EXPECT_EQ(interfaces::parse_address("10.0.0.5/0;;;", "x")["current_netmask"], "0.0.0.0");
    EXPECT_EQ(interfaces::parse_address("10.0.0.5/32;;;;ignored", "x")["current_netmask"],
              "255.255.255.255");
    auto empty = interfaces::parse_address(";;;", "x");
    EXPECT_EQ(empty["current_ip_addr"], "--");
    EXPECT_EQ(empty["mac_addr"], "--");
    EXPECT_EQ(interfaces::parse_address("", "x")["current_gw_addr"], "--");
    // Each of these is refused: no prefix, a prefix above 32, IPv6, an octet above 255, only three
    // octets, and a prefix with a leading zero.
    for (const char* bad : {"10.0.0.5;;;", "10.0.0.5/33;;;", "fe80::1/64;;;", "10.0.0.256/8;;;",
                            "10.0.0/8;;;", "10.0.0.1/024;;;"})
        EXPECT_EQ(error_of([&] { interfaces::parse_address(bad, "x"); }), "Invalid IP Address.")
            << bad;
}

// Fields are trimmed and mapped by position, apn first and signalq sixth, with empty fields shown
// as "--". Empty input still yields all six keys, and a seventh field is ignored.
TEST(WwanInfo, FieldsInOrder) {
    auto m = interfaces::parse_wwan_info(" apn.example ; ; 44010 \n");
    EXPECT_EQ(m["apn"], "apn.example");
    EXPECT_EQ(m["user_name"], "--");
    EXPECT_EQ(m["mccmnc"], "44010");
    EXPECT_EQ(m["signalq"], "--");
    EXPECT_EQ(interfaces::parse_wwan_info("").size(), 6u);
    EXPECT_EQ(interfaces::parse_wwan_info("a;b;c;d;e;f;g")["signalq"], "f");
}

}  // namespace
}  // namespace readers_test

// Matching ignores case, as "GSM.PASSWORD" shows, and a bare "psk" counts as secret. The "-flags"
// and "-type" companions of secret keys, and names such as username or apn, do not count.
TEST(NmcliModify, SecretPropertiesAreKnown) {
    for (auto p : {"802-11-wireless-security.psk", "wifi-sec.psk", "gsm.password", "gsm.pin",
                   "802-11-wireless-security.wep-key0", "802-1x.private-key-password",
                   "802-11-wireless-security.leap-password", "wireguard.private-key", "vpn.secrets",
                   "pppoe.password", "GSM.PASSWORD", "psk"})
        EXPECT_TRUE(vesk::common::networkmanager::is_secret_property(p)) << p;
    for (auto p : {"connection.id", "802-11-wireless.ssid", "gsm.apn", "gsm.username",
                   "802-11-wireless-security.psk-flags", "gsm.password-flags",
                   "802-11-wireless-security.wep-key-type", "ipv4.addresses", "gsm.pin-flags"})
        EXPECT_FALSE(vesk::common::networkmanager::is_secret_property(p)) << p;
}
