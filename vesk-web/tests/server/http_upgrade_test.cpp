/*
 * Tests the two steps that answer a plain HTTP request on the TLS port. redirect_host picks the
 * host to send the client to, from the request's headers or its target. http_upgrade_redirect
 * turns that host and the target into either a 308 to the https URI or a 400 in plain text. Both
 * tests are table-driven, with each row named so a failing one says which it is. The second
 * table's host column is optional, like redirect_host's result, so it covers the case of no host
 * at all.
 */
#include "server/http_upgrade.h"

#include <gtest/gtest.h>

#include <vector>

namespace vesk::server {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Inserts in list order and keeps repeated names, so a row can test which of two Forwarded headers
// counts.
web::http::fields make_fields(const Fields& list) {
    web::http::fields f;
    for (const auto& [name, value] : list) f.insert(name, value);
    return f;
}

// One row: the headers and target given, and the host expected, or nullopt where no source yields
// one.
struct HostCase {
    const char* what;
    Fields headers;
    std::string target;
    std::optional<std::string> host;
};

TEST(RedirectHost, FirstSourceThatYieldsAValueWins) {
    const std::vector<HostCase> cases = {
        {"Host with port", {{"Host", "192.168.10.1:58080"}}, "/status?a=1", "192.168.10.1:58080"},
        {"X-Forwarded-Host over Host",
         {{"Host", "192.168.10.1"}, {"X-Forwarded-Host", "10.0.0.5:8443"}},
         "/",
         "10.0.0.5:8443"},
        {"Forwarded over both, quotes removed",
         {{"Host", "a"}, {"X-Forwarded-Host", "b"}, {"Forwarded", "for=1.2.3.4; HOST=\"c:1\""}},
         "/",
         "c:1"},
        {"host pairs after a comma are ignored",
         {{"Forwarded", "for=1.2.3.4, host=late"}, {"Host", "h"}},
         "/",
         "h"},
        {"first host pair of the first element",
         {{"Forwarded", "proto=http;host=first;host=second"}},
         "/",
         "first"},
        {"only the first Forwarded header counts",
         {{"Forwarded", "for=x"}, {"Forwarded", "host=y"}, {"Host", "h"}},
         "/",
         "h"},
        {"non-visible Host is skipped", {{"Host", "h\x01"}}, "http://t.example:81/x", "t.example"},
        {"non-visible X-Forwarded-Host is skipped",
         {{"X-Forwarded-Host", "bad\x7f"}, {"Host", "good"}},
         "/",
         "good"},
        {"empty X-Forwarded-Host still wins", {{"X-Forwarded-Host", ""}, {"Host", "h"}}, "/", ""},
        {"target authority without user and port",
         {},
         "http://user@example.com:8080/p?q",
         "example.com"},
        {"bracketed IPv6 target", {}, "http://[fe80::1]:80/", "[fe80::1]"},
        {"no host at all", {}, "/index.html", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(redirect_host(make_fields(c.headers), c.target), c.host) << c.what;
}

// One row: for a 308 the last field holds the expected Location, otherwise the expected 400 body.
struct RedirectCase {
    const char* what;
    std::optional<std::string> host;
    std::string target;
    unsigned status;
    std::string location_or_body;
};

// Paths under /api/ are refused before the host is checked, while '/api' itself and upper-case
// '/API/' redirect like any other path. The host must be an authority that names a server. That
// means no user info, and brackets only around an IPv6 address or a 'v' literal with its dot. The
// port must be at most 65535 by value, whatever its leading zeros. The Location keeps the host
// exactly as sent, empty port and zeros included. It takes path and query from the target, using
// '/' where the path is empty.
TEST(HttpUpgradeRedirect, AnswersEveryPlainRequest) {
    const std::string api_refusal =
        "Refusing http /api url; consider changing token that was sent in plain text\n";
    const std::vector<RedirectCase> cases = {
        {"port and query kept", "192.168.10.1:58080", "/status?x=1&y", 308,
         "https://192.168.10.1:58080/status?x=1&y"},
        {"host without port", "192.168.10.1", "/", 308, "https://192.168.10.1/"},
        {"empty target path", "h", "http://h", 308, "https://h/"},
        {"absolute target keeps path and query", "h:1", "http://other/a/b?c", 308,
         "https://h:1/a/b?c"},
        {"IPv6 host", "[::1]:58080", "/x", 308, "https://[::1]:58080/x"},
        {"/api without slash redirects", "h", "/api", 308, "https://h/api"},
        {"upper-case API redirects", "h", "/API/wlan", 308, "https://h/API/wlan"},
        {"/api/ refused", "h", "/api/wlan/scan", 400, api_refusal},
        {"/api/ refused with query", "h", "/api/?token=x", 400, api_refusal},
        {"/api/ refused even without a valid host", "bad host", "/api/x", 400, api_refusal},
        {"no host", std::nullopt, "/", 400, "No host found in request"},
        {"empty host", "", "/", 400, "empty string"},
        {"space in host", "a b", "/", 400, "invalid uri character"},
        {"quote in host", "a\"b", "/", 400, "invalid uri character"},
        {"path in host", "a/b", "/", 400, "invalid authority"},
        {"unbracketed IPv6", "::1", "/", 400, "invalid authority"},
        {"unbalanced bracket", "[::1", "/", 400, "invalid authority"},
        // An https URI has a host; brackets hold an IPv6 address or a future literal.
        {"port without host", ":443", "/x", 400, "invalid authority"},
        {"colon without host", ":", "/x", 400, "invalid authority"},
        {"user info without host", "u@:443", "/x", 400, "invalid authority"},
        {"no address in brackets", "[zz]:443", "/x", 400, "invalid authority"},
        {"two gaps in an IPv6 address", "[1::2::3]", "/x", 400, "invalid authority"},
        {"future literal without its dot", "[v1]", "/x", 400, "invalid authority"},
        {"future literal", "[v1.x]:8443", "/x", 308, "https://[v1.x]:8443/x"},
        {"IPv6 with an IPv4 end", "[::ffff:192.0.2.1]", "/x", 308, "https://[::ffff:192.0.2.1]/x"},
        {"trailing dot", "gw.example.", "/x", 308, "https://gw.example./x"},
        {"Japanese name in punycode", "xn--wgv71a119e.jp:58080", "/x", 308,
         "https://xn--wgv71a119e.jp:58080/x"},
        {"upper case", "GW:58080", "/x", 308, "https://GW:58080/x"},
        // A host names a server: no user info, a port of at most 65535.
        {"user info", "u@gw", "/x", 400, "invalid authority"},
        {"user info of a known host", "a@localhost", "/top?a=1", 400, "invalid authority"},
        {"empty user info", "@localhost", "/x", 400, "invalid authority"},
        {"user info before an IPv6 address", "u:p@[::1]:8443", "/x", 400, "invalid authority"},
        {"port above 65535", "localhost:65536", "/x", 400, "invalid port"},
        {"port above 65535 after zeros", "localhost:0065536", "/x", 400, "invalid port"},
        {"six-digit port", "localhost:100000", "/x", 400, "invalid port"},
        {"long port", "localhost:99999999999999999999", "/x", 400, "invalid port"},
        {"IPv6 with a port above 65535", "[::1]:65536", "/x", 400, "invalid port"},
        {"largest port", "localhost:65535", "/x", 308, "https://localhost:65535/x"},
        {"largest port after zeros", "localhost:00065535", "/x", 308,
         "https://localhost:00065535/x"},
        {"https port", "localhost:443", "/x", 308, "https://localhost:443/x"},
        {"plain name", "localhost", "/x", 308, "https://localhost/x"},
        {"IPv6 with a port", "[::1]:8443", "/x", 308, "https://[::1]:8443/x"},
        {"IPv4 with a port", "10.0.0.5:8443", "/x", 308, "https://10.0.0.5:8443/x"},
        {"empty port", "localhost:", "/x", 308, "https://localhost:/x"},
        {"port 0", "localhost:0", "/x", 308, "https://localhost:0/x"},
    };
    for (const auto& c : cases) {
        auto res = http_upgrade_redirect(c.host, c.target);
        EXPECT_EQ(static_cast<unsigned>(res.status), c.status) << c.what;
        // A redirect must carry an empty body; a refusal gives its reason in the body, labelled as
        // UTF-8 plain text.
        if (c.status == 308) {
            EXPECT_EQ(res.headers[web::http::field::location], c.location_or_body) << c.what;
            EXPECT_EQ(res.body, "") << c.what;
        } else {
            EXPECT_EQ(res.body, c.location_or_body) << c.what;
            EXPECT_EQ(res.headers[web::http::field::content_type], "text/plain; charset=utf-8")
                << c.what;
        }
    }
}

}  // namespace
}  // namespace vesk::server
