// Streamed command output through the real connection serving: a WebSocket
// session and JSON-lines bodies over HTTP/1.1.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <signal.h>

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "../server/loopback.h"
#include "common/process.h"
#include "common/restapi/json_stream.h"
#include "common/ws.h"

namespace stream_server_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using namespace vesk;
using asio::ip::tcp;

// Ignores SIGPIPE during static initialisation, so a write to a socket whose peer has gone returns
// an error instead of ending the test process.
const bool sigpipe_ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}();

// Wraps a shell script as argv for "sh -c".
std::vector<std::string> sh(std::string script) { return {"sh", "-c", std::move(script)}; }

// One WebSocket session runs a command whose stdin comes from the client's frames and whose output
// returns as text messages, then keeps exchanging messages after the run.
TEST(StreamOverServer, WebSocketUploadLinesAndTheSessionGoesOn) {
    web::Handler handler = [](web::Request&) -> web::Task<web::Response> {
        web::Response res;
        res.status = web::http::status::switching_protocols;
        res.on_upgrade = [](std::shared_ptr<web::WebSocket> ws) -> web::Task<void> {
            // In this test the client's binary frame "x\n" reaches the command's stdin through
            // input, and the command's line "got x\n" comes back through sink as a text message.
            common::ws::WsLineSink sink(*ws);
            common::ws::WsFileInput input(*ws);
            // The command stops reading after one line, while a receive for
            // more input is pending: the run abandons it at its end.
            co_await common::process::run_command_stream(sh("read line; echo \"got $line\""),
                                                         common::process::CommandOptions{}, sink,
                                                         &input);
            // Sent only after run_command_stream returns, so arriving after "got x\n" shows the
            // run has ended.
            co_await ws->send_text("run over");
            // This receive must get the client's "later"; a frame lost to the receive the run left
            // pending would show here.
            auto next = co_await ws->receive();
            std::string reply = "after: ";
            reply += next ? next->data : "<none>";
            co_await ws->send_text(std::move(reply));
            co_await ws->close();
        };
        co_return res;
    };
    server::test::LoopbackServer server(handler);

    asio::io_context io;
    beast::websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(server.endpoint());
    ws.handshake("127.0.0.1", "/ws");
    auto read_text = [&] {
        beast::flat_buffer buf;
        ws.read(buf);
        EXPECT_TRUE(ws.got_text());
        return beast::buffers_to_string(buf.data());
    };
    // The stdin line goes as a binary frame, the later message as a text frame.
    ws.binary(true);
    ws.write(asio::buffer(std::string("x\n")));
    EXPECT_EQ(read_text(), "got x\n");
    EXPECT_EQ(read_text(), "run over");
    ws.text(true);
    ws.write(asio::buffer(std::string("later")));
    EXPECT_EQ(read_text(), "after: later");
}

// Sends one GET /run with the given HTTP version (11 or 10), reads the whole response, requires
// 200 and optionally reports its Content-Type.
std::string http_get(const tcp::endpoint& ep, unsigned version, std::string* content_type) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(ep);
    http::request<http::empty_body> req(http::verb::get, "/run", version);
    req.set(http::field::host, "127.0.0.1");
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    EXPECT_EQ(res.result(), http::status::ok);
    if (content_type) *content_type = std::string(res[http::field::content_type]);
    return res.body();
}

// Each output write becomes one JSON object on its own line, even "two" without a newline. A final
// object carries the exit status, and a nonzero exit still gives 200. HTTP/1.1 and HTTP/1.0 must
// yield the same body.
TEST(StreamOverServer, JsonLinesBody) {
    web::Handler handler = [](web::Request&) -> web::Task<web::Response> {
        co_return co_await common::restapi::json_stream::json_stream_response(
            sh("echo one; printf 'two'; exit 2"), common::process::CommandOptions{});
    };
    server::test::LoopbackServer server(handler);
    for (unsigned version : {11u, 10u}) {
        std::string type;
        EXPECT_EQ(http_get(server.endpoint(), version, &type),
                  "{\"stdout\":\"one\\n\"}\n{\"stdout\":\"two\"}\n{\"exit_code\":2}\n")
            << version;
        EXPECT_EQ(type, "application/json");
    }
}

