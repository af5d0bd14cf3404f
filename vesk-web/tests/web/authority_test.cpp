/*
 * Tests the parsing and comparison of Host or :authority values. split_authority returns a host
 * and a port, filling in the given default port, or nothing when the value is not a valid
 * authority. names_no_host picks out a value with an empty host and a well-formed port.
 * same_authority parses both sides and compares the results, so a value that fails to parse
 * matches nothing here, not even itself.
 */
#include "web/authority.h"

#include <gtest/gtest.h>

#include <string>

namespace authority_test {
namespace {

using vesk::web::same_authority;
using vesk::web::split_authority;

// What each value names with 443 as the scheme's port; "" for nothing.
TEST(Authority, SplitsHostAndPort) {
    const struct {
        std::string_view value;
        std::string named;
    } cases[] = {
        // What clients send.
        {"gw", "gw 443"},
        {"gw:58080", "gw 58080"},
        {"GW.example:8443", "GW.example 8443"},
        {"192.168.10.1:58080", "192.168.10.1 58080"},
        {"[::1]:8443", "[::1] 8443"},
        {"[fe80::1]", "[fe80::1] 443"},
        {"gw:443", "gw 443"},
        {"gw:80", "gw 80"},
        {"xn--eckwd4c7c.example", "xn--eckwd4c7c.example 443"},
        {"gw.example.", "gw.example. 443"},
        {"my-gw_1~x.example", "my-gw_1~x.example 443"},
        {"[::ffff:192.0.2.1]:443", "[::ffff:192.0.2.1] 443"},
        {"[v1.fe80::a+b]", "[v1.fe80::a+b] 443"},
        {"[v1.x]", "[v1.x] 443"},
        {"[VA0.x:y]:8443", "[VA0.x:y] 8443"},
        {"localhost", "localhost 443"},
        {"LOCALHOST:58080", "LOCALHOST 58080"},
        {"192.168.0.1", "192.168.0.1 443"},
        {"[::1]:443", "[::1] 443"},
        {"xn--wgv71a119e.jp", "xn--wgv71a119e.jp 443"},
        // Every form of an IPv6 address.
        {"[::]", "[::] 443"},
        {"[1:2:3:4:5:6:7:8]", "[1:2:3:4:5:6:7:8] 443"},
        {"[1::]", "[1::] 443"},
        {"[1:2:3:4:5:6:7::]", "[1:2:3:4:5:6:7::] 443"},
        {"[::2:3:4:5:6:7:8]", "[::2:3:4:5:6:7:8] 443"},
        {"[FE80::ABCD:ef01]", "[FE80::ABCD:ef01] 443"},
        {"[1:2:3:4:5:6:192.0.2.1]", "[1:2:3:4:5:6:192.0.2.1] 443"},
        {"[::192.0.2.1]", "[::192.0.2.1] 443"},
        {"[64:ff9b::0.0.0.0]", "[64:ff9b::0.0.0.0] 443"},
        {"[0000:0:0:0:0:0:0:1]", "[0000:0:0:0:0:0:0:1] 443"},
        // Odd, but one server: an empty port is the scheme's, leading zeros
        // count for nothing, however many; escapes and sub-delims are a name's.
        {"gw:", "gw 443"},
        {"[::1]:", "[::1] 443"},
        {"gw:0443", "gw 443"},
        {"gw:00080", "gw 80"},
        {"gw:000443", "gw 443"},
        {"gw:00000000000000000000443", "gw 443"},
        {"gw:65535", "gw 65535"},
        {"gw:0", "gw 0"},
        {"gw:000", "gw 0"},
        {"g%41w", "g%41w 443"},
        {"%7egw", "%7egw 443"},
        {"gw!$&'()*+,;=", "gw!$&'()*+,;= 443"},
        // No server.
        {"", ""},
        {":443", ""},
        {"[]:443", ""},
        {"gw:65536", ""},
        {"gw:065536", ""},
        {"gw:99999", ""},
        {"gw:123456", ""},
        {"gw:99999999999999999999999", ""},
        {"gw:+443", ""},
        {"gw:-1", ""},
        {"gw:44a", ""},
        {"gw: 443", ""},
        {"gw:443:443", ""},
        {"[::1", ""},
        {"[::1]443", ""},
        {"[::1]x:443", ""},
        {"user@gw", ""},
        {"gw/", ""},
        {"gw?x", ""},
        {"gw#x", ""},
        {"g w", ""},
        {"g\tw", ""},
        // A host holds only what a URI's host may (RFC 3986 3.2.2).
        {std::string_view("g\0w", 3), ""},
        {"g\x01w", ""},
        {"gw\r", ""},
        {"gw\n:443", ""},
        {"gw\x7f", ""},
        {"g]w", ""},
        {"gw]:443", ""},
        {"[::1]]", ""},
        {"[[::1]", ""},
        {"[::1\x01]", ""},
        {"[::<1]", ""},
        {"[fe80::1%25eth0]", ""},
        // Brackets hold an IPv6 address or a future literal, nothing else.
        {"[zz]", ""},
        {"[zz]:443", ""},
        {"[gw]", ""},
        {"[1]", ""},
        {"[::1::2]", ""},
        {"[:::]", ""},
        {"[:1]", ""},
        {"[1:]", ""},
        {"[::1:]", ""},
        {"[1:2:3:4:5:6:7:8:9]", ""},
        {"[1:2:3:4:5:6:7]", ""},
        {"[1:2:3:4:5:6:7:8::]", ""},
        {"[1:2:3:4::5:6:7:8]", ""},
        {"[12345::]", ""},
        {"[g::1]", ""},
        {"[::192.0.2.256]", ""},
        {"[::192.0.2.01]", ""},
        {"[::192.0.2]", ""},
        {"[::192.0.2.1.5]", ""},
        {"[192.0.2.1::]", ""},
        {"[1:2:3:4:5:6:7:192.0.2.1]", ""},
        {"[192.0.2.1]", ""},
        {"[v1]", ""},
        {"[v.x]", ""},
        {"[v1.]", ""},
        {"[vg.x]", ""},
        {"[v1.x/y]", ""},
        {"[v1.x]]", ""},
        // An https URI has a host.
        {":", ""},
        {":58080", ""},
        {"g<w", ""},
        {"gw>", ""},
        {"g\"w", ""},
        {"g\\w", ""},
        {"g^w", ""},
        {"g`w", ""},
        {"g{w}", ""},
        {"g|w", ""},
        {"g[w", ""},
        {"gw%", ""},
        {"gw%4", ""},
        {"gw%4:443", ""},
        {"gw%zz", ""},
        {"gw%4g", ""},
        {"g\xc3\xa9w", ""},
    };
    for (const auto& c : cases) {
        // An empty port means the default, leading zeros are skipped however many there are, and 0
        // to 65535 are valid. A bracketed host must be a full IPv6 address, optionally with a
        // dotted IPv4 tail, or a v<hex>.<chars> literal. An unbracketed host allows only
        // unreserved, sub-delim and complete percent-escape characters, so userinfo, paths and raw
        // non-ASCII bytes fail.
        auto a = split_authority(c.value, 443);
        EXPECT_EQ(a ? std::string(a->host) + " " + std::to_string(a->port) : "", c.named)
            << c.value;
    }
}

// A Host or :authority that names no host stands for none; one that names a
// bad host is no such thing.
TEST(Authority, NamesNoHost) {
    const struct {
        std::string_view value;
        bool none;
    } cases[] = {
        {"", true},       {":", true},      {":443", true},   {":0443", true}, {"gw", false},
        {"gw:", false},   {"[::1]", false}, {"[]", false},    {"[zz]", false}, {":x", false},
        {": 443", false}, {":443:", false}, {"@:443", false}, {" ", false},
    };
    // True only for an empty value or a colon with nothing before it and only digits, or nothing,
    // after it. ":x", "[]" and " " name a bad host instead, so they are false.
    for (const auto& c : cases) EXPECT_EQ(vesk::web::names_no_host(c.value), c.none) << c.value;
}

TEST(Authority, SameServer) {
    const struct {
        std::string_view a, b;
        unsigned default_port;
        bool same;
    } cases[] = {
        {"gw", "gw", 443, true},
        {"gw:58080", "GW:58080", 443, true},
        {"gw", "gw:443", 443, true},
        {"gw:80", "gw", 80, true},
        {"localhost:0443", "localhost", 443, true},
        {"[::1]:8443", "[::1]:8443", 443, true},
        {"gw:", "gw", 443, true},
        {"gw", "gw:80", 443, false},
        {"gw:58080", "gw:8443", 443, false},
        {"gw:58080", "evil:58080", 443, false},
        {"gw:58080", "gw.evil:58080", 443, false},
        {"[::1]:8443", "[::2]:8443", 443, false},
        {"gw", "", 443, false},
        // Neither names a server: nothing to agree on.
        {"", "", 443, false},
        {"gw:99999", "gw:99999", 443, false},
        {"localhost:1@evil", "localhost:1@evil", 443, false},
        {"gw<", "gw<", 443, false},
        {"gw%zz", "gw%zz", 443, false},
        {"g\x01w", "g\x01w", 443, false},
        {"gw]", "gw]", 443, false},
        {"gw:000443", "gw", 443, true},
        {"[zz]", "[zz]", 443, false},
        {":443", ":443", 443, false},
        {"[v1.x]:443", "[V1.X]", 443, true},
    };
    // Hosts compare without regard to case, and ports compare after the default is filled in, so
    // gw matches gw:443 with default 443 but not gw:80.
    for (const auto& c : cases)
        EXPECT_EQ(same_authority(c.a, c.b, c.default_port), c.same) << c.a << " " << c.b;
}

}  // namespace
}  // namespace authority_test
