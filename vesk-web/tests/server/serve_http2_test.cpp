#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>

#include <atomic>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>

#include "loopback.h"
#include "server/http_serve.h"

namespace vesk::server::test {
namespace {

using asio::ip::tcp;
namespace http = web::http;

std::atomic<int> gone_seen{0};  // 1: the stream handler saw client_gone()

web::Task<web::Response> h2_handler(web::Request& req) {
    if (req.path == "/upload") {
        req.body_limit = web::kNoBodyLimit;
        auto body = co_await req.read_body();
        co_return web::Response::text(http::status::ok, std::to_string(body.size()));
    }
    if (req.path == "/discard" || req.path == "/discard-later") {
        // Reads the body piece by piece, keeping none of it; "later" takes
        // two pieces, then lets the rest come while nothing reads it (as an
        // upload passed to a helper that is slow to start).
        std::size_t n = 0;
        if (req.path == "/discard-later") {
            for (int i = 0; i < 2; ++i)
                if (auto chunk = co_await req.body->next_chunk()) n += chunk->size();
            asio::steady_timer timer(co_await asio::this_coro::executor);
            timer.expires_after(std::chrono::milliseconds(300));
            co_await timer.async_wait(asio::use_awaitable);
        }
        while (auto chunk = co_await req.body->next_chunk()) n += chunk->size();
        co_return web::Response::text(http::status::ok, std::to_string(n));
    }
    if (req.path == "/digest-later") {
        // As "/discard-later", but says what came, in what order, and the
        // largest piece it was handed.
        std::uint64_t n = 0, sum = 0, largest = 0;
        auto take = [&](const std::string& chunk) {
            for (unsigned char ch : chunk) sum = sum * 31 + ch;
            n += chunk.size();
            largest = std::max<std::uint64_t>(largest, chunk.size());
        };
        for (int i = 0; i < 2; ++i)
            if (auto chunk = co_await req.body->next_chunk()) take(*chunk);
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(std::chrono::milliseconds(300));
        co_await timer.async_wait(asio::use_awaitable);
        while (auto chunk = co_await req.body->next_chunk()) take(*chunk);
        co_return web::Response::text(http::status::ok, std::to_string(n) + " " +
                                                            std::to_string(sum) + " " +
                                                            std::to_string(largest));
    }
    if (req.path == "/stream") {
        web::Response res;
        res.stream = [](web::BodyWriter& w) -> web::Task<void> {
            for (int i = 0; i < 3; ++i) co_await w.write("line " + std::to_string(i) + "\n");
        };
        co_return res;
    }
    if (req.path == "/until-gone") {
        web::Response res;
        res.stream = [](web::BodyWriter& w) -> web::Task<void> {
            co_await w.write("first\n");
            asio::steady_timer timer(co_await asio::this_coro::executor);
            for (int i = 0; i < 500 && !w.client_gone(); ++i) {
                timer.expires_after(std::chrono::milliseconds(10));
                co_await timer.async_wait(asio::use_awaitable);
            }
            gone_seen = w.client_gone() ? 1 : -1;
        };
        co_return res;
    }
    if (req.path == "/pieces") {
        // A 1 MiB answer read a piece at a time, as a large file is.
        struct Pieces final : web::BodySource {
            std::size_t left = 1 << 20;
            web::Task<std::optional<std::string>> next_chunk() override {
                if (left == 0) co_return std::nullopt;
                auto n = std::min<std::size_t>(left, 64 << 10);
                left -= n;
                co_return std::string(n, 'p');
            }
        };
        web::Response res;
        res.pieces = std::make_shared<Pieces>();
        res.pieces_size = 1 << 20;
        co_return res;
    }
    if (req.path == "/cookie")
        co_return web::Response::text(http::status::ok, req.header(http::field::cookie));
    auto* peer = req.ext.get<web::PeerAddress>();
    co_return web::Response::text(
        http::status::ok, req.method_text + " " + req.path + " ?" + req.query + " v" +
                              std::to_string(req.version) +
                              " peer=" + (peer ? peer->endpoint.address().to_string() : "none") +
                              " host=" + req.header(http::field::host));
}

// A blocking HTTP/2 client with prior knowledge, enough to drive the server.
class H2Client {
public:
    struct Reply {
        int status = 0;
        std::map<std::string, std::string> headers;
        std::string body;
        bool closed = false;
        uint32_t error = 0;
    };