// Just enough HTTP/2 (prior knowledge) to read a streamed body and reset it.
class H2Get {
public:
    // Connects, creates a client session whose data callback appends to body, and queues SETTINGS
    // and the GET request. Nothing goes on the wire until flush.
    H2Get(const tcp::endpoint& ep, const std::string& path) : socket_(io_) {
        socket_.connect(ep);
        nghttp2_session_callbacks* cb;
        nghttp2_session_callbacks_new(&cb);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
            cb, [](nghttp2_session*, uint8_t, int32_t, const uint8_t* d, size_t len, void* u) {
                static_cast<H2Get*>(u)->body.append(reinterpret_cast<const char*>(d), len);
                return 0;
            });
        nghttp2_session_client_new(&session_, cb, this);
        // nghttp2_session_client_new copies the callbacks, so the struct is freed at once.
        nghttp2_session_callbacks_del(cb);
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
        std::string method = "GET", scheme = "http", authority = "test";
        nghttp2_nv nva[] = {nv(":method", method), nv(":path", path), nv(":scheme", scheme),
                            nv(":authority", authority)};
        // The stream id is kept for reset.
        stream_ = nghttp2_submit_request(session_, nullptr, nva, 4, nullptr, nullptr);
    }
    ~H2Get() { nghttp2_session_del(session_); }

    // Flushes queued frames before each blocking read; otherwise the request would never leave and
    // read_some would wait forever.
    void read_until_line() {
        while (body.find('\n') == std::string::npos) {
            flush();
            char buf[16384];
            auto n = socket_.read_some(asio::buffer(buf));
            // Feeding the bytes to the session runs the data callback, which grows body.
            nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(buf), n);
        }
    }
    // RST_STREAM with CANCEL ends only this stream; the connection stays open.
    void reset() {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_, NGHTTP2_CANCEL);
        flush();
    }

    std::string body;

private:
    void flush() {
        const uint8_t* data;
        ssize_t n;
        // mem_send returns the byte count of the next frames, 0 when none are queued and a
        // negative error code, so the loop stops on either.
        while ((n = nghttp2_session_mem_send(session_, &data)) > 0)
            asio::write(socket_, asio::buffer(data, static_cast<std::size_t>(n)));
    }
    // nghttp2_nv takes non-const pointers, hence the casts. The strings must outlive the submit
    // call.
    static nghttp2_nv nv(const char* n, const std::string& v) {
        return {reinterpret_cast<uint8_t*>(const_cast<char*>(n)),
                reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), std::strlen(n), v.size(),
                NGHTTP2_NV_FLAG_NONE};
    }

    asio::io_context io_;
    tcp::socket socket_;
    nghttp2_session* session_ = nullptr;
    int32_t stream_ = 0;
};

// The command prints its shell's pid, sleeps 12 s, then writes "late" and touches the marker. The
// client reads the first line to learn the pid and leaves, once per protocol.
TEST(StreamOverServer, ClientLeavingStopsARunWithoutKeepRunning) {
    std::string tmpl = (fs::temp_directory_path() / "vesk-srv-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of tmpl in place.
    fs::path dir = ::mkdtemp(tmpl.data());
    auto marker = dir / "late";
    web::Handler handler = [&](web::Request&) -> web::Task<web::Response> {
        co_return co_await common::restapi::json_stream::json_stream_response(
            sh("echo $$; sleep 12; echo late; touch " + marker.string()),
            common::process::CommandOptions{});
    };
    server::test::LoopbackServer server(handler);
    // HTTP/1.1: the client closes its connection; HTTP/2: it resets the
    // stream and keeps the connection.
    for (bool h2 : {false, true}) {
        int pid = 0;
        // Held in an optional so the HTTP/2 connection stays open for the whole wait.
        std::optional<H2Get> h2_client;
        if (h2) {
            h2_client.emplace(server.endpoint(), "/run");
            h2_client->read_until_line();
            // The first line is like {"stdout":"4321\n"}. substr(11) skips the 11 characters of
            // {"stdout":" and stoi stops at the backslash, giving 4321.
            pid = std::stoi(h2_client->body.substr(11));
            h2_client->reset();
        } else {
            // The socket lives only in this block, so it closes at the block's end; that is how
            // the HTTP/1.1 client leaves.
            asio::io_context io;
            tcp::socket s(io);
            s.connect(server.endpoint());
            http::request<http::empty_body> req(http::verb::get, "/run", 11);
            req.set(http::field::host, "127.0.0.1");
            http::write(s, req);
            beast::flat_buffer buf;
            http::response_parser<http::string_body> parser;
            http::read_header(s, buf, parser);
            // Reads only until the body holds its first line; the rest of the response is never
            // read.
            while (parser.get().body().find('\n') == std::string::npos)
                http::read_some(s, buf, parser);
            pid = std::stoi(parser.get().body().substr(11));
        }
        // The idle check finds the client gone and the run drops the pipes:
        // the command's next write kills it, so "late" never gets touched.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // /proc/<pid> remains while the process does. The loop polls every 50 ms for up to 30 s,
        // longer than the 12 s sleep.
        while (fs::exists("/proc/" + std::to_string(pid)) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << h2;
        // A natural exit after the sleep would also remove the pid. Only the absent marker shows
        // the run was stopped early.
        EXPECT_FALSE(fs::exists(marker)) << h2;
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace stream_server_test
