// The WLAN module's pure pieces: the network list lines and the address with
// its prefix length.
#include <gtest/gtest.h>

#include "error/error.h"
#include "wlan/mod.h"

namespace scan_test {
namespace {

using namespace vesk::wlan;

// The signal after the first colon is graded 0 to 4: 0–5 gives 0, 6–30 gives 1, 31–55 gives 2,
// 56–79 gives 3 and 80–100 gives 4. A leading '+' and leading zeros are accepted, so "007" reads
// as 7 and grades 1. Later fields are ignored. Anything above 100, negative, empty or non-numeric
// gives no result.
TEST(WlanScan, StrengthGrades) {
    struct Case {
        std::string line;
        std::optional<int> strength;
    } cases[] = {
        {"net:0", 0},    {"net:5", 0},     {"net:6", 1},    {"net:30", 1},   {"net:31", 2},
        {"net:55", 2},   {"net:56", 3},    {"net:79", 3},   {"net:80", 4},   {"net:100", 4},
        {"net:+70", 3},  {"net:007:x", 1}, {"net:101", {}}, {"net:255", {}}, {"net:256", {}},
        {"net:abc", {}}, {"net:-1", {}},   {"net:+", {}},   {"net:", {}},    {"net", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        auto got = parse_ssid_strength(c.line);
        if (!c.strength) {
            EXPECT_EQ(got, std::nullopt) << c.line;
        } else {
            ASSERT_TRUE(got) << c.line;
            EXPECT_EQ(got->strength, *c.strength) << c.line;
            EXPECT_EQ(got->id, "net") << c.line;
        }
    }
    // An escaped colon stays in the name.
    EXPECT_EQ(parse_ssid_strength("a\\:b:90:AA\\:BB"), (WlanScanStrength{"a:b", 4}));
}

// A valid entry has at least six colon-separated fields: name, signal, hardware address, channel,
// rate and security. Escaped colons are unescaped in the name and address, and fields past the
// sixth are dropped. The signal is only limited to 0–255, and the channel must be a number.
TEST(WlanScan, ListEntries) {
    EXPECT_EQ(parse_ssid_list_entry("home\\:5:+72:AA\\:BB\\:CC:36:270 Mbit/s:WPA2:extra"),
              (WlanScanItem{"home:5", 72, "AA:BB:CC", 36, "270 Mbit/s", "WPA2"}));
    // No range check on the signal beyond eight bits.
    EXPECT_EQ(parse_ssid_list_entry("x:200:b:1:r:"), (WlanScanItem{"x", 200, "b", 1, "r", ""}));
    for (const char* bad : {"x:256:b:1:r:s", "x:50:b:ch:r:s", "x:50:b:1:r", "x:-1:b:1:r:s", ""})
        EXPECT_EQ(parse_ssid_list_entry(bad), std::nullopt) << bad;
}

// Lines split on '\n' with a trailing '\r' removed. An empty line between lines is kept, but empty
// input yields no lines at all.
TEST(WlanScan, OutputLines) {
    auto lines = output_lines("a:1\r\nb:2\n\nc:3");
    EXPECT_EQ(lines, (std::vector<std::string_view>{"a:1", "b:2", "", "c:3"}));
    EXPECT_TRUE(output_lines("").empty());
}

// Folds success and failure into one string, so a single table can check both.
std::string error_of(const std::string& addr, const std::string& mask) {
    try {
        return "ok " + address_with_prefix(addr, mask);
    } catch (const std::exception& e) {
        return vesk::single_line(e);
    }
}

TEST(WlanSetup, AddressWithPrefix) {
    struct Case {
        std::string addr, mask, out;
    } cases[] = {
        {"192.168.1.10", "255.255.255.0", "ok 192.168.1.10/24"},
        {"192.168.1.10", "", "ok 192.168.1.10/32"},
        {"10.1.2.3", "0.0.0.0", "ok 10.1.2.3/0"},
        {"10.1.2.3", "255.128.0.0", "ok 10.1.2.3/9"},
        {"192.168.1.300", "255.255.255.0",
         "Could not parse addr: 192.168.1.300: invalid IPv4 address syntax"},
        {"", "255.255.255.0", "Could not parse addr: : invalid IPv4 address syntax"},
        {"192.168.01.1", "255.255.255.0",
         "Could not parse addr: 192.168.01.1: invalid IPv4 address syntax"},
        {"192.168.1.1", "255.255.0",
         "Could not parse network: 255.255.0: invalid IPv4 address syntax"},
        {"192.168.1.1", "255.0.255.0",
         "Could not define network with 192.168.1.1 / 255.0.255.0: invalid prefix"},
        {"192.168.1.1", "255.255.0.255",
         "Could not define network with 192.168.1.1 / 255.255.0.255: invalid prefix"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(c.addr, c.mask), c.out) << c.addr << " " << c.mask;
}

}  // namespace
}  // namespace scan_test