    explicit H2Client(const tcp::endpoint& ep) : socket_(io_) {
        socket_.connect(ep);
        nghttp2_session_callbacks* cb;
        nghttp2_session_callbacks_new(&cb);
        nghttp2_session_callbacks_set_on_header_callback(
            cb, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl,
                   const uint8_t* v, size_t vl, uint8_t, void* u) {
                auto& r = static_cast<H2Client*>(u)->replies[f->hd.stream_id];
                std::string name(reinterpret_cast<const char*>(n), nl);
                std::string value(reinterpret_cast<const char*>(v), vl);
                if (name == ":status")
                    r.status = std::stoi(value);
                else
                    r.headers[name] = value;
                return 0;
            });
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
            cb, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t len, void* u) {
                static_cast<H2Client*>(u)->replies[id].body.append(reinterpret_cast<const char*>(d),
                                                                   len);
                return 0;
            });
        nghttp2_session_callbacks_set_on_frame_recv_callback(
            cb, [](nghttp2_session* s, const nghttp2_frame* f, void* u) {
                if (f->hd.type == NGHTTP2_GOAWAY) {
                    static_cast<H2Client*>(u)->goaway_error = f->goaway.error_code;
                    static_cast<H2Client*>(u)->goaway_last = f->goaway.last_stream_id;
                }
                // The widest a stream's window was, as each WINDOW_UPDATE came.
                if (f->hd.type == NGHTTP2_WINDOW_UPDATE && f->hd.stream_id == 0)
                    ++static_cast<H2Client*>(u)->updates[0];
                if (f->hd.type == NGHTTP2_WINDOW_UPDATE && f->hd.stream_id > 0) {
                    ++static_cast<H2Client*>(u)->updates[f->hd.stream_id];
                    auto& most = static_cast<H2Client*>(u)->widest[f->hd.stream_id];
                    most = std::max(
                        most, nghttp2_session_get_stream_remote_window_size(s, f->hd.stream_id));
                }
                return 0;
            });
        nghttp2_session_callbacks_set_on_stream_close_callback(
            cb, [](nghttp2_session*, int32_t id, uint32_t error, void* u) {
                auto& r = static_cast<H2Client*>(u)->replies[id];
                r.closed = true;
                r.error = error;
                return 0;
            });
        // Pads each DATA frame with `pad` bytes (the PADDED flag and its
        // length byte too), as far as the frame's room allows.
        nghttp2_session_callbacks_set_select_padding_callback(
            cb, [](nghttp2_session*, const nghttp2_frame* f, size_t most, void* u) -> ssize_t {
                auto pad = static_cast<H2Client*>(u)->pad;
                if (f->hd.type != NGHTTP2_DATA || pad < 0)
                    return static_cast<ssize_t>(f->hd.length);
                return static_cast<ssize_t>(std::min(most, f->hd.length + pad + 1));
            });
        nghttp2_option* option;
        nghttp2_option_new(&option);
        // Lets the tests send header lists past what the server takes.
        nghttp2_option_set_max_send_header_block_length(option, 1 << 20);
        nghttp2_session_client_new2(&session_, cb, this, option);
        nghttp2_option_del(option);
        nghttp2_session_callbacks_del(cb);
        nghttp2_settings_entry s{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 16 * 1024 * 1024};
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &s, 1);
        nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 16 * 1024 * 1024);
    }
    ~H2Client() { nghttp2_session_del(session_); }

    int32_t submit(std::string method, std::string path, const std::string* body = nullptr,
                   const std::vector<std::pair<const char*, std::string>>& extra = {},
                   uint8_t extra_flags = NGHTTP2_NV_FLAG_NONE) {
        std::string scheme = "http", authority = "test";
        std::vector<nghttp2_nv> nva = {nv(":method", method), nv(":path", path),
                                       nv(":scheme", scheme), nv(":authority", authority)};
        for (const auto& [n, v] : extra) nva.push_back(nv(n, v, extra_flags));
        nghttp2_data_provider provider{};
        if (body) {
            provider.source.ptr = const_cast<std::string*>(body);
            provider.read_callback = [](nghttp2_session*, int32_t id, uint8_t* buf, size_t len,
                                        uint32_t* flags, nghttp2_data_source* src,
                                        void* u) -> ssize_t {
                auto* b = static_cast<std::string*>(src->ptr);
                if (static_cast<H2Client*>(u)->paused.contains(id)) return NGHTTP2_ERR_DEFERRED;
                auto& sent = static_cast<H2Client*>(u)->sent_[id];
                // Room for the padding: nghttp2 pads a frame only within
                // what its windows let go.
                if (auto pad = static_cast<H2Client*>(u)->pad; pad >= 0)
                    len -= std::min<std::size_t>(len - 1, pad + 1);
                auto n = std::min(len, b->size() - sent);
                std::memcpy(buf, b->data() + sent, n);
                sent += n;
                if (sent == b->size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
                return static_cast<ssize_t>(n);
            };
        }
        return nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                      body ? &provider : nullptr, nullptr);
    }

    // Exchanges frames until the condition holds; false when the server closed.
    bool pump(const std::function<bool()>& done, int quiet_ms = 10000) {
        for (;;) {
            flush();
            if (done()) return true;
            // A stalled exchange fails the test instead of hanging it.
            pollfd p{socket_.native_handle(), POLLIN, 0};
            if (::poll(&p, 1, quiet_ms) != 1) return false;
            char buf[16384];
            boost::system::error_code ec;
            auto n = socket_.read_some(asio::buffer(buf), ec);
            if (ec) return false;
            if (nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(buf), n) < 0)
                return false;
        }
    }
    // Exchanges frames for a while, whatever comes.
    void drain(std::chrono::milliseconds ms) {
        auto end = std::chrono::steady_clock::now() + ms;
        auto over = [&] { return std::chrono::steady_clock::now() >= end; };
        while (!over()) pump(over, 20);
    }
    void resume(int32_t id) {
        paused.erase(id);
        nghttp2_session_resume_data(session_, id);
    }
    Reply& wait(int32_t id) {
        pump([&] { return replies[id].closed; });
        return replies[id];
    }
    void flush() {
        const uint8_t* data;
        ssize_t n;
        while ((n = nghttp2_session_mem_send(session_, &data)) > 0)
            asio::write(socket_, asio::buffer(data, static_cast<std::size_t>(n)));
    }
    nghttp2_session* session() { return session_; }
    tcp::socket& socket() { return socket_; }

    std::map<int32_t, Reply> replies;
    std::map<int32_t, int32_t> widest;  // stream id: its widest window
    std::map<int32_t, int> updates;     // stream id: the WINDOW_UPDATEs it was sent
    std::set<int32_t> paused;           // streams whose body waits for resume()
    uint32_t goaway_error = 0;          // of the server's GOAWAY
    int32_t goaway_last = 0;
    int pad = -1;                       // padding of DATA frames; -1: none

