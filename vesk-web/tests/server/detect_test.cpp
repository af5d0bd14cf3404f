#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <system_error>

#include "server/http_serve.h"
#include "server/server.h"

namespace vesk::server {
namespace {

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

TEST(Detect, OnlyAHandshakeRecordStartsTls) {
    EXPECT_EQ(classify_first_byte(0x16), FirstByte::tls_handshake);
    for (unsigned char b : {'G', 'P', 'H', '\0', '\x15', '\x17', '\x80'})
        EXPECT_EQ(classify_first_byte(b), FirstByte::plain_http) << int(b);
}

TEST(Detect, HostFieldIsAHostAndPort) {
    const struct {
        std::string_view value;
        bool valid;
    } cases[] = {
        {"", true},           {"gw", true},        {"192.168.10.1:58080", true},
        {"[::1]:8443", true}, {"[fe80::1]", true}, {"xn--eckwd4c7c.example", true},
        {"a%2Db", true},      {"h:", true},        {"a b", false},
        {"a\tb", false},      {"user@h", false},   {"h/x", false},
        {"h:80:81", false},   {"h:8a", false},     {"[::1", false},
        {"[]", false},        {"[::1]x", false},   {"[::1]:", true},
        {"a%2", false},       {"a%zz", false},     {"\xc3\xa9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_host_field(c.value), c.valid) << c.value;
}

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

TEST(Listener, IsCloseOnExecAndRefusesAPortInUse) {
    asio::ip::tcp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
    int fd = bind_listener(any);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    auto port = ntohs(reinterpret_cast<sockaddr_in&>(addr).sin_port);
    try {
        bind_listener({any.address(), port});
        FAIL() << "second bind succeeded";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EADDRINUSE);
    }
    ::close(fd);
}

}  // namespace
}  // namespace vesk::server
