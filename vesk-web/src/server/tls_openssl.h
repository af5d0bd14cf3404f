// The TLS server context, the server side of each handshake, and the stream
// that carries a connection's records.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace vesk::server {

namespace asio = boost::asio;

// TLS driven by OpenSSL straight on the non-blocking socket. OpenSSL keeps a
// record buffer only while a record is in flight (SSL_MODE_RELEASE_BUFFERS),
// so an idle connection holds its session keys and little else; a stream
// that kept its own record buffers would hold them for the connection's
// whole life.
//
// Without an SSL object the stream is plain: reads, writes and the WebSocket
// teardown are the socket's own, and there is no close of its own to send.
// One stream type for both keeps a single copy of the HTTP and WebSocket
// code above it in the binary.
//
// An AsyncStream: one read and one write may be pending at once, both on the
// connection's strand. Each operation waits for the socket through
// async_wait, so it ends with operation_aborted when the socket is cancelled
// or closed, or on terminal cancellation through its slot. A cancelled read
// leaves the stream as it was; after a cancelled write the stream only
// closes (OpenSSL expects the interrupted record to be offered again).
class TlsStream {
public:
    using next_layer_type = asio::ip::tcp::socket;
    using lowest_layer_type = asio::ip::tcp::socket;
    using executor_type = next_layer_type::executor_type;

    // Takes the SSL object; the socket becomes non-blocking.
    TlsStream(next_layer_type socket, SSL* ssl);
    // A plain stream: the socket is left as it is.
    explicit TlsStream(next_layer_type socket) noexcept
        : socket_(std::move(socket)), ssl_(nullptr) {}
    // The connection taken out by release(), on a socket given its descriptor
    // again.
    static TlsStream resume(next_layer_type socket, SSL* ssl) noexcept {
        return TlsStream(std::move(socket), ssl, Resumed{});
    }
    TlsStream(TlsStream&& other) noexcept;
    TlsStream& operator=(TlsStream&& other) noexcept;
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;
    ~TlsStream();

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    next_layer_type& next_layer() noexcept { return socket_; }
    lowest_layer_type& lowest_layer() noexcept { return socket_; }
    SSL* native_handle() noexcept { return ssl_; }
    bool tls() const noexcept { return ssl_ != nullptr; }

    template <class Token>
    auto async_handshake(Token&& token) {
        return run(Handshake{}, std::forward<Token>(token));
    }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        if (!ssl_) return socket_.async_read_some(buffers, std::forward<Token>(token));
        return run(Read{first_buffer(buffers)}, std::forward<Token>(token));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        if (!ssl_) return socket_.async_write_some(buffers, std::forward<Token>(token));
        return run(Write<ConstBuffers>{buffers}, std::forward<Token>(token));
    }

    // Sends close_notify and waits for the peer's; on a plain stream it
    // completes at once.
    template <class Token>
    auto async_shutdown(Token&& token) {
        return run(Shutdown{}, std::forward<Token>(token));
    }

    // Sends close_notify only.
    template <class Token>
    auto async_close_notify(Token&& token) {
        return run(CloseNotify{}, std::forward<Token>(token));
    }

    // Takes the connection out of the stream, which is left closed: its
    // descriptor, open and no longer watched by the reactor, and its SSL
    // object (null on a plain stream), still attached to that descriptor.
    // Nothing may be pending on the stream.
    struct Released {
        int fd;
        SSL* ssl;
    };
    Released release(boost::system::error_code& ec);

    // What one OpenSSL call came to.
    enum class Step { done, want_read, want_write };

private:
    struct Resumed {};
    TlsStream(next_layer_type socket, SSL* ssl, Resumed) noexcept
        : socket_(std::move(socket)), ssl_(ssl) {}

    // Each call runs one OpenSSL function; 1 when done, as OpenSSL returns.
    struct Handshake {
        int operator()(SSL* ssl, std::size_t& n);
    };
    struct Read {
        asio::mutable_buffer buffer;
        int operator()(SSL* ssl, std::size_t& n);
    };
    struct Shutdown {
        int operator()(SSL* ssl, std::size_t& n);
    };
    struct CloseNotify {
        int operator()(SSL* ssl, std::size_t& n);
    };
    // One record: pieces of a sequence are gathered (up to a record's worth),
    // so a header and its body do not cost a record and a send each.
    template <class ConstBuffers>
    struct Write {
        ConstBuffers buffers;
        int operator()(SSL* ssl, std::size_t& n) {
            auto first = first_buffer(buffers);
            if (first.size() >= kRecord || first.size() == asio::buffer_size(buffers))
                return write(ssl, first.data(), first.size(), n);
            char gathered[kRecord];
            auto size = asio::buffer_copy(asio::buffer(gathered), buffers);
            return write(ssl, gathered, size, n);
        }
    };
    static constexpr std::size_t kRecord = 16384;
    static int write(SSL* ssl, const void* data, std::size_t size, std::size_t& n);

    template <class Buffers>
    static auto first_buffer(const Buffers& buffers) {
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
             ++it)
            if (asio::buffer_size(*it) > 0) return *it;
        return typename std::decay_t<decltype(*asio::buffer_sequence_begin(buffers))>{};
    }

    // Interprets the result `r` of an OpenSSL call made just before.
    Step step(int r, boost::system::error_code& ec);

    template <class Call>
    struct Op {
        Op(TlsStream& s, Call call) : s(s), call(std::move(call)) {}
        TlsStream& s;
        Call call;
        bool started = false;
        bool finished = false;
        boost::system::error_code result;
        std::size_t n = 0;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}) {
            if (finished) return self.complete(result, n);
            bool first = !started;
            started = true;
            if (ec) return self.complete(ec, 0);
            n = 0;
            switch (s.step(call(s.ssl_, n), result)) {
            case Step::want_read:
                return s.socket_.async_wait(next_layer_type::wait_read, std::move(self));
            case Step::want_write:
                return s.socket_.async_wait(next_layer_type::wait_write, std::move(self));
            case Step::done:
                break;
            }
            if (!first) return self.complete(result, n);
            // Never from inside the initiating call.
            finished = true;
            asio::post(std::move(self));
        }
    };

    template <class Call, class Token>
    auto run(Call call, Token&& token) {
        return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            Op<Call>(*this, std::move(call)), token, socket_);
    }

    next_layer_type socket_;
    SSL* ssl_;
};