private:
    static nghttp2_nv nv(const char* n, const std::string& v,
                         uint8_t flags = NGHTTP2_NV_FLAG_NONE) {
        return {reinterpret_cast<uint8_t*>(const_cast<char*>(n)),
                reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), std::strlen(n), v.size(),
                flags};
    }

    asio::io_context io_;
    tcp::socket socket_;
    nghttp2_session* session_ = nullptr;
    std::map<int32_t, std::size_t> sent_;
};

TEST(ServeHttp2, PrefaceSelectsHttp2WithTheAdvertisedSettings) {
    LoopbackServer server(h2_handler);
    H2Client c(server.endpoint());
    auto a = c.submit("GET", "/a?x=1");
    auto b = c.submit("HEAD", "/b");
    auto& ra = c.wait(a);
    EXPECT_EQ(ra.status, 200);
    EXPECT_EQ(ra.body, "GET /a ?x=1 v20 peer=127.0.0.1 host=test");
    auto& rb = c.wait(b);
    EXPECT_EQ(rb.headers["content-length"], "38");
    EXPECT_EQ(rb.body, "");
    auto cookie =
        c.submit("GET", "/cookie", nullptr, {{"cookie", "id=abc"}, {"cookie", "other=1"}});
    EXPECT_EQ(c.wait(cookie).body, "id=abc; other=1");
    auto* s = c.session();
    EXPECT_EQ(nghttp2_session_get_remote_settings(s, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS),
              200u);
    // Each stream's window starts small and is widened as its client's
    // account has room; the connection's is 1 MiB.
    EXPECT_EQ(nghttp2_session_get_remote_settings(s, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE), 16384u);
    EXPECT_EQ(nghttp2_session_get_remote_window_size(s), 1048576);
    EXPECT_EQ(nghttp2_session_get_remote_settings(s, NGHTTP2_SETTINGS_MAX_FRAME_SIZE), 16384u);
    EXPECT_EQ(nghttp2_session_get_remote_settings(s, NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE),
              65536u);
}

