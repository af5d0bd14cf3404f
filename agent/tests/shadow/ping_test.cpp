/*
 * Tests the ping helpers: checking a host before it reaches a shell command, quoting it in that
 * command, the ICMP checksum, a raw-socket echo to loopback, and address resolution limited to one
 * family.
 */
#include "shadow/ping.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace plovex::shadow {
namespace {

// Plain DNS names, a trailing root dot and IPv4 or IPv6 literals pass; empty text, a leading dash,
// shell characters, whitespace, an empty label, an underscore, a label over 63 characters and an
// embedded NUL are refused.
TEST(PingHost, OnlyPlainNamesAndAddressesReachTheShell) {
    struct Case {
        std::string host;
        bool valid;
    } cases[] = {
        {"a1b2c3-ats.iot.ap-northeast-1.example.com", true},
        {"localhost", true},
        {"example.com.", true},
        {"127.0.0.1", true},
        {"::1", true},
        {"2001:db8::8", true},
        {"", false},
        {"-c 100 host", false},
        {"-f", false},
        {"host;reboot", false},
        {"$(reboot)", false},
        {"a'b", false},
        {"a b", false},
        {"host\nreboot", false},
        {"bad..dots", false},
        {"under_score.example", false},
        {std::string(64, 'a') + ".example", false},
        {std::string("127.0.0.1\0;x", 12), false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsValidPingHost(c.host), c.valid) << c.host;
}

TEST(PingHost, CommandQuotesTheHost) {
    // The awk step splits on '/' so $4 of a "round-trip min/avg/max" line and $5 of an "rtt
    // min/avg/max/mdev" line are both the average, multiplied by 1000.
    EXPECT_EQ(PingCommandLine("example.com"),
              "ping -c 1 'example.com' | awk -F '/' '/^round-trip / { print $4 * 1000}/^rtt / "
              "{ print $5 * 1000 }'");
    // A host that fails validation gives an empty command instead of a quoted one.
    EXPECT_EQ(PingCommandLine("x;reboot"), "");
}

TEST(Ping, ChecksumOfAnEchoRequest) {
    // An echo request has type 8 in byte 0; the checksum is 0x0800 + 0x1234 = 0x1A34, complemented
    // to 0xE5CB.
    uint8_t request[64] = {8};
    request[4] = 0x12;
    request[5] = 0x34;
    uint16_t sum = InternetChecksum(request, sizeof request);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&sum);
    // ~(0x0800 + 0x1234) in network order
    EXPECT_EQ(bytes[0], 0xe5);
    EXPECT_EQ(bytes[1], 0xcb);
    // A message with its checksum in place sums to zero.
    request[2] = bytes[0];
    request[3] = bytes[1];
    EXPECT_EQ(InternetChecksum(request, sizeof request), 0);
}

TEST(Ping, RoundTripToLoopback) {
    // Sending ICMP needs a raw socket; where one cannot be opened the test is skipped instead of
    // failing.
    int probe = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (probe < 0) GTEST_SKIP() << "no raw sockets here";
    close(probe);
    sockaddr_storage address{};
    ASSERT_TRUE(ResolveHost(AF_INET, "127.0.0.1", address));
    int rtt = PingIpv4(address);
    EXPECT_GE(rtt, 0);
    EXPECT_LT(rtt, 5'000'000);
    EXPECT_GE(Ping("127.0.0.1"), 0);
}

TEST(Ping, ResolvesOnlyTheAskedFamily) {
    sockaddr_storage address{};
    EXPECT_TRUE(ResolveHost(AF_INET, "127.0.0.1", address));
    EXPECT_EQ(address.ss_family, AF_INET);
    // An IPv4 literal does not resolve when IPv6 is asked for.
    EXPECT_FALSE(ResolveHost(AF_INET6, "127.0.0.1", address));
    EXPECT_TRUE(ResolveHost(AF_INET6, "::1", address));
    EXPECT_EQ(address.ss_family, AF_INET6);
}

}  // namespace
}  // namespace plovex::shadow
