// The server's connection stream against a client whose records the test
// cuts and times by hand: OpenSSL on memory BIOs, over a blocking loopback
// socket. The stream's plain mode runs against the bare socket.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <thread>

#include "loopback.h"
#include "server/tls_openssl.h"

namespace vesk::server::test::tls_stream_test {
namespace {

using asio::ip::tcp;
using boost::system::error_code;

struct Result {
    error_code ec;
    std::string data;
};

enum class Mode { tls, plain };

// The server's stream, run by a thread of its own, and the client's end.
class TlsPair {
public:
    explicit TlsPair(Mode mode = Mode::tls)
        : mode_(mode), work_(io_.get_executor()), client_socket_(client_io_) {
        tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        client_socket_.connect(acceptor.local_endpoint());
        tcp::socket accepted(io_);
        acceptor.accept(accepted);
        thread_ = std::thread([this] { io_.run(); });
        if (mode_ == Mode::plain) {
            server_.emplace(std::move(accepted));
            return;
        }

        SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
        client_ = SSL_new(client_ctx);
        SSL_CTX_free(client_ctx);  // the SSL object keeps its own reference
        in_ = BIO_new(BIO_s_mem());
        out_ = BIO_new(BIO_s_mem());
        SSL_set_bio(client_, in_, out_);
        SSL_set_connect_state(client_);

        auto handshake = asio::co_spawn(
            io_,
            [&]() -> asio::awaitable<std::optional<TlsStream>> {
                co_return co_await accept_tls(context_, std::move(accepted));
            },
            asio::use_future);
        while (SSL_do_handshake(client_) != 1) {
            flush();
            if (SSL_get_error(client_, -1) != SSL_ERROR_WANT_READ) break;
            receive_some();
        }
        flush();
        server_.emplace(*handshake.get());
    }

    ~TlsPair() {
        // The stream goes on the thread that runs it.
        asio::post(io_, [this] { server_.reset(); });
        work_.reset();
        thread_.join();
        SSL_free(client_);
    }

    TlsStream& server() { return *server_; }
    asio::io_context& io() { return io_; }
    tcp::socket& client_socket() { return client_socket_; }

    // The records that carry `text`, as the client would send them.
    std::string seal(std::string_view text) {
        if (mode_ == Mode::plain) return std::string(text);
        size_t n = 0;
        EXPECT_EQ(SSL_write_ex(client_, text.data(), text.size(), &n), 1);
        return drain();
    }
    // Ends the client's side as a well-behaved client does.
    void end_cleanly() {
        if (mode_ == Mode::plain) return client_socket_.shutdown(tcp::socket::shutdown_send);
        SSL_shutdown(client_);
        send_raw(drain());
    }
    void send_raw(std::string_view bytes) { asio::write(client_socket_, asio::buffer(bytes)); }

    // Reads until `size` bytes of application data have come.
    std::string open(std::size_t size) {
        std::string got;
        char buf[16384];
        if (mode_ == Mode::plain) {
            got.resize(size);
            error_code ec;
            got.resize(asio::read(client_socket_, asio::buffer(got), ec));
            return got;
        }
        while (got.size() < size) {
            size_t n = 0;
            if (SSL_read_ex(client_, buf, sizeof buf, &n) == 1) {
                got.append(buf, n);
                continue;
            }
            if (SSL_get_error(client_, 0) != SSL_ERROR_WANT_READ) break;
            receive_some();
        }
        return got;
    }

    // Runs a read of at most `size` bytes on the server, bound to `slot`.
    std::future<Result> read(std::size_t size, asio::cancellation_slot slot = {}) {
        std::promise<Result> done;
        auto result = done.get_future();
        asio::post(io_, [this, size, slot, done = std::move(done)]() mutable {
            auto buf = std::make_shared<std::string>(size, '\0');
            server_->async_read_some(
                asio::buffer(*buf),
                asio::bind_cancellation_slot(
                    slot, [buf, done = std::move(done)](error_code ec, std::size_t n) mutable {
                        buf->resize(n);
                        done.set_value({ec, *buf});
                    }));
        });
        return result;
    }

    // Runs on the server's thread and waits for it.
    template <class F>
    void on_server(F f) {
        std::promise<void> done;
        asio::post(io_, [&] {
            f();
            done.set_value();
        });
        done.get_future().get();
    }

private:
    void flush() {
        auto bytes = drain();
        if (!bytes.empty()) send_raw(bytes);
    }
    std::string drain() {
        char* data = nullptr;
        long n = BIO_get_mem_data(out_, &data);
        std::string bytes(data, static_cast<std::size_t>(n));
        (void)BIO_reset(out_);
        return bytes;
    }
    // GCC 12 false positive at -O3: BIO_write reads only the n bytes read_some wrote.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    void receive_some() {
        char buf[16384];
        error_code ec;
        auto n = client_socket_.read_some(asio::buffer(buf), ec);
        BIO_write(in_, buf, static_cast<int>(n));
        if (ec) BIO_set_mem_eof_return(in_, 0);
    }
#pragma GCC diagnostic pop

