/*
 * Table-driven tests of the server's protocol detection and request helpers: matching the HTTP/2
 * preface against however many bytes have arrived, sorting a connection by its first byte,
 * checking a Host field, splitting a request target into path and query, binding a listener, and
 * rate-limiting the log lines for failed accepts. Each table row is fed to the function under test
 * and compared with its expected result, with the input streamed into the failure message so a
 * failing row names itself. The accept-failure tests drive AcceptFailures with times built from
 * one start point, so no test waits on the clock.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <system_error>

#include "../common/test_support.h"
#include "server/http_serve.h"
#include "server/server.h"

namespace vesk::server {
namespace {

// A received prefix shorter than the preface is incomplete rather than a mismatch, and the whole
// preface is HTTP/2 whatever follows it. A byte that departs from the preface makes the connection
// HTTP/1: "P" is incomplete, but "POST" differs at its second byte and is HTTP/1.
TEST(Detect, PrefaceDecidesTheProtocol) {
    const std::string preface(kH2Preface);
    const struct {
        std::string received;
        Preface expected;
    } cases[] = {
        {preface, Preface::http2},
        {preface + "\x00\x00\x12\x04", Preface::http2},
        {"P", Preface::incomplete},
        {preface.substr(0, 23), Preface::incomplete},
        {"PRI * HTTP/1.1\r\n", Preface::http1},
        {"GET / HTTP/1.1\r\n", Preface::http1},
        {"POST", Preface::http1},
        {std::string("\x16\x03\x01", 3), Preface::http1},
    };
    for (const auto& c : cases) EXPECT_EQ(match_h2_preface(c.received), c.expected) << c.received;
}

// Only the one value tested first counts as the start of TLS; every other byte in the list goes to
// plain HTTP, including zero and the values next to it.
TEST(Detect, OnlyAHandshakeRecordStartsTls) {
    EXPECT_EQ(classify_first_byte(0x16), FirstByte::tls_handshake);
    for (unsigned char b : {'G', 'P', 'H', '\0', '\x15', '\x17', '\x80'})
        EXPECT_EQ(classify_first_byte(b), FirstByte::plain_http) << int(b);
}

// An https URI has a host (not "" or ":443"), and brackets hold an IPv6
// address or a future literal.
TEST(Detect, HostFieldIsAHostAndPort) {
    const struct {
        std::string_view value;
        bool valid;
    } cases[] = {
        {"", false},          {"gw", true},        {"192.168.10.1:58080", true},
        {"[::1]:8443", true}, {"[fe80::1]", true}, {"xn--eckwd4c7c.example", true},
        {"a%2Db", true},      {"h:", true},        {"a b", false},
        {"a\tb", false},      {"user@h", false},   {"h/x", false},
        {"h:80:81", false},   {"h:8a", false},     {"[::1", false},
        {"[]", false},        {"[::1]x", false},   {"[::1]:", true},
        {"a%2", false},       {"a%zz", false},     {"\xc3\xa9", false},
        {":443", false},      {":", false},        {"[zz]", false},
        {"[zz]:443", false},  {"[v1]", false},     {"[v1.x]", true},
        {"gw:99999", false},
    };
    // A port must be at most 65535 ('gw:99999' fails) but may be empty ('h:' and '[::1]:' pass). A
    // percent escape needs two hex digits, and bytes outside ASCII are refused.
    for (const auto& c : cases) EXPECT_EQ(valid_host_field(c.value), c.valid) << c.value;
}

// set_target keeps the target as sent and fills in path and query. An absolute-form target loses
// its scheme and authority, and an empty path becomes '/'. Only the first '?' splits, so '/a?b?c'
// gives path '/a' and query 'b?c'.
TEST(Detect, TargetSplitsIntoPathAndQuery) {
    const struct {
        std::string target, path, query;
    } cases[] = {
        {"/", "/", ""},
        {"/a/b?x=1&y", "/a/b", "x=1&y"},
        {"/a?", "/a", ""},
        {"/a?b?c", "/a", "b?c"},
        {"http://h:1/p?q", "/p", "q"},
        {"https://h", "/", ""},
        {"http://h?q=1", "/", "q=1"},
    };
    for (const auto& c : cases) {
        web::Request req;
        set_target(req, c.target);
        EXPECT_EQ(req.target, c.target);
        EXPECT_EQ(req.path, c.path) << c.target;
        EXPECT_EQ(req.query, c.query) << c.target;
    }
}

// Binding port 0 lets the system pick a free port. The test reads that port back and binds it a
// second time, expecting bind_listener to throw a system_error carrying EADDRINUSE. The first
// descriptor must be both close-on-exec and non-blocking.
TEST(Listener, IsCloseOnExecAndRefusesAPortInUse) {
    asio::ip::tcp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
    int fd = bind_listener(any);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    // The address is read as IPv4 because the listener was bound to 127.0.0.1.
    auto port = ntohs(reinterpret_cast<sockaddr_in&>(addr).sin_port);
    try {
        bind_listener({any.address(), port});
        FAIL() << "second bind succeeded";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EADDRINUSE);
    }
    ::close(fd);
}

// A failure with no line in the last second is logged at once; later ones are counted, and the
// count includes the failure that writes the line, giving 3 at 1000 ms. The failure at 1800 ms
// comes within a second of the warning at 1600 ms, so it is held, and the accept at 1900 ms stays
// silent too; the accept at 2600 ms reports it. At 9001 ms a warning follows the error at once,
// with a count of zero.
TEST(Listener, AcceptFailuresAreToldOnceASecondAndOnceWhenTheyEnd) {
    test::LogCapture log("vesk_web::server");
    AcceptFailures failures;
    const auto t0 = AcceptFailures::Clock::now();
    auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
    const std::string emfile = "Too many open files";
    const struct {
        int ms;
        bool accepted;
        std::string line;  // what this event writes, "" for nothing
    } events[] = {
        {0, false, "error Could not accept client!: Too many open files"},
        {100, false, ""},
        {999, false, ""},
        {1000, false,
         "error Could not accept client!: Too many open files (3 times since the "
         "last report)"},
        {1500, false, ""},
        {1600, true, "warning Accepting clients again (1 failed accepts since the last report)"},
        {1700, true, ""},
        // Failing again within a second of the last line: kept for the next.
        {1800, false, ""},
        {1900, true, ""},
        {2600, true, "warning Accepting clients again (1 failed accepts since the last report)"},
        {2700, true, ""},
        {9000, false, "error Could not accept client!: Too many open files"},
        {9001, true, "warning Accepting clients again (0 failed accepts since the last report)"},
    };
    // seen marks how much of the log the earlier events wrote, so each row checks only what its
    // own event added.
    std::size_t seen = 0;
    for (const auto& e : events) {
        if (e.accepted)
            failures.accepted(at(e.ms));
        else
            failures.failed(emfile, at(e.ms));
        auto text = log.text();
        EXPECT_EQ(text.substr(seen), e.line.empty() ? "" : e.line + "\n") << e.ms;
        seen = text.size();
    }
}

// With 800 failures over ten seconds, lines come out about once a second: eleven in all, counting
// the warning from the accept at ten seconds. The first line tells of one failure, and each later
// line carries a count in parentheses. These counts must add up to 800, so no failure is lost or
// counted twice.
TEST(Listener, AFullDescriptorTableWritesALineASecond) {
    test::LogCapture log("vesk_web::server");
    AcceptFailures failures;
    const auto t0 = AcceptFailures::Clock::now();
    // Eight workers retrying every 100 ms for ten seconds.
    for (int ms = 0; ms < 10000; ms += 100)
        for (int worker = 0; worker < 8; ++worker)
            failures.failed("Too many open files", t0 + std::chrono::milliseconds(ms + worker));
    failures.accepted(t0 + std::chrono::seconds(10));
    auto text = log.text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 11) << text;
    long told = 1;
    // Each '(' opens a count, and stol reads the number right after it.
    for (std::size_t at = 0; (at = text.find('(', at)) != std::string::npos; ++at)
        told += std::stol(text.substr(at + 1));
    EXPECT_EQ(told, 800) << text;
}

}  // namespace
}  // namespace vesk::server