// A header list counts as the setting counts it (name, value and 32 bytes a
// field), repeated fields in full, although the compression table sends each
// copy in one byte. One past the advertised size is answered 431, and the
// connection goes on.
TEST(ServeHttp2, HeaderListsPastTheAdvertisedSizeAreAnswered431) {
    LoopbackServer server(h2_handler);
    H2Client c(server.endpoint());
    // Small enough for the client to put in its table, so that each copy is
    // sent in one byte.
    const std::string value(3000, 'v');
    struct Case {
        int copies;
        std::size_t pad;  // of one more field, to land on the size wanted
        int status;
    };
    // The pseudo-fields ":method GET", ":path /a", ":scheme http",
    // ":authority test" come to 42 + 39 + 43 + 46 bytes.
    constexpr std::size_t pseudo = 170;
    constexpr std::size_t copy = 3 + 3000 + 32;
    auto fill = [&](int copies) { return 65536 - pseudo - copies * copy - 32 - 3; };
    for (auto [copies, pad, status] : {Case{21, fill(21), 200}, Case{21, fill(21) + 1, 431},
                                       Case{40, 0, 431}, Case{1, 0, 200}}) {
        std::vector<std::pair<const char*, std::string>> extra(copies, {"x-a", value});
        extra.emplace_back("x-b", std::string(pad, 'p'));
        auto id = c.submit("GET", "/a", nullptr, extra);
        auto& r = c.wait(id);
        EXPECT_EQ(r.status, status) << copies << " copies, " << pad;
        EXPECT_EQ(r.error, 0u) << copies << " copies, " << pad;
    }
}

