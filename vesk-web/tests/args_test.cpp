/*
 * Tests the command-line parser: defaults, bundled and repeated flags, value forms, subnet lists,
 * error messages, usage and debug text, and the once-only store for parsed Args. parse and
 * error_of wrap parse_args. error_of returns the ArgsError message, or "(no error)" when parsing
 * succeeds, so each failing case compares one string.
 */
#include "args.h"

#include <gtest/gtest.h>

namespace args_test {
namespace {

using namespace vesk;
namespace ip = boost::asio::ip;

Args parse(std::vector<std::string> v) { return parse_args(v); }

std::string error_of(std::vector<std::string> v) {
    try {
        parse_args(v);
    } catch (const ArgsError& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(Args, Defaults) {
    Args a = parse({});
    EXPECT_TRUE(a.allowed_subnets.empty());
    // By default the server listens on every IPv6 address, "::", at port 58080.
    EXPECT_EQ(a.listen_addr, ip::tcp::endpoint(ip::make_address("::"), 58080));
    EXPECT_EQ(a.tls_key, "/etc/korvane/vesk_web/tls/key.pem");
    EXPECT_EQ(a.tls_cert, "/etc/korvane/vesk_web/tls/cert.pem");
    EXPECT_EQ(a.verbose, 0);
    EXPECT_FALSE(a.help);
}

TEST(Args, ValuesAndCounts) {
    struct Case {
        std::vector<std::string> argv;
        unsigned verbose;
        bool help;
    } cases[] = {
        {{"-vvvv"}, 4, false},     {{"-v", "-v", "--verbose", "-v"}, 4, false},
        {{"-vh"}, 1, true},        {{"--help", "-vv"}, 2, true},
        {{"-vvvvvvvv"}, 8, false},
    };
    for (const auto& c : cases) {
        Args a = parse(c.argv);
        EXPECT_EQ(a.verbose, c.verbose) << c.argv[0];
        EXPECT_EQ(a.help, c.help) << c.argv[0];
    }
    // 300 flags cap verbose at 255 instead of wrapping, which would give 300 - 256 = 44.
    std::vector<std::string> many(300, "-v");
    EXPECT_EQ(parse(many).verbose, 255);

    EXPECT_EQ(parse({"--tls-key=/a/k.pem"}).tls_key, "/a/k.pem");
    EXPECT_EQ(parse({"--tls-key", "/a/k.pem"}).tls_key, "/a/k.pem");
    EXPECT_EQ(parse({"--tls-key", "-v"}).tls_key, "-v");  // a value may look like an option
    EXPECT_EQ(parse({"--tls-cert=a=b"}).tls_cert, "a=b");
    // A repeated option keeps its last value.
    EXPECT_EQ(parse({"--tls-cert", "x", "--tls-cert", "y"}).tls_cert, "y");
    EXPECT_EQ(parse({"--listen-addr", "0.0.0.0:8443"}).listen_addr,
              ip::tcp::endpoint(ip::make_address("0.0.0.0"), 8443));
    // An IPv6 listen address needs brackets around the host.
    EXPECT_EQ(parse({"--listen-addr=[::1]:1"}).listen_addr,
              ip::tcp::endpoint(ip::make_address("::1"), 1));
    // A bare "--" ends options and leaves every field at its default.
    EXPECT_TRUE(parse({"--"}).allowed_subnets.empty());
}

TEST(Args, AllowedSubnets) {
    // Each --allowed-subnets option yields one inner list split on single spaces, so two options
    // give two lists.
    Args a =
        parse({"--allowed-subnets", "10.0.0.0/8 192.168.1.7/24", "--allowed-subnets=fd00::/8"});
    ASSERT_EQ(a.allowed_subnets.size(), 2u);
    ASSERT_EQ(a.allowed_subnets[0].size(), 2u);
    EXPECT_EQ(a.allowed_subnets[0][1].to_string(), "192.168.1.7/24");  // host bits kept
    EXPECT_EQ(a.allowed_subnets[1][0].to_string(), "fd00::/8");

    const IpNetwork& net = a.allowed_subnets[0][1];
    EXPECT_TRUE(net.contains(ip::make_address("192.168.1.200")));
    EXPECT_FALSE(net.contains(ip::make_address("192.168.2.1")));
    // An IPv4-mapped IPv6 address is not inside an IPv4 network.
    EXPECT_FALSE(net.contains(ip::make_address("::ffff:192.168.1.1")));
    EXPECT_TRUE(parse_allowed_subnets("0.0.0.0/0")[0].contains(ip::make_address("1.2.3.4")));
    EXPECT_TRUE(parse_allowed_subnets("fe80::/10")[0].contains(ip::make_address("febf::1")));

    // Each bad input is refused with the same message: a missing prefix, doubled or trailing
    // separators, empty text, an oversized or overlong prefix, a short or zero-padded address, a
    // sign, a host name, a zone suffix and a tab separator.
    for (const char* bad :
         {"10.0.0.1", "10.0.0.0/8  10.1.0.0/16", "10.0.0.0/8 ", "", "10.0.0.0/33", "10.0.0.0/008",
          "::/129", "::/0128", "10.0.0/8", "010.0.0.0/8", "10.0.0.0/+8", "host/8",
          "fe80::1%eth0/64", "10.0.0.0/8\t10.1.0.0/16"}) {
        EXPECT_EQ(error_of({"--allowed-subnets", bad}),
                  "invalid argument to option `--allowed-subnets`: invalid IP address syntax")
            << bad;
    }
    // A zero-padded prefix passes up to two digits for IPv4 and three for IPv6, whereas /008 and
    // /0128 above fail.
    for (const char* good : {"10.0.0.0/08", "::/128", "::/000", "1.2.3.4/32"})
        EXPECT_NO_THROW(parse_allowed_subnets(good)) << good;
}

// The first offending argument in order is reported, so --help does not suppress an error and "-v
// x --nope" reports x.
TEST(Args, Errors) {
    struct Case {
        std::vector<std::string> argv;
        std::string message;
    } cases[] = {
        {{"--nope"}, "unrecognized option `--nope`"},
        {{"--nope=1"}, "unrecognized option `--nope`"},
        {{"--help", "--nope"}, "unrecognized option `--nope`"},
        {{"-vxv"}, "unrecognized option `-x`"},
        {{"-Vh"}, "unrecognized option `-V`"},
        {{"--tls-key"}, "missing argument to option `--tls-key`"},
        {{"--allowed-subnets"}, "missing argument to option `--allowed-subnets`"},
        {{"-v", "--listen-addr"}, "missing argument to option `--listen-addr`"},
        {{"--verbose=1"}, "option `--verbose` does not accept an argument"},
        {{"--help="}, "option `--help` does not accept an argument"},
        {{"--listen-addr", "localhost:58080"},
         "invalid argument to option `--listen-addr`: invalid socket address syntax"},
        {{"--listen-addr", "10.0.0.1"},
         "invalid argument to option `--listen-addr`: invalid socket address syntax"},
        {{"--listen-addr", "::1:80"},
         "invalid argument to option `--listen-addr`: invalid socket address syntax"},
        {{"--listen-addr", "1.2.3.4:65536"},
         "invalid argument to option `--listen-addr`: invalid socket address syntax"},
        {{"--listen-addr", "[1.2.3.4]:80"},
         "invalid argument to option `--listen-addr`: invalid socket address syntax"},
        {{"free"}, "unexpected free argument `free`"},
        {{"-"}, "unexpected free argument `-`"},
        {{"--", "-v"}, "unexpected free argument `-v`"},
        {{"-v", "x", "--nope"}, "unexpected free argument `x`"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.argv), c.message) << c.argv.back();
}

TEST(Args, UsageAndDebugText) {
    std::string u = usage_text("/usr/bin/vesk-web");
    EXPECT_TRUE(u.starts_with("Usage: /usr/bin/vesk-web [OPTIONS]\n\nOptional arguments:\n"));
    // The option descriptions wrap onto continuation lines indented 29 spaces, and the whole usage
    // text is exactly 10 lines.
    EXPECT_NE(u.find("\n" + std::string(29, ' ') + "space-separated subnets"), std::string::npos);
    EXPECT_TRUE(u.ends_with("  -h, --help                 print help message\n"));
    EXPECT_EQ(std::count(u.begin(), u.end(), '\n'), 10);

    Args a = parse({"--allowed-subnets", "10.0.0.0/8 ::/0", "-vv"});
    EXPECT_EQ(debug_text(a),
              "Args { allowed_subnets: [[10.0.0.0/8, ::/0]], listen_addr: [::]:58080, "
              "tls_key: \"/etc/korvane/vesk_web/tls/key.pem\", tls_cert: "
              "\"/etc/korvane/vesk_web/tls/cert.pem\", verbose: 2, help: false }");
}

}  // namespace
}  // namespace args_test

namespace args_test {
namespace {

// OnceValue exits with code 101 and prints its message when read before set or set twice. On a
// second set, the formatter's text for the rejected value follows the message. EXPECT_EXIT runs
// the call in a child, so the parent's value stays set.
TEST(ArgsOnce, SecondSetAndEarlyReadAreFatal) {
    vesk::common::OnceValue<vesk::Args> once{"args init should have been called",
                                             "args init should only be called once"};
    EXPECT_EXIT(once.get(), ::testing::ExitedWithCode(101),
                "^args init should have been called\n$");
    // GCC 12 false positive at -O3: bounds past any object in the inlined copy of "..." + string.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
    once.set(vesk::Args{}, [](const vesk::Args& a) { return " " + vesk::debug_text(a); });
#pragma GCC diagnostic pop
    EXPECT_EQ(once.get().listen_addr.port(), 58080);
    vesk::Args second;
    second.verbose = 3;
    EXPECT_EXIT(
        once.set(second, [](const vesk::Args& a) { return " " + vesk::debug_text(a); }),
        ::testing::ExitedWithCode(101),
        "^args init should only be called once Args \\{ allowed_subnets: \\[\\], .* verbose: 3, "
        "help: false \\}\n$");
}

}  // namespace
}  // namespace args_test
