#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>

#include "common/ws.h"
#include "error/error.h"
#include "loopback.h"
#include "server/http_serve.h"

namespace vesk::server::test {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

std::atomic<int> h1_gone_seen{0};
std::atomic<bool> held_entered{false};  // /held has its request
std::atomic<bool> held_release{false};  // /held may answer
// More than the client's receive window at first: part of it still waits in
// the server's send queue when the server closes, where a reset drops it.
const std::string held_body = [] {
    std::string body(512 * 1024, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    return body;
}();
std::atomic<bool> ws_close_returned{false};
std::mutex ws_events_mutex;
std::string ws_events;  // what /ws-events received, once it saw the end  // 1: the streaming
                        // handler saw client_gone()

// TCP_NODELAY of the server's own socket whose peer is `peer`, as "0"/"1".
std::string nodelay_of(const tcp::endpoint& peer) {
    for (int fd = 3; fd < 1024; ++fd) {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
        tcp::endpoint ep;
        std::memcpy(ep.data(), &addr, std::min<std::size_t>(len, ep.capacity()));
        ep.resize(len);
        if (ep != peer) continue;
        int on = 0;
        socklen_t on_len = sizeof on;
        ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &on_len);
        return on ? "1" : "0";
    }
    return "no socket";
}

// Answers with what it saw of the request; a few paths do more.
web::Task<web::Response> echo(web::Request& req) {
    if (req.path == "/until-gone") {
        web::Response res;
        res.stream = [](web::BodyWriter& w) -> web::Task<void> {
            co_await w.write("first\n");
            asio::steady_timer timer(co_await asio::this_coro::executor);
            for (int i = 0; i < 500 && !w.client_gone(); ++i) {
                timer.expires_after(std::chrono::milliseconds(10));
                co_await timer.async_wait(asio::use_awaitable);
            }
            h1_gone_seen = w.client_gone() ? 1 : -1;
        };
        co_return res;
    }
    if (req.path == "/held") {
        held_entered = true;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (int i = 0; i < 10000 && !held_release; ++i) {
            timer.expires_after(std::chrono::milliseconds(1));
            co_await timer.async_wait(asio::use_awaitable);
        }
        co_return web::Response::text(http::status::ok, held_body);
    }
    if (req.path == "/throw") throw std::runtime_error("handler fault");
    if (req.path == "/upload") {
        req.body_limit = web::kNoBodyLimit;
        auto body = co_await req.read_body();
        co_return web::Response::text(http::status::ok, std::to_string(body.size()));
    }
    if (req.path == "/limited") {
        try {
            auto body = co_await req.read_body();
            co_return web::Response::text(http::status::ok, body);
        } catch (const web::BodyTooLarge&) {
            co_return web::Response::text(http::status::payload_too_large, "too large");
        }
    }
    if (req.path == "/stream") {
        web::Response res;
        res.headers.set(http::field::content_type, "application/json");
        res.stream = [](web::BodyWriter& w) -> web::Task<void> {
            co_await w.write("{\"stdout\":\"a\\n\"}\n");
            co_await w.write("");
            co_await w.write("{\"exit_code\":0}\n");
        };
        co_return res;
    }
    if (req.path == "/ws-cancel") {
        web::Response res = web::Response::empty(http::status::switching_protocols);
        res.on_upgrade = [](std::shared_ptr<web::WebSocket> ws) -> web::Task<void> {
            using namespace asio::experimental::awaitable_operators;
            // A receive that loses the race to a timer is cancelled...
            asio::steady_timer timer(co_await asio::this_coro::executor,
                                     std::chrono::milliseconds(50));
            auto race = ws->receive() || timer.async_wait(asio::use_awaitable);
            auto first = co_await std::move(race);
            std::string verdict = first.index() == 1 ? "timer won" : "message won";
            co_await ws->send_text(std::move(verdict));
            // ...and the next receive still gets the client's message.
            auto msg = co_await ws->receive();
            std::string reply = "got " + (msg ? msg->data : std::string("nothing"));
            co_await ws->send_text(std::move(reply));
            co_await ws->flush();
            co_await ws->close();
        };
        co_return res;
    }
    if (req.path == "/ws-close") {
        web::Response res = web::Response::empty(http::status::switching_protocols);
        res.on_upgrade = [](std::shared_ptr<web::WebSocket> ws) -> web::Task<void> {
            co_await ws->close();
            ws_close_returned = true;
        };
        co_return res;
    }
    if (req.path == "/ws-events") {
        web::Response res = web::Response::empty(http::status::switching_protocols);
        res.on_upgrade = [](std::shared_ptr<web::WebSocket> ws) -> web::Task<void> {
            std::string seen;
            for (;;) {
                auto event = co_await ws->receive_event();
                seen += common::ws::debug_event(event) + " ";
                if (event.kind == web::WsEvent::Kind::end) break;
            }
            std::lock_guard lock(ws_events_mutex);
            ws_events = seen;
        };
        co_return res;
    }
    if (req.path == "/ws-bounded") {
        web::Response res = web::Response::empty(http::status::switching_protocols);
        res.ws.message_max = 8;
        res.on_upgrade = [](std::shared_ptr<web::WebSocket> ws) -> web::Task<void> {
            while (auto msg = co_await ws->receive()) co_await ws->send_text(msg->data);
        };
        co_return res;
    }
    if (req.path == "/ws-pieces") {
        // Answers a binary message with how it came and its bytes, a text
        // message with its text.
        web::Response res = web::Response::empty(http::status::switching_protocols);
        res.ws = {.message_max = 8, .binary_in_pieces = true};
        res.on_upgrade = [](std::shared_ptr<web::WebSocket> ws) -> web::Task<void> {
            std::string whole;
            std::size_t pieces = 0, largest = 0;
            while (auto msg = co_await ws->receive()) {
                if (!msg->binary) {
                    co_await ws->send_text("text:" + msg->data);
                    continue;
                }
                whole += msg->data;
                ++pieces;
                largest = std::max(largest, msg->data.size());
                if (msg->more) continue;
                co_await ws->send_text(std::to_string(pieces) + " pieces, largest " +
                                       std::to_string(largest));
                co_await ws->send_binary(std::exchange(whole, {}));
                pieces = largest = 0;
            }
        };
        co_return res;
    }
    if (req.path == "/ws-one") {
        // Takes one message and asks for no other.
        web::Response res = web::Response::empty(http::status::switching_protocols);
        res.ws.message_max = 8;
        res.on_upgrade = [](std::shared_ptr<web::WebSocket> ws) -> web::Task<void> {
            auto msg = co_await ws->receive();
            std::string reply = "took " + (msg ? msg->data : std::string("nothing"));
            co_await ws->send_text(std::move(reply));
            co_await ws->close();
        };
        co_return res;
    }
    if (req.path == "/ws-first") {
        // Reports the first event and lets the socket go without a Close.
        web::Response res = web::Response::empty(http::status::switching_protocols);
        res.ws = {.message_max = 64, .control_first_ends = true};
        res.on_upgrade = [](std::shared_ptr<web::WebSocket> ws) -> web::Task<void> {
            auto event = co_await ws->receive_event();
            std::lock_guard lock(ws_events_mutex);
            ws_events = common::ws::debug_event(event);
        };
        co_return res;
    }
    if (req.path == "/ws-close-in-background") {
        web::Response res = web::Response::empty(http::status::switching_protocols);
        res.on_upgrade = [](std::shared_ptr<web::WebSocket> ws) -> web::Task<void> {
            ws->close_in_background();
            ws_close_returned = true;
            co_return;
        };
        co_return res;
    }
    if (req.path == "/ws") {
        web::Response res = web::Response::empty(http::status::switching_protocols);
        res.headers.set("x-extra", "kept");
        res.on_upgrade = [](std::shared_ptr<web::WebSocket> ws) -> web::Task<void> {
            while (auto msg = co_await ws->receive()) {
                if (msg->binary)
                    co_await ws->send_binary("bin:" + msg->data);
                else
                    co_await ws->send_text("text:" + msg->data);
            }
        };
        co_return res;
    }
    auto* peer = req.ext.get<web::PeerAddress>();
    if (req.path == "/nodelay" && peer)
        co_return web::Response::text(http::status::ok, nodelay_of(peer->endpoint));
    std::string text = req.method_text + " " + req.path + " ?" + req.query + " v" +
                       std::to_string(req.version) +
                       " peer=" + (peer ? peer->endpoint.address().to_string() : "none") +
                       " host=" + req.header(http::field::host);
    co_return web::Response::text(http::status::ok, text);
}

struct Client {
    asio::io_context io;
    tcp::socket socket{io};
    beast::flat_buffer buffer;
    explicit Client(const tcp::endpoint& ep) { socket.connect(ep); }