// The same with fields that do not compress: random values, never indexed,
// so that each byte of the list is a byte on the wire, in a block of HEADERS
// and CONTINUATION frames. Past the limit is answered 431 (never a reset that
// invites the client to send it again), and the connection goes on; within
// it, whatever its shape, the request is served. A field whose coded form
// alone is past 64 KiB cannot be decoded, nor the connection's later blocks:
// the connection ends with a GOAWAY that counts the stream as seen (so the
// client does not send it again), read whole by the client while it was
// still sending.
TEST(ServeHttp2, HeaderListsThatDoNotCompressAreAnswered431PastTheLimit) {
    LoopbackServer server(h2_handler);
    std::mt19937 random(431);
    auto text = [&](std::size_t n) {
        std::string s(n, ' ');
        for (auto& ch : s)
            ch = static_cast<char>(std::uniform_int_distribution<>('!', '~')(random));
        return s;
    };
    struct Case {
        const char* what;
        const char* name;
        std::vector<std::size_t> values;
        int status;  // 0: the connection ends with GOAWAY(COMPRESSION_ERROR)
    };
    // The pseudo-fields come to 170 bytes (see above), each "x-r" field to
    // 3 + 32 bytes beside its value.
    constexpr std::size_t at_limit = 65536 - 170 - 35;
    const std::vector<Case> cases = {
        {"one field of 65,400 bytes", "x-r", {65400}, 431},
        {"one field of 66,000 bytes", "x-r", {66000}, 431},
        {"20 fields of 4,000 bytes", "x-r", std::vector<std::size_t>(20, 4000), 431},
        {"one byte past the limit", "x-r", {at_limit + 1}, 431},
        {"two fields one byte past it", "x-r", {30000, at_limit - 35 - 30000 + 1}, 431},
        {"at the limit", "x-r", {at_limit}, 200},
        {"one byte below it", "x-r", {at_limit - 1}, 200},
        {"one field of 60,000 bytes", "x-r", {60000}, 200},
        {"600 small fields", "x-r", std::vector<std::size_t>(600, 60), 200},
        {"a cookie in 250 crumbs", "cookie", std::vector<std::size_t>(250, 200), 200},
        {"one field of 100,000 bytes", "x-r", {100000}, 0},
        {"300,000 bytes in 3 fields", "x-r", std::vector<std::size_t>(3, 100000), 0},
    };
    std::optional<H2Client> c;
    for (const auto& [what, name, values, status] : cases) {
        if (!c || c->goaway_error) c.emplace(server.endpoint());
        std::vector<std::pair<const char*, std::string>> extra;
        std::size_t joined = 0;
        for (auto n : values) {
            extra.emplace_back(name, text(n));
            joined += n + (joined ? 2 : 0);
        }
        bool cookie = std::string_view(name) == "cookie";
        auto id =
            c->submit("GET", cookie ? "/cookie" : "/a", nullptr, extra, NGHTTP2_NV_FLAG_NO_INDEX);
        if (status == 0) {
            EXPECT_TRUE(c->pump([&] { return c->goaway_error != 0; })) << what;
            EXPECT_EQ(c->goaway_error, NGHTTP2_COMPRESSION_ERROR) << what;
            EXPECT_GE(c->goaway_last, id) << what;
            continue;
        }
        auto& r = c->wait(id);
        EXPECT_EQ(r.status, status) << what;
        EXPECT_EQ(r.error, 0u) << what;
        if (cookie) {
            EXPECT_EQ(r.body.size(), joined) << what;
        }
    }
}

TEST(ServeHttp2, BodiesFlowBeyondTheWindowAndUnreadOnesAreReturned) {
    LoopbackServer server(h2_handler);
    H2Client c(server.endpoint());
    std::string big(3 * 1024 * 1024 + 5, 'u');
    EXPECT_EQ(c.wait(c.submit("POST", "/upload", &big)).body, std::to_string(big.size()));
    // Bodies no handler reads must not use up the connection's window.
    std::string unread(300 * 1024, 'n');
    for (int i = 0; i < 8; ++i) EXPECT_EQ(c.wait(c.submit("POST", "/a", &unread)).status, 200);
    EXPECT_LE(nghttp2_session_get_remote_window_size(c.session()), 1048576);
    EXPECT_EQ(c.wait(c.submit("POST", "/upload", &big)).body, std::to_string(big.size()));
}

// A body read whole that could never fit in what its client may make the
// server hold is answered 503 with Retry-After, and the connection goes on.
TEST(ServeHttp2, ABodyThatCouldNeverBeHeldIsAnswered503) {
    LoopbackServer server(h2_handler);
    H2Client c(server.endpoint());
    std::string big(40 << 20, 'u');
    auto& r = c.wait(c.submit("POST", "/upload", &big));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.headers["retry-after"], "5");
    EXPECT_EQ(c.wait(c.submit("GET", "/after")).status, 200);
    std::string fits(5 << 20, 'f');
    EXPECT_EQ(c.wait(c.submit("POST", "/upload", &fits)).body, std::to_string(fits.size()));
}

// A window given is room promised: while the client's other work fills its
// account, bodies sent within their streams' windows are held and read as
// room comes back (one at a time past the limit), none answered 503.
TEST(ServeHttp2, BodiesWithinTheirWindowsWaitWhileTheAccountIsFull) {
    LoopbackServer server(h2_handler);
    auto account = ClientHold::of(asio::ip::make_address("127.0.0.1"));
    H2Client c(server.endpoint());
    EXPECT_EQ(c.wait(c.submit("GET", "/before")).status, 200);
    auto elsewhere = account->take(kClientHoldLimit - account->held() - (3 << 20));
    ASSERT_TRUE(elsewhere);
    std::string body(3 << 19, 'b');
    std::vector<int32_t> ids;
    for (int i = 0; i < 8; ++i) ids.push_back(c.submit("POST", "/upload", &body));
    for (auto id : ids) {
        auto& r = c.wait(id);
        EXPECT_EQ(r.status, 200) << id;
        EXPECT_EQ(r.body, std::to_string(body.size())) << id;
    }
    elsewhere.release();
    EXPECT_EQ(c.wait(c.submit("GET", "/after")).status, 200);
}