// Ends the WebSocket's connection once its closing handshake is over or the
// connection has failed: close_notify if it is TLS, then the end of our
// sending side. Nothing waits for the peer's close_notify or its end of the
// connection: Beast tears down before it reports the read that saw the
// peer's Close or broken frame, so a peer that kept its side open held that
// read, and whatever waited for it (an update tool's input), for as long as
// it liked. What the peer still sends is read and dropped for a moment
// before the descriptor closes (linger_close), so that closing on its unread
// bytes does not reset the connection under our Close.
//
// A linger holds a descriptor for a second, and after that for as long as
// its peer is still taking what was sent (see kUntakenBound): closed under a
// peer that still reads, its next bytes would reset the connection and lose
// the rest. Lingers count among the descriptors the room-maker shares out,
// as their connections' (each keeps its descriptor's count, keep_descriptor,
// until it has closed it), and it ends them when descriptors are short:
// those whose peer has taken all first, one whose peer is still taking its
// goodbye only when nothing else can give way. A count of its own would cut
// the goodbyes of a burst of sessions closed for room together.
void linger_close(asio::ip::tcp::socket socket);

// How many linger.
std::size_t lingering();

// Bytes sent on the socket that its peer has yet to acknowledge (or that wait
// to be sent); 0 when the kernel does not say.
std::size_t untaken(int fd);

// Under the room's lock: ends the oldest linger whose peer has taken all it
// was sent, now (on its own executor), else, when `even_untaken`, the
// oldest; its descriptor counts as coming until it is closed. False when
// none was. `holds` keeps what was looked at, for the caller to let go of
// outside that lock (a linger's end takes it).
// A server that has run out of descriptors ends only one whose peer has
// taken all: one whose peer is still taking its goodbye is left to end on its
// own (within kUntakenBound of taking nothing); ended now, it would lose that
// goodbye. `only_new`: only one whose descriptor is not counted as coming
// already (closed for room, it lingers): ending that one makes no room that
// is not already counted.
bool end_a_linger(bool even_untaken, std::vector<std::shared_ptr<void>>& holds,
                  bool only_new = false);

// Says goodbye on a connection we close while its peer may still send: our
// close_notify (a TLS one), within a second, as a peer that reads nothing
// never takes it; the end of our sending side; then linger_close.
asio::awaitable<void> end_and_linger(TlsStream& stream);

namespace detail {
struct TlsTeardownOp {
    TlsStream& s;
    bool started = false;
    template <class Self>
    void operator()(Self& self, boost::system::error_code = {}, std::size_t = 0) {
        if (!started) {
            started = true;
            if (s.tls()) return s.async_close_notify(std::move(self));
            return asio::post(std::move(self));  // never from inside the initiating call
        }
        boost::system::error_code ignored;
        s.next_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        linger_close(std::move(s.next_layer()));
        // How our goodbye went changes nothing of how the connection ended.
        self.complete(boost::system::error_code{});
    }
};
}  // namespace detail

template <class Handler>
void async_teardown(boost::beast::role_type, TlsStream& stream, Handler&& handler) {
    asio::async_compose<Handler, void(boost::system::error_code)>(detail::TlsTeardownOp{stream},
                                                                  handler, stream.next_layer());
}

// A counted reference to the shared SSL_CTX: copying takes a reference
// (SSL_CTX_up_ref), destruction drops it.
class TlsContext {
public:
    explicit TlsContext(SSL_CTX* adopted) : ctx_(adopted) {}
    TlsContext(const TlsContext& other);
    TlsContext& operator=(const TlsContext&) = delete;
    TlsContext(TlsContext&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }
    ~TlsContext();
    SSL_CTX* native() const { return ctx_; }

private:
    SSL_CTX* ctx_;
};

// Builds the server context from PEM files. Throws vesk::Error carrying
// OpenSSL's error queue. With `own_library`, the context gets an OpenSSL
// library context of its own: threads that each use their own share none of
// OpenSSL's locks (a handshake takes many).
TlsContext setup_tls(const std::string& cert_path, const std::string& key_path,
                     bool own_library = false);

// Gives `to` the session ticket keys of `from`: a client resumes its session
// with either. Throws vesk::Error.
void share_ticket_keys(const TlsContext& from, const TlsContext& to);

// Runs the server handshake over the accepted socket. Throws vesk::Error.
asio::awaitable<TlsStream> accept_tls(const TlsContext& ctx, asio::ip::tcp::socket socket);

}  // namespace vesk::server