    http::response<http::string_body> request(http::verb method, std::string target,
                                              std::string body = {}, bool head = false) {
        http::request<http::string_body> req{method, target, 11};
        req.set(http::field::host, "test");
        if (!body.empty()) {
            req.body() = std::move(body);
            req.prepare_payload();
        }
        http::write(socket, req);
        http::response_parser<http::string_body> parser;
        parser.body_limit(boost::none);
        parser.skip(head);
        http::read(socket, buffer, parser);
        return parser.release();
    }
};

TEST(ServeHttp1, KeepAliveRequestsCarryTheirHeadAndThePeer) {
    LoopbackServer server(echo);
    Client c(server.endpoint());
    auto r1 = c.request(http::verb::get, "/a/b?x=1&y=2");
    EXPECT_EQ(r1.result(), http::status::ok);
    EXPECT_EQ(r1.body(), "GET /a/b ?x=1&y=2 v11 peer=127.0.0.1 host=test");
    auto r2 = c.request(http::verb::delete_, "/c");
    EXPECT_EQ(r2.body(), "DELETE /c ? v11 peer=127.0.0.1 host=test");
    auto r3 = c.request(http::verb::head, "/d", {}, true);
    EXPECT_EQ(r3[http::field::content_length], "38");
    EXPECT_EQ(r3.body(), "");
    // The HEAD answer had no body: the next response parses cleanly.
    EXPECT_EQ(c.request(http::verb::get, "/e").body(), "GET /e ? v11 peer=127.0.0.1 host=test");
}

TEST(ServeHttp1, DualStackListenerSeesIpv4ClientsAsMappedAddresses) {
    LoopbackServer server(echo, std::nullopt, "::");
    Client v4({asio::ip::make_address("127.0.0.1"), server.port()});
    EXPECT_EQ(v4.request(http::verb::get, "/").body(),
              "GET / ? v11 peer=::ffff:127.0.0.1 host=test");
    Client v6({asio::ip::make_address("::1"), server.port()});
    EXPECT_EQ(v6.request(http::verb::get, "/").body(), "GET / ? v11 peer=::1 host=test");
}

TEST(ServeHttp1, BodiesAreReadOnlyUpToTheRoutesLimit) {
    LoopbackServer server(echo);
    Client c(server.endpoint());
    std::string big(3 * 1024 * 1024 + 7, 'x');
    EXPECT_EQ(c.request(http::verb::post, "/upload", big).body(), std::to_string(big.size()));
    auto refused =
        c.request(http::verb::post, "/limited", std::string(web::kDefaultBodyLimit + 1, 'y'));
    EXPECT_EQ(refused.result(), http::status::payload_too_large);
    // A body nobody read is skipped, and the connection goes on.
    Client d(server.endpoint());
    EXPECT_EQ(d.request(http::verb::post, "/a", "unread").result(), http::status::ok);
    EXPECT_EQ(d.request(http::verb::post, "/limited", "small").body(), "small");
}

// A body read whole counts against what its client may make the server hold.
// One that could never fit there is answered 503 with Retry-After, and no more
// of it is read; bodies that fit only one after the other are read so, each
// resuming as the one before gives its room back.
TEST(ServeHttp1, BodiesReadWholeAreBoundByWhatTheClientMayHold) {
    LoopbackServer server(echo);
    {
        Client c(server.endpoint());
        std::string big(40 << 20, 'x');
        auto head =
            "POST /upload HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(big.size()) +
            "\r\n\r\n";
        asio::write(c.socket, asio::buffer(head));
        std::thread writer([&] {
            boost::system::error_code ec;
            asio::write(c.socket, asio::buffer(big), ec);
        });
        http::response_parser<http::string_body> parser;
        boost::system::error_code ec;
        http::read(c.socket, c.buffer, parser, ec);
        c.socket.shutdown(tcp::socket::shutdown_both, ec);
        writer.join();
        auto res = parser.release();
        EXPECT_EQ(res.result(), http::status::service_unavailable);
        EXPECT_EQ(res[http::field::retry_after], "5");
    }
    // Three bodies of 10 MiB from one client do not fit at once.
    std::vector<std::thread> uploads;
    std::vector<std::string> sizes(3);
    for (auto& size : sizes)
        uploads.emplace_back([&server, &size] {
            Client c(server.endpoint());
            size = c.request(http::verb::post, "/upload", std::string(10 << 20, 'y')).body();
        });
    for (auto& t : uploads) t.join();
    EXPECT_EQ(sizes, std::vector<std::string>(3, std::to_string(10 << 20)));
}

TEST(ServeHttp1, ChunkedRequestBodyAndExpectContinue) {
    LoopbackServer server(echo);
    Client c(server.endpoint());
    std::string raw =
        "POST /limited HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n"
        "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
    asio::write(c.socket, asio::buffer(raw));
    http::response<http::string_body> interim, final_;
    http::read(c.socket, c.buffer, interim);
    EXPECT_EQ(interim.result(), http::status::continue_);
    http::read(c.socket, c.buffer, final_);
    EXPECT_EQ(final_.body(), "abcde");
}

TEST(ServeHttp1, StreamedBodyGoesOutChunked) {
    LoopbackServer server(echo);
    Client c(server.endpoint());
    auto r = c.request(http::verb::post, "/stream");
    EXPECT_TRUE(r.chunked());
    EXPECT_EQ(r[http::field::content_type], "application/json");
    EXPECT_EQ(r.body(), "{\"stdout\":\"a\\n\"}\n{\"exit_code\":0}\n");
    EXPECT_EQ(c.request(http::verb::get, "/after").result(), http::status::ok);
}

TEST(ServeHttp1, StreamingHandlerLearnsThatTheClientLeft) {
    LoopbackServer server(echo);
    h1_gone_seen = 0;
    {
        Client c(server.endpoint());
        http::request<http::empty_body> req{http::verb::get, "/until-gone", 11};
        req.set(http::field::host, "t");
        http::write(c.socket, req);
        char buf[512];
        std::string got;
        while (got.find("first") == std::string::npos)
            got.append(buf, c.socket.read_some(asio::buffer(buf)));
    }
    for (int i = 0; i < 500 && h1_gone_seen == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(h1_gone_seen, 1);
}

TEST(ServeHttp1, FaultyHandlerCostsOnlyItsRequest) {
    LoopbackServer server(echo);
    Client c(server.endpoint());
    EXPECT_EQ(c.request(http::verb::get, "/throw").result(), http::status::internal_server_error);
    EXPECT_EQ(c.request(http::verb::get, "/ok").result(), http::status::ok);
}

TEST(ServeHttp1, MalformedRequestsEndOnlyTheirConnection) {
    LoopbackServer server(echo);
    for (const std::string& junk : std::vector<std::string>{
             "GARBAGE\r\n\r\n", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n",
             "GET / HTTP/1.1\r\nBad Header\r\n\r\n", "GET / HTTP/9.9\r\n\r\n",
             "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
             std::string("GET /\0 HTTP/1.1\r\n\r\n", 19), std::string(70000, 'A')}) {
        Client c(server.endpoint());
        boost::system::error_code ec;
        asio::write(c.socket, asio::buffer(junk), ec);
        char buf[256];
        c.socket.read_some(asio::buffer(buf), ec);  // closed or answered, never hangs
    }
    Client ok(server.endpoint());
    EXPECT_EQ(ok.request(http::verb::get, "/").result(), http::status::ok);
}

// Sends the bytes, then reads until the server closes the connection or 20
// seconds pass without a byte.
struct Exchange {
    std::string reply;
    bool closed = false;
};
Exchange exchange(const tcp::endpoint& ep, const std::string& bytes) {
    Client c(ep);
    timeval patience{20, 0};
    ::setsockopt(c.socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    boost::system::error_code ec;
    asio::write(c.socket, asio::buffer(bytes), ec);  // the server may stop reading early
    Exchange out;
    char buf[4096];
    for (;;) {
        auto n = ::recv(c.socket.native_handle(), buf, sizeof buf, 0);
        if (n > 0) {
            out.reply.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        out.closed = n == 0 || errno == ECONNRESET;
        return out;
    }
}

TEST(ServeHttp1, HeadsThatCouldBeReadTwoWaysAreClosedUnanswered) {
    LoopbackServer server(echo);
    const struct {
        const char* name;
        std::string request;
        const char* answer;  // the start of the reply; empty: none
    } cases[] = {
        {"HTTP/1.0 without Host", "GET /a HTTP/1.0\r\n\r\n", "HTTP/1.0 200"},
        {"IP literal Host", "GET /a HTTP/1.1\r\nHost: [::1]:8\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200"},
        {"chunked in any case",
         "POST /upload HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n"
         "Connection: close\r\n\r\n1\r\nx\r\n0\r\n\r\n",
         "HTTP/1.1 200"},
        {"no Host", "GET /a HTTP/1.1\r\n\r\n", ""},
        {"two Hosts", "GET /a HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", ""},
        {"bad Host", "GET /a HTTP/1.1\r\nHost: a b\r\n\r\n", ""},
        {"two Hosts in HTTP/1.0", "GET /a HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", ""},
        {"gzip framing a smuggled request",
         "POST /a HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n"
         "GET /smuggled HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
         ""},
        {"identity", "POST /a HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\n\r\n", ""},
        {"chunked not last",
         "POST /a HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, identity\r\n\r\n"
         "0\r\n\r\n",
         ""},
        {"xchunked", "POST /a HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: xchunked\r\n\r\n", ""},
        {"a coding under chunked",
         "POST /a HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", ""},
        {"coding and length",
         "POST /a HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
         ""},
        {"chunked in HTTP/1.0", "POST /a HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         ""},
        {"short version", "GET / H\r\n\r\n", ""},
        {"short version, bare line feeds", "GET / HTTP/1.\n\n", ""},
        {"fields ended by a bare line feed", "GET / HTTP/1.1\r\nHost: a\r\n\n", ""},
    };
    for (const auto& c : cases) {
        auto got = exchange(server.endpoint(), c.request);
        EXPECT_TRUE(got.closed) << c.name;
        EXPECT_TRUE(got.reply.starts_with(c.answer)) << c.name << ": " << got.reply;
        if (!*c.answer) {
            EXPECT_EQ(got.reply, "") << c.name;
        }
    }
}

// A client whose allowance has no room for one more request, with nothing
// of it waiting on it that could be closed: the request is answered 503 with
// Retry-After and the connection closed, not dropped unanswered.
// Its client's account is full of what nobody waits on (here, charges the
// test holds): the request waits for room, and is served once some is given
// back, instead of being refused.
TEST(ServeHttp1, ARequestWaitsForRoomItsHostWillGiveBack) {
    LoopbackServer server(echo);
    auto account = ClientHold::of(server.endpoint().address());
    auto others = account->take(kClientHoldLimit - account->held() - kConnectionCost - kHttp1Cost);
    ASSERT_TRUE(others);
    asio::io_context io;
    tcp::socket s(io);
    s.connect(server.endpoint());
    // Accepted, it holds its part; the room its request would need is taken.
    for (int i = 0; i < 500 && account->held() != kClientHoldLimit - kHttp1Cost; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto rest = account->take(kHttp1Cost);
    ASSERT_TRUE(rest);
    asio::write(s, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: a\r\n\r\n")));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(s.available(), 0u) << "answered before any room came back";
    rest.release();
    std::string reply;
    asio::read_until(s, asio::dynamic_buffer(reply), "\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;
}

// An answer is charged while it is written (a body its handler made is
// copied into its head), and given back before its connection waits for
// more of its client: the rest of a next head that came in part, the rest of
// a body nobody read.
TEST(ServeHttp1, AnAnswerIsGivenBackBeforeItsConnectionWaits) {
    struct Case {
        const char* name;
        std::string sent;  // a request for /held, then what leaves the server waiting
    };
    const Case cases[] = {
        {"the next head in part", "GET /held HTTP/1.1\r\nHost: a\r\n\r\nGET /a HTTP/1.1\r\nHo"},
        {"a body nobody read, in part",
         "POST /held HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nfirst"},
    };
    LoopbackServer server(echo);
    auto account = ClientHold::of(server.endpoint().address());
    held_release = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto before = account->held();
        Client client(server.endpoint());
        asio::write(client.socket, asio::buffer(c.sent));
        http::response_parser<http::string_body> parser;
        parser.body_limit(boost::none);
        http::read(client.socket, client.buffer, parser);
        ASSERT_EQ(parser.get().body().size(), held_body.size());
        // Its connection, its request and their buffers; not the answer.
        auto most = before + kConnectionCost + kHttp1Cost + (256 << 10);
        for (int i = 0; i < 500 && account->held() > most; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_LE(account->held(), most) << "held " << account->held() - before;
    }
    held_release = false;
}

// A head past 64 KiB (its request line and empty line included), however
// its lines came, is answered 431 and the connection closed, the answer read
// whole although the client was still sending; within the limit, whatever its
// shape, the request is served.
TEST(ServeHttp1, HeadsPastTheLimitAreAnswered431) {
    LoopbackServer server(echo);
    const std::string start = "GET /a HTTP/1.1\r\nHost: a\r\nConnection: close\r\n";
    auto fields = [](std::size_t count, std::size_t size, const char* name = "X-R") {
        std::string out;
        for (std::size_t i = 0; i < count; ++i)
            out += std::string(name) + ": " + std::string(size, 'v') + "\r\n";
        return out;
    };
    // A head of `total` bytes.
    auto head_of = [&](std::size_t total) {
        return start + fields(1, total - start.size() - 7 - 2) + "\r\n";
    };
    const struct {
        const char* what;
        std::string request;
        const char* answer;
    } cases[] = {
        {"one field of 66,000 bytes", start + fields(1, 66000) + "\r\n", "HTTP/1.1 431"},
        {"one field of 100,000 bytes", start + fields(1, 100000) + "\r\n", "HTTP/1.1 431"},
        {"20 fields of 4,000 bytes", start + fields(20, 4000) + "\r\n", "HTTP/1.1 431"},
        {"a head that never ends", start + fields(1, 1 << 20), "HTTP/1.1 431"},
        {"a request line of 70,000 bytes",
         "GET /" + std::string(70000, 'p') + " HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 431"},
        {"one byte past the limit", head_of(65536 + 1), "HTTP/1.1 431"},
        {"at the limit", head_of(65536), "HTTP/1.1 200"},
        {"one byte below it", head_of(65536 - 1), "HTTP/1.1 200"},
        {"one field of 60,000 bytes", start + fields(1, 60000) + "\r\n", "HTTP/1.1 200"},
        {"600 small fields", start + fields(600, 60) + "\r\n", "HTTP/1.1 200"},
        {"a cookie of 60,000 bytes", start + fields(1, 60000, "Cookie") + "\r\n", "HTTP/1.1 200"},
    };
    for (const auto& c : cases) {
        auto got = exchange(server.endpoint(), c.request);
        EXPECT_TRUE(got.reply.starts_with(c.answer)) << c.what << ": " << got.reply.substr(0, 80);
        EXPECT_TRUE(got.closed) << c.what;
        if (std::string_view(c.answer).ends_with("431")) {
            EXPECT_NE(got.reply.find("\r\nConnection: close\r\n"), std::string::npos) << c.what;
            EXPECT_TRUE(got.reply.ends_with("\r\n\r\n")) << c.what;
        }
    }
}

TEST(ServeHttp1, ChunkLinesAndTrailersAreBoundLikeTheHead) {
    LoopbackServer server(echo);
    const std::string head =
        "POST /upload HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string last =
        "POST /upload HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nConnection: "
        "close\r\n\r\n";
    const std::string unread = "POST /a HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string endless(1 << 20, 'e');
    const struct {
        const char* name;
        std::string request;
        const char* answer;
    } cases[] = {
        {"long extension", last + "1;x=" + std::string(60000, 'e') + "\r\nx\r\n0\r\n\r\n",
         "HTTP/1.1 200"},
        {"long trailer", last + "1\r\nx\r\n0\r\nT: " + std::string(60000, 'e') + "\r\n\r\n",
         "HTTP/1.1 200"},
        {"endless extension, body read", head + "1;x=" + endless, ""},
        {"endless chunk size, body read", head + "1" + std::string(1 << 20, '0'), ""},
        {"endless trailer, body read", head + "1\r\nx\r\n0\r\nT: " + endless, ""},
        // The handler answers before the body is looked at.
        {"endless extension, body unread", unread + "1;x=" + endless, "HTTP/1.1 200"},
        {"endless trailer, body unread", unread + "0\r\nT: " + endless, "HTTP/1.1 200"},
    };
    for (const auto& c : cases) {
        auto got = exchange(server.endpoint(), c.request);
        EXPECT_TRUE(got.reply.starts_with(c.answer)) << c.name << ": " << got.reply.substr(0, 80);
        if (!*c.answer) {
            EXPECT_EQ(got.reply, "") << c.name;
        }
        if (std::string_view(c.name).starts_with("endless")) {
            EXPECT_TRUE(got.closed) << c.name;
        }
    }
}

TEST(ServeHttp1, WebSocketUpgradeEchoes) {
    LoopbackServer server(echo);
    asio::io_context io;
    beast::websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(server.endpoint());
    beast::websocket::response_type upgrade;
    ws.handshake(upgrade, "localhost", "/ws");
    EXPECT_EQ(upgrade[http::field::upgrade], "websocket");
    EXPECT_EQ(upgrade["x-extra"], "kept");
    beast::flat_buffer buf;
    for (int i = 0; i < 3; ++i) {
        ws.text(true);
        ws.write(asio::buffer(std::string("line ") + std::to_string(i) + "\n"));
        ws.binary(true);
        ws.write(asio::buffer(std::string("\x00\x01", 2)));
    }
    for (int i = 0; i < 3; ++i) {
        ws.read(buf);
        EXPECT_TRUE(ws.got_text());
        EXPECT_EQ(beast::buffers_to_string(buf.data()), "text:line " + std::to_string(i) + "\n");
        buf.consume(buf.size());
        ws.read(buf);
        EXPECT_TRUE(ws.got_binary());
        EXPECT_EQ(beast::buffers_to_string(buf.data()), std::string("bin:\x00\x01", 6));
        buf.consume(buf.size());
    }
    ws.close(beast::websocket::close_code::normal);
}

TEST(ServeHttp1, CancelledWebSocketReceiveLosesNoMessage) {
    LoopbackServer server(echo);
    asio::io_context io;
    beast::websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(server.endpoint());
    ws.handshake("localhost", "/ws-cancel");
    beast::flat_buffer buf;
    ws.read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), "timer won");
    buf.consume(buf.size());
    ws.write(asio::buffer(std::string("hello")));
    ws.read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), "got hello");
    boost::system::error_code ec;
    ws.read(buf, ec);
    EXPECT_EQ(ec, beast::websocket::error::closed);
}

TEST(ServeHttp1, WebSocketCloseReturnsWhenThePeerNeverAnswers) {
    LoopbackServer server(echo);
    ws_close_returned = false;
    asio::io_context io;
    beast::websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(server.endpoint());
    ws.handshake("localhost", "/ws-close");
    // This client reads nothing more, so it never answers the server's Close.
    for (int i = 0; i < 100 && !ws_close_returned; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(ws_close_returned);
}

std::string wait_ws_events() {
    for (int i = 0; i < 300; ++i) {
        {
            std::lock_guard lock(ws_events_mutex);
            if (!ws_events.empty()) return std::exchange(ws_events, {});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "<nothing>";
}

TEST(ServeHttp1, WebSocketTellsAPeersCloseFromALostConnection) {
    LoopbackServer server(echo);
    {
        asio::io_context io;
        beast::websocket::stream<tcp::socket> ws(io);
        ws.next_layer().connect(server.endpoint());
        ws.handshake("localhost", "/ws-events");
        ws.binary(true);
        ws.write(asio::buffer(std::string("ab")));
        ws.close({beast::websocket::close_code::normal, "bye"});
    }
    EXPECT_EQ(wait_ws_events(), "Binary(2 bytes) Close(1000, \"bye\") End ");
    {
        asio::io_context io;
        beast::websocket::stream<tcp::socket> ws(io);
        ws.next_layer().connect(server.endpoint());
        ws.handshake("localhost", "/ws-events");
        ws.text(true);
        ws.write(asio::buffer(std::string("x")));
        ws.next_layer().close();  // no Close frame
    }
    auto seen = wait_ws_events();
    EXPECT_EQ(seen.rfind("Text(\"x\") Error(", 0), 0u) << seen;
    EXPECT_TRUE(seen.ends_with(") End ")) << seen;
}

TEST(ServeHttp1, WebSocketMessagesPastTheRoutesBoundCloseWith1009) {
    LoopbackServer server(echo);
    asio::io_context io;
    beast::websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(server.endpoint());
    ws.handshake("localhost", "/ws-bounded");
    beast::flat_buffer buf;
    ws.write(asio::buffer(std::string("12345678")));
    ws.read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), "12345678");
    buf.consume(buf.size());
    ws.write(asio::buffer(std::string("123456789")));
    boost::system::error_code ec;
    ws.read(buf, ec);
    EXPECT_EQ(ec, beast::websocket::error::closed);
    EXPECT_EQ(ws.reason().code, beast::websocket::close_code::too_big);
}

// Where the route takes binary messages in pieces, one of any length passes
// in pieces of at most 64 KiB however it was framed, while text keeps its
// bound, over frames too.
TEST(ServeHttp1, WebSocketBinaryMessagesComeInPiecesTextStaysBounded) {
    LoopbackServer server(echo);
    asio::io_context io;
    beast::websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(server.endpoint());
    ws.handshake("localhost", "/ws-pieces");
    ws.read_message_max(0);
    std::string data(1 << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
    beast::flat_buffer buf;
    auto reply = [&] {
        ws.read(buf);
        auto text = beast::buffers_to_string(buf.data());
        buf.consume(buf.size());
        return text;
    };
    auto expect_pieces = [&](const char* framing) {
        auto how = reply();
        std::size_t pieces = std::stoul(how);
        std::size_t largest = std::stoul(how.substr(how.rfind(' ')));
        EXPECT_GE(pieces, 16u) << framing << ": " << how;
        EXPECT_LE(largest, 64u * 1024) << framing << ": " << how;
        EXPECT_TRUE(reply() == data) << framing;
    };
    ws.binary(true);
    ws.write(asio::buffer(data));
    expect_pieces("one frame");
    ws.write_some(false, asio::buffer(data.data(), 100));
    ws.write_some(false, asio::buffer(data.data() + 100, 300000));
    ws.write_some(true, asio::buffer(data.data() + 300100, data.size() - 300100));
    expect_pieces("three frames");
    ws.binary(true);
    ws.write(asio::buffer(std::string()));
    EXPECT_EQ(reply(), "1 pieces, largest 0");
    EXPECT_EQ(reply(), "");
    ws.text(true);
    ws.write(asio::buffer(std::string("12345678")));
    EXPECT_EQ(reply(), "text:12345678");
    ws.write_some(false, asio::buffer(std::string("12345")));
    ws.write_some(true, asio::buffer(std::string("6789")));
    boost::system::error_code ec;
    ws.read(buf, ec);
    EXPECT_EQ(ec, beast::websocket::error::closed);
    EXPECT_EQ(ws.reason().code, beast::websocket::close_code::too_big);
}

// Messages are read only as the handler asks for them: what it never asked
// for is never held (here, it would have been refused as too long).
TEST(ServeHttp1, WebSocketReadsNoMessageAhead) {
    LoopbackServer server(echo);
    asio::io_context io;
    beast::websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(server.endpoint());
    ws.handshake("localhost", "/ws-one");
    ws.write(asio::buffer(std::string("1")));
    ws.write(asio::buffer(std::string("123456789")));
    beast::flat_buffer buf;
    ws.read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), "took 1");
    boost::system::error_code ec;
    ws.read(buf, ec);
    EXPECT_EQ(ec, beast::websocket::error::closed);
    EXPECT_EQ(ws.reason().code, beast::websocket::close_code::none);
}

// Where the route asks for it, a control frame before any message is the
// session's first event, and the connection goes without any answer: no
// Pong, no Close in reply. A data message first is an ordinary message;
// the handle let go after it drops the connection without a Close too.
TEST(ServeHttp1, WebSocketControlFrameFirstIsReportedAndDroppedUnanswered) {
    using Client = beast::websocket::stream<tcp::socket>;
    struct Case {
        std::function<void(Client&)> send;
        std::string event;
    } cases[] = {
        {[](Client& ws) { ws.ping("hi"); }, "Ping(\"hi\")"},
        {[](Client& ws) { ws.pong("po"); }, "Pong(\"po\")"},
        {[](Client& ws) {
             boost::system::error_code ec;
             ws.close({beast::websocket::close_code::normal, "bye"}, ec);
         },
         "Close(1000, \"bye\")"},
        {[](Client& ws) { ws.write(asio::buffer(std::string("file"))); }, "Text(\"file\")"},
        {[](Client& ws) {
             ws.binary(true);
             ws.write(asio::buffer(std::string("ab")));
         },
         "Binary(2 bytes)"},
    };
    LoopbackServer server(echo);
    for (auto& c : cases) {
        asio::io_context io;
        Client ws(io);
        ws.next_layer().connect(server.endpoint());
        ws.handshake("localhost", "/ws-first");
        std::vector<std::string> pongs;
        ws.control_callback([&](beast::websocket::frame_type kind, beast::string_view payload) {
            if (kind == beast::websocket::frame_type::pong) pongs.emplace_back(payload);
        });
        c.send(ws);
        EXPECT_EQ(wait_ws_events(), c.event);
        if (ws.is_open()) {
            beast::flat_buffer buf;
            boost::system::error_code ec;
            ws.read(buf, ec);
            EXPECT_NE(ec, beast::websocket::error::closed) << c.event << ": a Close came";
            EXPECT_TRUE(ec) << c.event;
        }
        EXPECT_EQ(pongs, std::vector<std::string>{}) << c.event;
    }
}

TEST(ServeHttp1, WebSocketCloseInBackgroundWaitsForNoReply) {
    LoopbackServer server(echo);
    ws_close_returned = false;
    asio::io_context io;
    beast::websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(server.endpoint());
    ws.handshake("localhost", "/ws-close-in-background");
    // The handler is done before this client has read anything...
    for (int i = 0; i < 300 && !ws_close_returned; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(ws_close_returned);
    // ...and its Close is on the wire all the same.
    beast::flat_buffer buf;
    boost::system::error_code ec;
    ws.read(buf, ec);
    EXPECT_EQ(ec, beast::websocket::error::closed);
    EXPECT_EQ(ws.reason().code, beast::websocket::close_code::none);
}

TEST(ServeTls, Tls13ServesAndOlderIsRefused) {
    TestCertificate certificate;
    LoopbackServer server(echo, setup_tls(certificate.cert, certificate.key));

    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    asio::ssl::stream<tcp::socket> tls(io, ctx);
    tls.next_layer().connect(server.endpoint());
    tls.handshake(asio::ssl::stream_base::client);
    EXPECT_EQ(std::string(SSL_get_version(tls.native_handle())), "TLSv1.3");
    http::request<http::string_body> req{http::verb::get, "/tls", 11};
    req.set(http::field::host, "h");
    http::write(tls, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(tls, buf, res);
    EXPECT_EQ(res.body(), "GET /tls ? v11 peer=127.0.0.1 host=h");

    asio::ssl::context old_ctx(asio::ssl::context::tls_client);
    SSL_CTX_set_max_proto_version(old_ctx.native_handle(), TLS1_2_VERSION);
    asio::ssl::stream<tcp::socket> old(io, old_ctx);
    old.next_layer().connect(server.endpoint());
    boost::system::error_code ec;
    old.handshake(asio::ssl::stream_base::client, ec);
    EXPECT_TRUE(ec);
}

// Without it each new connection's first answer waited ~40 ms for the
// client's delayed acknowledgement.
TEST(ServeTls, AcceptedConnectionsSendWithoutNaglesDelay) {
    LoopbackServer plain(echo);
    Client c(plain.endpoint());
    EXPECT_EQ(c.request(http::verb::get, "/nodelay").body(), "1");

    TestCertificate certificate;
    LoopbackServer server(echo, setup_tls(certificate.cert, certificate.key));
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    asio::ssl::stream<tcp::socket> tls(io, ctx);
    tls.next_layer().connect(server.endpoint());
    tls.handshake(asio::ssl::stream_base::client);
    http::request<http::string_body> req{http::verb::get, "/nodelay", 11};
    req.set(http::field::host, "h");
    http::write(tls, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(tls, buf, res);
    EXPECT_EQ(res.body(), "1");
}

TEST(ServeTls, WebSocketOverTls) {
    TestCertificate certificate;
    LoopbackServer server(echo, setup_tls(certificate.cert, certificate.key));
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    beast::websocket::stream<asio::ssl::stream<tcp::socket>> ws(io, ctx);
    beast::get_lowest_layer(ws).connect(server.endpoint());
    ws.next_layer().handshake(asio::ssl::stream_base::client);
    ws.handshake("localhost", "/ws");
    ws.write(asio::buffer(std::string("over tls")));
    beast::flat_buffer buf;
    ws.read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), "text:over tls");
    ws.close(beast::websocket::close_code::normal);
}

TEST(ServeTls, PeerThatEndsItsSideWithoutCloseNotifyIsLetGo) {
    TestCertificate certificate;
    LoopbackServer server(echo, setup_tls(certificate.cert, certificate.key));
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    asio::ssl::stream<tcp::socket> tls(io, ctx);
    tls.next_layer().connect(server.endpoint());
    tls.handshake(asio::ssl::stream_base::client);
    // The body never comes: the server answers, then finds the peer gone.
    std::string head = "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n";
    asio::write(tls, asio::buffer(head));
    tls.next_layer().shutdown(tcp::socket::shutdown_send);
    int fd = tls.next_layer().native_handle();
    bool closed = false;
    for (int polls = 0; polls < 50 && !closed; ++polls) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        char buf[4096];
        closed = ::recv(fd, buf, sizeof buf, 0) <= 0;
    }
    EXPECT_TRUE(closed) << "the server still holds the connection";
}

// The server closes after an answer to "Connection: close". Bytes of the
// client that arrive after the server last read would make that close a
// reset, which drops what of the answer is still in the server's send
// queue: the answer must arrive whole and the connection end cleanly
// whatever the client sent meanwhile. The client is OpenSSL straight on the
// socket, so what it sends goes out at once.
TEST(ServeTls, ClosingAnswerArrivesWholeWhateverTheClientSentMeanwhile) {
    TestCertificate certificate;
    LoopbackServer server(echo, setup_tls(certificate.cert, certificate.key));
    enum class Meanwhile { nothing, close_notify, another_request };
    struct Case {
        const char* name;
        Meanwhile meanwhile;
    };
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                          SSL_CTX_free);
    for (auto c :
         {Case{"nothing", Meanwhile::nothing}, Case{"its close_notify", Meanwhile::close_notify},
          Case{"another request", Meanwhile::another_request}}) {
        SCOPED_TRACE(c.name);
        held_entered = false;
        held_release = false;
        asio::io_context io;
        tcp::socket socket(io);
        socket.connect(server.endpoint());
        int fd = socket.native_handle();
        std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
        SSL_set_fd(ssl.get(), fd);
        ASSERT_EQ(SSL_connect(ssl.get()), 1);
        std::string_view request = "GET /held HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
        ASSERT_GT(SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())), 0);
        for (int i = 0; i < 10000 && !held_entered; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(held_entered);
        // The server has read the request and reads nothing while it waits.
        if (c.meanwhile == Meanwhile::close_notify) SSL_shutdown(ssl.get());
        if (c.meanwhile == Meanwhile::another_request) {
            std::string_view next = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
            ASSERT_GT(SSL_write(ssl.get(), next.data(), static_cast<int>(next.size())), 0);
        }
        // Acknowledged: in the server's receive queue.
        for (int i = 0, queued = 1; i < 10000 && queued > 0; ++i) {
            ::ioctl(fd, TIOCOUTQ, &queued);
            if (queued > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        held_release = true;

        char buf[16384];
        if (c.meanwhile == Meanwhile::close_notify) {
            // Having sent its close_notify, OpenSSL drops what it reads: count
            // the records' bytes instead.
            std::size_t received = 0;
            ssize_t n;
            errno = 0;
            while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
                received += static_cast<std::size_t>(n);
            EXPECT_EQ(n, 0) << std::strerror(errno);
            EXPECT_GT(received, held_body.size());
            continue;
        }
        std::string answer;
        int n;
        while ((n = SSL_read(ssl.get(), buf, sizeof buf)) > 0) answer.append(buf, n);
        // The server's close_notify, after the whole answer.
        EXPECT_EQ(SSL_get_error(ssl.get(), n), SSL_ERROR_ZERO_RETURN);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 100);
        EXPECT_TRUE(answer.ends_with("\r\n\r\n" + held_body)) << answer.size();
        // Then the end of the connection, not a reset.
        errno = 0;
        EXPECT_EQ(::recv(fd, buf, 1, 0), 0) << std::strerror(errno);
    }
}

TEST(ServeTls, PlainRequestsAreRedirected) {
    TestCertificate certificate;
    LoopbackServer server(echo, setup_tls(certificate.cert, certificate.key));
    Client c(server.endpoint());
    http::request<http::string_body> req{http::verb::post, "/status?a=b", 11};
    req.set(http::field::host, "192.168.10.1:58080");
    req.body() = "ignored";
    req.prepare_payload();
    http::write(c.socket, req);
    http::response<http::string_body> res;
    http::read(c.socket, c.buffer, res);
    EXPECT_EQ(res.result(), http::status::permanent_redirect);
    EXPECT_EQ(res[http::field::location], "https://192.168.10.1:58080/status?a=b");
}

int open_descriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

bool wait_for_descriptors(int expected) {
    for (int i = 0; i < 500; ++i) {
        if (open_descriptors() == expected) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A connection that waits for its next request holds no task: it must still
// close when its client goes, and when the server goes, and leave nothing
// behind (ASan's leak check sees what would).
TEST(ServeTls, IdleConnectionsCloseWithTheirClientOrTheServer) {
    TestCertificate certificate;
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    tcp::socket(io).open(tcp::v4());  // the clients' reactor opens its descriptors
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        int before = open_descriptors();
        std::optional<LoopbackServer> server;
        if (tls)
            server.emplace(echo, setup_tls(certificate.cert, certificate.key));
        else
            server.emplace(echo);
        int with_listener = open_descriptors();
        std::vector<std::unique_ptr<asio::ssl::stream<tcp::socket>>> clients;
        for (int i = 0; i < 6; ++i) {
            auto& c =
                clients.emplace_back(std::make_unique<asio::ssl::stream<tcp::socket>>(io, ctx));
            c->next_layer().connect(server->endpoint());
            if (tls) c->handshake(asio::ssl::stream_base::client);
            for (int r = 0; r < 2; ++r) {
                http::request<http::string_body> req{http::verb::get, "/idle", 11};
                req.set(http::field::host, "h");
                beast::flat_buffer buf;
                http::response<http::string_body> res;
                if (tls) {
                    http::write(*c, req);
                    http::read(*c, buf, res);
                } else {
                    http::write(c->next_layer(), req);
                    http::read(c->next_layer(), buf, res);
                }
                EXPECT_EQ(res.body(), "GET /idle ? v11 peer=127.0.0.1 host=h");
            }
        }
        // Both ends of each connection are ours, and the server's one watch
        // on its idle connections.
        EXPECT_TRUE(wait_for_descriptors(with_listener + 13)) << open_descriptors();
        // One leaves with a reset, two with an orderly close.
        clients[0]->next_layer().set_option(asio::socket_base::linger(true, 0));
        for (int i = 0; i < 3; ++i) clients[i]->next_layer().close();
        EXPECT_TRUE(wait_for_descriptors(with_listener + 7)) << open_descriptors();
        server.reset();
        EXPECT_EQ(open_descriptors(), before + 3);
    }
}

// Idle connections of one client, all in the parking lot, closed at once while
// its allowance is full: each one woken by its close asks room for a request,
// as does the client's other work, and the room-maker takes the client's
// other idle connections out of the lot to close them, on threads of their
// own, while the lot's thread still goes through the events that named them.
// Each connection must be taken out, and its TLS state freed, once: taken
// twice, it was used after its free (ASan tells), and the optimised build
// crashed in SSL_free.
TEST(ServeTls, IdleConnectionsClosedAtOnceForRoomEndOnce) {
    TestCertificate certificate;
    LoopbackServer server(echo, setup_tls(certificate.cert, certificate.key));
    auto account = ClientHold::of(server.endpoint().address());
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    tcp::socket(io).open(tcp::v4());  // the clients' reactor opens its descriptors
    int before = open_descriptors();
    auto served = [&] {
        auto c = std::make_unique<asio::ssl::stream<tcp::socket>>(io, ctx);
        c->next_layer().connect(server.endpoint());
        c->handshake(asio::ssl::stream_base::client);
        http::request<http::string_body> req{http::verb::get, "/idle", 11};
        req.set(http::field::host, "h");
        http::write(*c, req);
        beast::flat_buffer buf;
        http::response<http::string_body> res;
        http::read(*c, buf, res);
        EXPECT_EQ(res.result(), http::status::ok);
        return c;
    };
    constexpr int kClients = 200;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::unique_ptr<asio::ssl::stream<tcp::socket>>> clients;
        for (int i = 0; i < kClients; ++i) clients.push_back(served());
        // No room left: each woken connection makes room from the idle ones.
        for (int i = 0; i < 500 && account->held() != kClients * kConnectionCost; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        auto filler = account->take(kClientHoldLimit - account->held());
        ASSERT_TRUE(filler);
        // Idle for a second, all of them are in the lot.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        for (auto& c : clients) c->next_layer().close();
        // And so does the client's other work, from a thread of its own.
        std::vector<HoldCharge> work;
        for (int i = 0; i < kClients; ++i) work.push_back(account->take(kConnectionCost));
        EXPECT_TRUE(wait_for_descriptors(before + 1)) << open_descriptors();
        work.clear();
        filler.release();
    }
    // Nothing is held for them any more, and the server still serves.
    for (int i = 0; i < 500 && account->held() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(account->held(), 0u);
    served();
}

// An idle connection closed for room says so with its close_notify, also
// after one of its requests waited at the door for its client's allowance:
// the wait's own way of leaving once took the place of the lot's for good,
// and the room-maker then shut the connection down with no word to its
// client, who cannot tell that from a cut.
TEST(ServeTls, AnIdleConnectionClosedForRoomAfterAWaitEndsWithCloseNotify) {
    TestCertificate certificate;
    LoopbackServer server(echo, setup_tls(certificate.cert, certificate.key));
    auto account = ClientHold::of(server.endpoint().address());
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    asio::ssl::stream<tcp::socket> c(io, ctx);
    c.next_layer().connect(server.endpoint());
    c.handshake(asio::ssl::stream_base::client);
    beast::flat_buffer buf;
    auto get = [&] {
        http::request<http::string_body> req{http::verb::get, "/idle", 11};
        req.set(http::field::host, "h");
        http::write(c, req);
        http::response<http::string_body> res;
        http::read(c, buf, res);
        EXPECT_EQ(res.result(), http::status::ok);
    };
    auto idle_in_the_lot = [&] {
        for (int i = 0; i < 500 && account->held() != kConnectionCost; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(account->held(), kConnectionCost);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    };
    get();
    idle_in_the_lot();
    {
        // Its next request finds the allowance full of what nobody waits on.
        auto filler = account->take(kClientHoldLimit - account->held());
        ASSERT_TRUE(filler);
        http::request<http::string_body> req{http::verb::get, "/idle", 11};
        req.set(http::field::host, "h");
        http::write(c, req);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_EQ(c.next_layer().available(), 0u) << "answered before any room came back";
    }
    http::response<http::string_body> res;
    http::read(c, buf, res);
    EXPECT_EQ(res.result(), http::status::ok);
    idle_in_the_lot();
    // Room is made from it.
    auto filler = account->take(kClientHoldLimit - account->held());
    ASSERT_TRUE(filler);
    auto work = account->take(kConnectionCost);
    EXPECT_TRUE(work);
    char byte;
    boost::system::error_code ec;
    c.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
}

TEST(ServeTls, MissingFilesFailWithTheStepAndOpenSslsReason) {
    TestCertificate certificate;
    try {
        setup_tls(certificate.cert, certificate.dir.string() + "/missing.pem");
        FAIL() << "no error";
    } catch (const std::exception& e) {
        auto text = diagnostic(e);
        EXPECT_NE(text.find("could not load the private key"), std::string::npos) << text;
        EXPECT_NE(text.find("Caused by:"), std::string::npos) << text;
        EXPECT_NE(text.find("No such file"), std::string::npos) << text;
    }
    TestCertificate other;
    EXPECT_THROW(setup_tls(certificate.cert, other.key), Error);
}

}  // namespace
}  // namespace vesk::server::test

namespace vesk::server::test {
namespace {

// A task that ends without ever waiting is the one whose last reference to
// its stop goes with its own frame: asio still uses the signal's memory after
// that (under ASan this test failed with a heap-use-after-free).
TEST(RequestStopTask, SignalOutlivesATaskHoldingItsLastReference) {
    asio::io_context io;
    std::weak_ptr<RequestStop> seen;
    for (int i = 0; i < 50; ++i) {
        auto stop = std::make_shared<RequestStop>();
        seen = stop;
        auto& signal = stop->signal;
        auto task = [](std::shared_ptr<RequestStop> s) -> asio::awaitable<void> {
            s->running = true;
            co_return;
        };
        asio::co_spawn(io, task(stop), detached_stoppable(io.get_executor(), stop, signal));
    }
    io.run();
    EXPECT_TRUE(seen.expired());
}

}  // namespace
}  // namespace vesk::server::test