// An answer's pieces take their room before they are read, with the batch
// they are copied into: while its client's allowance is full of its other
// work, none is read, and the account stays within its limit (a session let
// in for its idle state held its answers past it); the answer comes whole
// once room comes back.
TEST(ServeHttp2, AnAnswersPiecesWaitForRoom) {
    LoopbackServer server(h2_handler);
    auto account = ClientHold::of(asio::ip::make_address("127.0.0.1"));
    H2Client c(server.endpoint());
    EXPECT_EQ(c.wait(c.submit("GET", "/before")).status, 200);
    auto elsewhere = account->take(kClientHoldLimit - account->held() - (48 << 10));
    ASSERT_TRUE(elsewhere);
    auto id = c.submit("GET", "/pieces");
    c.drain(std::chrono::milliseconds(500));
    EXPECT_LE(account->held(), kClientHoldLimit);
    EXPECT_EQ(c.replies[id].status, 200);
    EXPECT_TRUE(c.replies[id].body.empty()) << c.replies[id].body.size();
    elsewhere.release();
    auto& r = c.wait(id);
    EXPECT_EQ(r.body, std::string(1 << 20, 'p'));
}

// A body with its content-length comes whole at every size about the
// windows (a frame and the first stream window, the protocol's default, the
// connection's window), read as it comes or left to come while nothing reads
// it, its frames padded or not: the last of such a body once waited for ever
// with both of its client's windows at 0, and a padded one (the pad and its
// length count in the window; the PADDED flag alone costs a byte a frame)
// once did near its end, its padding not counted.
TEST(ServeHttp2, BodiesWithALengthComeWholeAboutEveryWindow) {
    LoopbackServer server(h2_handler);
    // False once a body has stalled: the connection's windows are then shut.
    auto all_whole = [&](int pad) {
        H2Client c(server.endpoint());
        c.pad = pad;
        for (std::size_t size : {16384, 20000, 65535, 1 << 20, 2 << 20})
            for (std::size_t sent : {size - 1, size, size + 1})
                for (const char* path : {"/discard", "/discard-later"}) {
                    std::string body(sent, 'c');
                    auto& r = c.wait(
                        c.submit("POST", path, &body, {{"content-length", std::to_string(sent)}}));
                    EXPECT_EQ(r.body, std::to_string(sent)) << path << " padded " << pad;
                    if (!r.closed) return false;
                }
        return true;
    };
    for (int pad : {-1, 0, 1, 255}) EXPECT_TRUE(all_whole(pad)) << "padded " << pad;
}

// A stream's window is given back in steps of half of it, however its reader
// takes the body: one read as it came had its client sent a window update
// for every frame (256 for 4 MiB in frames of 16 KiB). The connection's goes
// back in quarters and with the stream's: in sixteenths, 64 updates for
// 4 MiB, each a write of its own and a wake-up of its client.
TEST(ServeHttp2, WindowsAreGivenBackInSteps) {
    LoopbackServer server(h2_handler);
    H2Client c(server.endpoint());
    std::string body(4 << 20, 'w');
    for (const char* path : {"/discard", "/discard-later"}) {
        auto connection_updates = c.updates[0];
        auto id = c.submit("POST", path, &body, {{"content-length", std::to_string(body.size())}});
        EXPECT_EQ(c.wait(id).body, std::to_string(body.size())) << path;
        // The window doubles from 16 KiB to 1 MiB as it is used, then is
        // given back half at a time: 12 or 13 updates.
        EXPECT_LE(c.updates[id], 24) << path;
        // 16 quarters, and one beside each of the stream's.
        EXPECT_LE(c.updates[0] - connection_updates, 16 + 24) << path;
    }
}