    Mode mode_;
    TestCertificate certificate_;
    TlsContext context_ = setup_tls(certificate_.cert, certificate_.key);
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    asio::io_context client_io_;
    tcp::socket client_socket_;
    std::optional<TlsStream> server_;
    SSL* client_ = nullptr;
    BIO* in_ = nullptr;
    BIO* out_ = nullptr;
};

// How the peer ends decides what the pending read reports: a clean end
// (eof) or a cut one; either way the read ends instead of waiting for ever.
// A plain stream that reported an end as zero bytes read without an error
// would have its reader spin.
TEST(TlsStream, PeerEndingTheConnectionEndsThePendingRead) {
    struct Case {
        const char* name;
        Mode mode;
        int cut;  // bytes of the next record sent before the socket closes; -1: a clean end
        error_code expected;
    };
    const Case cases[] = {
        {"close_notify", Mode::tls, -1, asio::error::eof},
        {"closed between records", Mode::tls, 0, asio::ssl::error::stream_truncated},
        {"closed inside a record header", Mode::tls, 3, asio::ssl::error::stream_truncated},
        {"closed inside a record body", Mode::tls, 20, asio::ssl::error::stream_truncated},
        {"plain, closed", Mode::plain, -1, asio::error::eof},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsPair pair(c.mode);
        pair.send_raw(pair.seal("first"));
        EXPECT_EQ(pair.read(64).get().data, "first");
        auto pending = pair.read(64);
        if (c.cut < 0) {
            pair.end_cleanly();
        } else {
            auto record = pair.seal("never whole");
            pair.send_raw(std::string_view(record).substr(0, static_cast<std::size_t>(c.cut)));
            pair.client_socket().shutdown(tcp::socket::shutdown_send);
        }
        auto got = pending.get();
        EXPECT_EQ(got.ec, c.expected) << got.ec.message();
        EXPECT_EQ(got.data, "");
    }
}

// A write far larger than the socket buffers meets WANT_WRITE many times
// and resumes where it stopped; the client gets every byte, in order.
TEST(TlsStream, LargeWriteWaitsForTheSocketAndArrivesWhole) {
    std::string payload(8 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 251);
    for (auto mode : {Mode::tls, Mode::plain}) {
        SCOPED_TRACE(mode == Mode::tls ? "tls" : "plain");
        TlsPair pair(mode);
        int small = 16 * 1024;
        pair.on_server([&] {
            ::setsockopt(pair.server().next_layer().native_handle(), SOL_SOCKET, SO_SNDBUF, &small,
                         sizeof small);
        });
        std::promise<error_code> written;
        pair.on_server([&] {
            asio::async_write(pair.server(), asio::buffer(payload),
                              [&](error_code ec, std::size_t) { written.set_value(ec); });
        });
        auto done = written.get_future();
        EXPECT_EQ(pair.open(payload.size()), payload);
        EXPECT_FALSE(done.get());
    }
}

// Several records and pieces of records in one segment: what OpenSSL holds
// already is handed out without waiting for the socket, and a record cut in
// two is read once its rest comes.
TEST(TlsStream, RecordsAreReadWhateverTheSegmentsHoldAndBuffersComeBack) {
    TlsPair pair;
    auto both = pair.seal("one");
    both += pair.seal("two");  // in this order: each record's MAC counts the ones before
    pair.send_raw(both);
    EXPECT_EQ(pair.read(64).get().data, "one");
    EXPECT_EQ(pair.read(64).get().data, "two");

    auto record = pair.seal("split record");
    auto pending = pair.read(64);
    pair.send_raw(std::string_view(record).substr(0, 9));
    pair.send_raw(std::string_view(record).substr(9));
    EXPECT_EQ(pending.get().data, "split record");

    // Small reads take a record in pieces; the answer goes out after them.
    pair.send_raw(pair.seal("abcdef"));
    EXPECT_EQ(pair.read(4).get().data, "abcd");
    EXPECT_EQ(pair.read(4).get().data, "ef");
    pair.on_server([&] {
        asio::async_write(pair.server(), asio::buffer(std::string_view("reply")),
                          [](error_code, std::size_t) {});
    });
    EXPECT_EQ(pair.open(5), "reply");
}

// A pending read that is cancelled, through its slot or on the socket,
// ends with operation_aborted and leaves the stream readable.
TEST(TlsStream, CancelledReadLeavesTheStreamUsable) {
    struct Case {
        const char* name;
        Mode mode;
        bool by_slot;  // else the socket is cancelled
    };
    const Case cases[] = {
        {"tls, terminal cancellation through the slot", Mode::tls, true},
        {"tls, socket cancelled", Mode::tls, false},
        {"plain, terminal cancellation through the slot", Mode::plain, true},
        {"plain, socket cancelled", Mode::plain, false},
    };
    for (const auto& [name, mode, by_slot] : cases) {
        SCOPED_TRACE(name);
        TlsPair pair(mode);
        asio::cancellation_signal signal;
        auto pending = pair.read(64, signal.slot());
        pair.on_server([&] {
            if (by_slot) {
                signal.emit(asio::cancellation_type::terminal);
            } else {
                error_code ec;
                pair.server().lowest_layer().cancel(ec);
            }
        });
        EXPECT_EQ(pending.get().ec, asio::error::operation_aborted);
        pair.send_raw(pair.seal("after"));
        EXPECT_EQ(pair.read(64).get().data, "after");
    }
}

}  // namespace
}  // namespace vesk::server::test::tls_stream_test
