// The pure steps of the WLAN state, fed what nmcli.sh and get_ap_config.sh print.
#include "common/wlan_state.h"

#include <gtest/gtest.h>

#include "common/networkmanager.h"

namespace wlan_state_test {
namespace {

using namespace vesk::common::wlan_state;
using vesk::common::networkmanager::parse_nmcli_output;

// profile_of needs connection.uuid to make a profile. An ssid or autoconnect value that is absent
// becomes the placeholder "--" rather than an empty string.
TEST(WlanState, ProfileNeedsUuidAndDefaultsTheRest) {
    auto full = parse_nmcli_output(
        "connection.id:home\nconnection.uuid:u-1\nconnection.type:802-11-wireless\n"
        "802-11-wireless.ssid:Home Net\nconnection.autoconnect:yes\n");
    // The ssid keeps its inner space, so values are taken whole and not split on spaces.
    EXPECT_EQ(profile_of(full), (WlanProfile{"u-1", "Home Net", "yes"}));

    auto bare = parse_nmcli_output(
        "connection.id:x\nconnection.uuid:u-2\nconnection.type:802-11-wireless\n");
    // Both absent fields fall back to "--", the same placeholder that the sort test below expects
    // to come first.
    EXPECT_EQ(profile_of(bare), (WlanProfile{"u-2", "--", "--"}));

    // A device-style record names its uuid only as GENERAL.CON-PATH.
    auto no_uuid =
        parse_nmcli_output("GENERAL.CONNECTION:x\nGENERAL.CON-PATH:/p/1\nGENERAL.TYPE:wifi\n");
    // GENERAL.CON-PATH is not read as a uuid, so the record gives nullopt rather than a profile
    // with an empty uuid.
    EXPECT_EQ(profile_of(no_uuid), std::nullopt);
}

// Only the key-mgmt line differs between cases. Every other field must come out the same each
// time, so the security line cannot disturb them.
TEST(WlanState, ActiveConnectionFields) {
    struct Case {
        std::string key_mgmt_line;
        std::optional<std::string> security;
    } cases[] = {
        {"802-11-wireless-security.key-mgmt:sae\n", "WPA3"},
        {"802-11-wireless-security.key-mgmt:wpa-psk\n", "WPA2"},
        {"802-11-wireless-security.key-mgmt:wpa-eap\n", "wpa-eap"},
        {"802-11-wireless-security.key-mgmt:\n", ""},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto shown = parse_nmcli_output(
            "connection.id:home\nconnection.uuid:u-1\nconnection.type:802-11-wireless\n"
            "802-11-wireless.ssid:home\nGENERAL.STATE:activated\nGENERAL.IP-IFACE:wlan0\n"
            "IP4.ADDRESS[1]:192.168.1.20/24\nIP4.GATEWAY:192.168.1.1\n" +
            c.key_mgmt_line);
        // sae becomes "WPA3" and wpa-psk "WPA2". Any other value passes through unchanged, an
        // empty value stays empty, and a missing line gives nullopt.
        auto a = active_of(shown);
        EXPECT_EQ(a.security, c.security) << c.key_mgmt_line;
        EXPECT_EQ(a.uuid, "u-1");
        EXPECT_EQ(a.ssid, "home");
        // The address comes from IP4.ADDRESS[1] with its prefix length kept, e.g. "/24".
        EXPECT_EQ(a.ip_address, "192.168.1.20/24");
        EXPECT_EQ(a.gateway, "192.168.1.1");
        EXPECT_EQ(a.interface, "wlan0");
        // No key in the input names a MAC, so mac_address stays unset.
        EXPECT_EQ(a.mac_address, std::nullopt);
    }
    // With no device keys, active_of still returns a record. Unlike profile_of's "--" defaults,
    // its absent fields are nullopt.
    auto no_iface = active_of(parse_nmcli_output(
        "connection.id:h\nconnection.uuid:u\nconnection.type:802-11-wireless\n"));
    EXPECT_EQ(no_iface.interface, std::nullopt);
    EXPECT_EQ(no_iface.ip_address, std::nullopt);
}

// The order compares ssid bytes: "-" (0x2D) sorts before "A" (0x41), uppercase before lowercase,
// and a prefix before its extensions, so "a" < "ab" < "b".
TEST(WlanState, ProfilesSortByBytes) {
    std::vector<WlanProfile> p{{"1", "b", "yes"},
                               {"2", "a", "no"},
                               {"3", "A", "yes"},
                               {"4", "ab", "yes"},
                               {"5", "--", "yes"}};
    sort_profiles(p);
    std::vector<std::string> ssids;
    for (const auto& x : p) ssids.push_back(x.ssid);
    EXPECT_EQ(ssids, (std::vector<std::string>{"--", "A", "a", "ab", "b"}));
}

// Blank output gives a default config. A value is what follows the first "=", so "ssid=x=y" keeps
// "x=y". hw_mode "a" becomes "5GHz", "g" becomes "2.4GHz", and any other value is kept as written.
TEST(WlanState, ApConfigLines) {
    struct Case {
        std::string output;
        WlanApConfig ap;
    } cases[] = {
        {"", {}},
        {"  \n\n", {}},
        // A commented line, a value holding "=", a later key replacing an earlier one.
        {"hw_mode=a\nchannel=36\n#ssid=old\nssid=x=y\nchannel=40\n",
         {std::nullopt, "40", "5GHz", std::nullopt, "x=y", std::nullopt}},
        {"bridge=vesk_web_br_ap\ninterface=uap0\nhw_mode=g\nssid=\n",
         {"vesk_web_br_ap", std::nullopt, "2.4GHz", "uap0", "", std::nullopt}},
        // Only exactly "a" or "g" are named; lines are not trimmed.
        {"hw_mode=ac\n", {std::nullopt, std::nullopt, "ac", std::nullopt, std::nullopt, {}}},
        {"hw_mode=\n", {std::nullopt, std::nullopt, "", std::nullopt, std::nullopt, {}}},
        {"hw_mode=g\r\n ssid=z\n",
         {std::nullopt, std::nullopt, "g\r", std::nullopt, std::nullopt, {}}},
        {"noequals\n=v\n", {}},
    };
    // The input is streamed as the failure message, so a mismatch shows which case produced it.
    for (const auto& c : cases) EXPECT_EQ(parse_ap_config(c.output), c.ap) << c.output;
}

}  // namespace
}  // namespace wlan_state_test