// A reader that comes late finds up to a window gathered: it is handed the
// body in order, a piece no larger than a few frames at a time, however the
// body's buffer was filled and taken meanwhile. Handed whole, a window's
// worth went its way at once and was copied long after it had left the
// caches (and queued so, for a helper's input).
TEST(ServeHttp2, ALateReaderIsHandedItsBodyInOrderAPieceAtATime) {
    LoopbackServer server(h2_handler);
    H2Client c(server.endpoint());
    for (std::size_t size : {32767, 32768, 65537, 1 << 20, (3 << 20) + 7}) {
        std::string body(size, '\0');
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < size; ++i) {
            body[i] = static_cast<char>((i * 7 + i / 4099) & 0xff);
            sum = sum * 31 + static_cast<unsigned char>(body[i]);
        }
        for (bool length : {true, false}) {
            std::vector<std::pair<const char*, std::string>> headers;
            if (length) headers.emplace_back("content-length", std::to_string(size));
            auto& r = c.wait(c.submit("POST", "/digest-later", &body, headers));
            std::istringstream got(r.body);
            std::uint64_t n = 0, digest = 0, largest = 0;
            got >> n >> digest >> largest;
            EXPECT_EQ(n, size) << size << (length ? " with a length" : "");
            EXPECT_EQ(digest, sum) << size << (length ? " with a length" : "");
            EXPECT_LE(largest, 64u * 1024) << size << (length ? " with a length" : "");
        }
    }
}

// A stream's window grows as its client uses it: streams whose handlers wait
// for bodies their client does not send hold no more than their first
// window each; sent later, each body comes whole, its window widened as it
// came.
TEST(ServeHttp2, AStreamThatSendsNothingHoldsNoMoreThanItsFirstWindow) {
    LoopbackServer server(h2_handler);
    auto account = ClientHold::of(asio::ip::make_address("127.0.0.1"));
    H2Client c(server.endpoint());
    EXPECT_EQ(c.wait(c.submit("GET", "/before")).status, 200);
    auto before = account->held();
    constexpr std::size_t kStreams = 20, kFirstWindow = 16384;
    std::string body(3 << 20, 's');
    std::vector<int32_t> ids;
    for (std::size_t i = 0; i < kStreams; ++i) {
        ids.push_back(c.submit("POST", "/discard", &body));
        c.paused.insert(ids.back());
    }
    // Their handlers have all begun to read by the time a later stream is
    // answered; what they would be given comes meanwhile.
    EXPECT_EQ(c.wait(c.submit("GET", "/after")).status, 200);
    c.drain(std::chrono::milliseconds(300));
    for (auto id : ids)
        EXPECT_LE(nghttp2_session_get_stream_remote_window_size(c.session(), id), kFirstWindow);
    // Each: its state and header list, its window, and nghttp2's record of
    // it (charged to the session as nghttp2 allocates it).
    constexpr std::size_t kNghttp2Stream = 1024;
    EXPECT_LE(account->held() - before,
              kStreams * (kStreamCost + 4096 + kFirstWindow + kNghttp2Stream));
    for (auto id : ids) c.resume(id);
    for (auto id : ids) {
        EXPECT_EQ(c.wait(id).body, std::to_string(body.size()));
        EXPECT_GT(c.widest[id], static_cast<int32_t>(kFirstWindow));
    }
}

// A window is a charge like any other: while the server's memory is short,
// room is made for it from a connection that waits on its client (of the
// largest holder), and an upload's window widens as it is used just as it
// does with room to spare, instead of staying at its first 16 KiB.
TEST(ServeHttp2, UploadWindowsWidenWhileMemoryIsShort) {
    constexpr auto kNoLimit = std::numeric_limits<std::size_t>::max();
    struct Limits {
        ~Limits() { set_room_limits({kNoLimit, kNoLimit}); }
    } restore;
    for (bool short_of_memory : {false, true}) {
        LoopbackServer server(h2_handler);
        auto other = ClientHold::of(asio::ip::make_address("10.20.0.1"));
        auto idle = Occupant::admit(other, -1, {});
        auto charge = std::make_shared<HoldCharge>(other->take(8 << 20, idle.get()));
        ASSERT_TRUE(*charge);
        idle->keep_charge(charge);
        std::atomic<bool> left = false;
        // It gives back what it held as it ends: until then, its room is
        // still held.
        idle->on_leave([&left, charge] {
            left = true;
            charge->release();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        idle->request_begins(false);
        idle->waiting();
        auto account = ClientHold::of(asio::ip::make_address("127.0.0.1"));
        H2Client c(server.endpoint());
        EXPECT_EQ(c.wait(c.submit("GET", "/before")).status, 200);
        // Room for the upload's first window and little more.
        if (short_of_memory) set_room_limits({kNoLimit, (8 << 20) + account->held() + (64 << 10)});
        std::string body(4 << 20, 'w');
        auto id = c.submit("POST", "/discard", &body);
        EXPECT_EQ(c.wait(id).body, std::to_string(body.size())) << short_of_memory;
        EXPECT_GE(c.widest[id], 256 << 10) << short_of_memory;
        EXPECT_EQ(left, short_of_memory);
        set_room_limits({kNoLimit, kNoLimit});
    }
}

TEST(ServeHttp2, StreamedBodyAndResetStream) {
    LoopbackServer server(h2_handler);
    H2Client c(server.endpoint());
    EXPECT_EQ(c.wait(c.submit("GET", "/stream")).body, "line 0\nline 1\nline 2\n");

    gone_seen = 0;
    auto id = c.submit("GET", "/until-gone");
    c.pump([&] { return c.replies[id].body == "first\n"; });
    nghttp2_submit_rst_stream(c.session(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    c.flush();
    for (int i = 0; i < 500 && gone_seen == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(gone_seen, 1);
    // The connection itself goes on.
    EXPECT_EQ(c.wait(c.submit("GET", "/after")).status, 200);
}

TEST(ServeHttp2, MalformedFramesEndOnlyTheirConnection) {
    LoopbackServer server(h2_handler);
    const std::string preface(kH2Preface);
    auto frame = [](uint32_t len, uint8_t type, uint8_t flags, uint32_t stream,
                    std::string payload) {
        std::string f;
        f += static_cast<char>(len >> 16);
        f += static_cast<char>(len >> 8);
        f += static_cast<char>(len);
        f += static_cast<char>(type);
        f += static_cast<char>(flags);
        for (int shift : {24, 16, 8, 0}) f += static_cast<char>(stream >> shift);
        return f + payload;
    };
    const std::string empty_settings = frame(0, 4, 0, 0, "");
    const std::vector<std::string> inputs = {
        preface + "garbage that is no frame at all",
        preface + frame(5, 4, 0, 0, "12345"),                          // SETTINGS of odd length
        preface + empty_settings + frame(4, 0, 0, 0, "data"),          // DATA on stream 0
        preface + empty_settings + frame(3, 1, 5, 1, "\xff\xff\xff"),  // broken HPACK
        preface + empty_settings + frame(1 << 20, 0, 0, 1, "x"),       // frame too large
        preface + empty_settings + frame(2, 1, 5, 2, "\x82\x84"),      // even stream id
        preface + empty_settings + frame(4, 8, 0, 0, std::string(4, '\0')),  // zero update
        preface + empty_settings + frame(4, 3, 0, 7, std::string(4, '\0')),  // RST idle stream
    };
    for (const auto& input : inputs) {
        asio::io_context io;
        tcp::socket s(io);
        s.connect(server.endpoint());
        asio::write(s, asio::buffer(input));
        boost::system::error_code ec;
        std::string got;
        char buf[4096];
        while (!ec) got.append(buf, s.read_some(asio::buffer(buf), ec));
        // The server said goodbye with a GOAWAY frame (type 7) and closed.
        EXPECT_NE(got.find(std::string("\x07\x00\x00\x00\x00\x00", 6)), std::string::npos);
    }
    H2Client ok(server.endpoint());
    EXPECT_EQ(ok.wait(ok.submit("GET", "/")).status, 200);
}

}  // namespace
}  // namespace vesk::server::test
