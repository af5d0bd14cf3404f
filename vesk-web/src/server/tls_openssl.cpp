#include "server/tls_openssl.h"

#include <linux/sockios.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "error/error.h"
#include "server/client_hold.h"

namespace vesk::server {

namespace {

// SSL_OP_ALL of OpenSSL 3 without SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS, with
// compression and SSLv3 off.
constexpr uint64_t kOptions = (SSL_OP_ALL & ~uint64_t{SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS}) |
                              SSL_OP_NO_COMPRESSION | SSL_OP_NO_SSLv3;
static_assert(kOptions == 0x82020050);
constexpr long kMode = SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                       SSL_MODE_AUTO_RETRY | SSL_MODE_RELEASE_BUFFERS;
static_assert(kMode == 0x17);
constexpr const char* kCipherSuites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// Drains OpenSSL's error queue into one text.
std::string openssl_errors() {
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!text.empty()) text += ", ";
        text += buf;
    }
    return text.empty() ? "unknown OpenSSL error" : text;
}

[[noreturn]] void fail(const std::string& what) {
    try {
        throw Error(openssl_errors());
    } catch (...) {
        std::throw_with_nested(Error(what));
    }
}

// A library context like the default one, read from the same configuration
// file. It is never freed: the SSL objects made from it may outlive every
// reference to their SSL_CTX, and the server's contexts live as long as it.
OSSL_LIB_CTX* new_library() {
    OSSL_LIB_CTX* library = OSSL_LIB_CTX_new();
    if (!library) fail("could not create an OpenSSL library context");
    char* file = CONF_get1_default_config_file();
    // As for the default context, a missing or faulty file is no failure.
    if (file) OSSL_LIB_CTX_load_config(library, file);
    OPENSSL_free(file);
    ERR_clear_error();
    return library;
}

}  // namespace

TlsContext::TlsContext(const TlsContext& other) : ctx_(other.ctx_) {
    if (ctx_) SSL_CTX_up_ref(ctx_);
}

TlsContext::~TlsContext() {
    if (ctx_) SSL_CTX_free(ctx_);
}

TlsContext setup_tls(const std::string& cert_path, const std::string& key_path, bool own_library) {
    ERR_clear_error();
    if (OPENSSL_init_ssl(0, nullptr) != 1) fail("could not initialise OpenSSL");
    SSL_CTX* raw = SSL_CTX_new_ex(own_library ? new_library() : nullptr, nullptr, TLS_method());
    if (!raw) fail("could not create the TLS context");
    TlsContext ctx(raw);  // frees the context on every failure below
    SSL_CTX_set_options(raw, kOptions);
    SSL_CTX_set_mode(raw, kMode);
    // A whole segment per receive rather than a record header, then its body.
    SSL_CTX_set_read_ahead(raw, 1);
    if (SSL_CTX_set_min_proto_version(raw, TLS1_3_VERSION) != 1)
        fail("could not set the minimum protocol version");
    if (SSL_CTX_set_ciphersuites(raw, kCipherSuites) != 1) fail("could not set the cipher suites");
    if (SSL_CTX_use_certificate_file(raw, cert_path.c_str(), SSL_FILETYPE_PEM) != 1)
        fail("could not load the certificate " + cert_path);
    if (SSL_CTX_use_PrivateKey_file(raw, key_path.c_str(), SSL_FILETYPE_PEM) != 1)
        fail("could not load the private key " + key_path);
    if (SSL_CTX_check_private_key(raw) != 1) fail("the private key does not match the certificate");
    return ctx;
}

void share_ticket_keys(const TlsContext& from, const TlsContext& to) {
    unsigned char keys[80];
    bool shared = SSL_CTX_get_tlsext_ticket_keys(from.native(), keys, sizeof keys) == 1 &&
                  SSL_CTX_set_tlsext_ticket_keys(to.native(), keys, sizeof keys) == 1;
    OPENSSL_cleanse(keys, sizeof keys);
    if (!shared) fail("could not share the session ticket keys");
}

TlsStream::TlsStream(next_layer_type socket, SSL* ssl) : socket_(std::move(socket)), ssl_(ssl) {
    if (SSL_set_fd(ssl_, socket_.native_handle()) != 1) {
        SSL_free(ssl_);
        ssl_ = nullptr;
        fail("could not attach TLS to the connection");
    }
    socket_.non_blocking(true);
}

TlsStream::TlsStream(TlsStream&& other) noexcept
    : socket_(std::move(other.socket_)), ssl_(other.ssl_) {
    other.ssl_ = nullptr;
}

TlsStream& TlsStream::operator=(TlsStream&& other) noexcept {
    if (this != &other) {
        if (ssl_) SSL_free(ssl_);
        socket_ = std::move(other.socket_);
        ssl_ = other.ssl_;
        other.ssl_ = nullptr;
    }
    return *this;
}

TlsStream::Released TlsStream::release(boost::system::error_code& ec) {
    int fd = socket_.release(ec);
    if (ec) return {-1, nullptr};
    return {fd, std::exchange(ssl_, nullptr)};
}

TlsStream::~TlsStream() {
    // The socket BIO leaves the descriptor to the socket.
    if (ssl_) SSL_free(ssl_);
}

int TlsStream::Handshake::operator()(SSL* ssl, std::size_t&) {
    ERR_clear_error();
    return SSL_do_handshake(ssl);
}

int TlsStream::Read::operator()(SSL* ssl, std::size_t& n) {
    if (buffer.size() == 0) return 1;
    ERR_clear_error();
    return SSL_read_ex(ssl, buffer.data(), buffer.size(), &n);
}

int TlsStream::Shutdown::operator()(SSL* ssl, std::size_t&) {
    if (!ssl) return 1;
    ERR_clear_error();
    // 0: our close_notify is out; the second call waits for the peer's.
    int r = SSL_shutdown(ssl);
    if (r == 0) r = SSL_shutdown(ssl);
    return r;
}

int TlsStream::CloseNotify::operator()(SSL* ssl, std::size_t&) {
    ERR_clear_error();
    // 0: sent, the peer's still to come; 1: the peer's came first.
    int r = SSL_shutdown(ssl);
    return r == 0 ? 1 : r;
}

int TlsStream::write(SSL* ssl, const void* data, std::size_t size, std::size_t& n) {
    if (size == 0) return 1;
    ERR_clear_error();
    return SSL_write_ex(ssl, data, size, &n);
}

TlsStream::Step TlsStream::step(int r, boost::system::error_code& ec) {
    int sys = errno;  // of the call just made
    ec = {};
    if (r > 0) return Step::done;
    int kind = SSL_get_error(ssl_, r);
    if (kind == SSL_ERROR_WANT_READ) return Step::want_read;
    if (kind == SSL_ERROR_WANT_WRITE) return Step::want_write;
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (kind == SSL_ERROR_ZERO_RETURN) {
        ec = asio::error::eof;  // the peer's close_notify
    } else if (code != 0 && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ec = asio::ssl::error::stream_truncated;  // closed without close_notify
    } else if (code != 0) {
        ec.assign(static_cast<int>(code), asio::error::get_ssl_category());
    } else if (kind == SSL_ERROR_SYSCALL && sys != 0) {
        ec.assign(sys, boost::system::system_category());
    } else {
        ec = asio::ssl::error::stream_truncated;
    }
    return Step::done;
}

asio::awaitable<TlsStream> accept_tls(const TlsContext& ctx, asio::ip::tcp::socket socket) {
    ERR_clear_error();
    SSL* ssl = SSL_new(ctx.native());
    if (!ssl) fail("could not start TLS on the connection");
    SSL_set_accept_state(ssl);
    TlsStream stream(std::move(socket), ssl);
    boost::system::error_code ec;
    co_await stream.async_handshake(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        try {
            throw Error(ec.message());
        } catch (...) {
            std::throw_with_nested(Error("TLS handshake failed"));
        }
    }
    co_return stream;
}

namespace {

using asio::ip::tcp;

constexpr auto kLinger = std::chrono::seconds(1);
constexpr auto kGoodbyeBound = std::chrono::seconds(1);
// A linger whose peer has yet to take what was sent (a GOAWAY, the resets of
// what was cut, our close_notify behind answers it reads in bursts) lasts
// while the peer takes some of it within kUntakenBound, up to kLingerMost in
// all: closed before, the peer's next bytes (a window update as it reads)
// would reset the connection, and what it had yet to take would be lost.
constexpr auto kUntakenBound = std::chrono::seconds(4);
constexpr auto kLingerMost = std::chrono::seconds(30);
// A few looks a second: as many may linger at once as connections were open
// (a burst of sessions closed for room).
constexpr auto kUntakenLook = std::chrono::milliseconds(250);

struct Linger : std::enable_shared_from_this<Linger> {
    explicit Linger(tcp::socket s)
        : counted(keep_descriptor(s.native_handle())),
          socket(std::move(s)),
          ex(socket.get_executor()),
          timer(ex) {}
    // Its descriptor as the room-maker counts it, until it is closed.
    std::shared_ptr<HeldDescriptor> counted;
    tcp::socket socket;
    tcp::socket::executor_type ex;
    asio::steady_timer timer;
    std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point taken = began;  // when the peer last took some
    std::size_t left = 0;                                 // what it had yet to take then
    std::array<char, 4096> sink{};
    // Its place among those that linger, while it is there (under the
    // registry's lock).
    std::list<std::weak_ptr<Linger>>::iterator place;
    bool listed = false;
    // One whose io_context went away ends without end(): it leaves the list
    // itself, so that the count stays what really lingers.
    ~Linger();
    void drop_what_comes();
    void wait_for_the_peer(std::chrono::steady_clock::duration d);
    void end();
};

// Those that linger, oldest first, and how many (read without the lock).
struct Lingering {
    std::mutex mutex;
    std::list<std::weak_ptr<Linger>> oldest_first;
    std::atomic<std::size_t> count{0};

    static Lingering& get() {
        static auto* all = new Lingering;
        return *all;
    }
    // Takes it off the list, and its descriptor's count off it (under the
    // lock, as the room-maker reads it there), for the caller to let go of
    // once the descriptor is closed.
    std::shared_ptr<HeldDescriptor> unlist(Linger& l) {
        std::lock_guard lock(mutex);
        if (l.listed) {
            oldest_first.erase(l.place);
            l.listed = false;
            count.store(oldest_first.size(), std::memory_order_relaxed);
        }
        return std::move(l.counted);
    }
    // The oldest whose peer has taken all it was sent, else (unless
    // `only_taken`) the oldest, taken off the list; null when there is none.
    // `looked` is let go of after the lock: the last hold of one ends it, and
    // its end takes the lock.
    // `only_new`: only one whose descriptor is not counted as coming yet.
    std::shared_ptr<Linger> take(bool only_taken, bool only_new,
                                 std::vector<std::shared_ptr<void>>& looked) {
        std::lock_guard lock(mutex);
        auto chosen = oldest_first.end();
        for (auto it = oldest_first.begin(); it != oldest_first.end(); ++it) {
            auto l = it->lock();
            if (!l) continue;  // ending: it takes itself off the list
            looked.push_back(l);
            // The caller holds the room's lock.
            if (only_new && l->counted && l->counted->leaving()) continue;
            if (chosen == oldest_first.end() && !only_taken) chosen = it;
            // Listed, so not yet closed: its descriptor is its own.
            if (untaken(l->socket.native_handle()) == 0) {
                chosen = it;
                break;
            }
        }
        if (chosen == oldest_first.end()) return nullptr;
        auto l = chosen->lock();
        oldest_first.erase(chosen);
        count.store(oldest_first.size(), std::memory_order_relaxed);
        l->listed = false;
        // The caller holds the room's lock.
        if (l->counted) l->counted->begin_leaving();
        return l;
    }
};

Linger::~Linger() {
    auto closing = Lingering::get().unlist(*this);
    boost::system::error_code ec;
    socket.close(ec);
}

// On the linger's executor.
void Linger::end() {
    // Given back once the descriptor is closed.
    auto closing = Lingering::get().unlist(*this);
    boost::system::error_code ec;
    timer.cancel();
    socket.close(ec);
}

void Linger::drop_what_comes() {
    socket.async_read_some(asio::buffer(sink),
                           [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                               if (!ec) return self->drop_what_comes();
                               self->end();
                           });
}

void Linger::wait_for_the_peer(std::chrono::steady_clock::duration d) {
    timer.expires_after(d);
    timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (ec) return;
        auto now = std::chrono::steady_clock::now();
        auto n = untaken(self->socket.native_handle());
        if (n == 0 || now - self->began >= kLingerMost) return self->end();
        if (n < self->left || self->left == 0) {
            self->left = n;
            self->taken = now;
        } else if (now - self->taken >= kUntakenBound) {
            return self->end();
        }
        self->wait_for_the_peer(kUntakenLook);
    });
}

void end_on_its_executor(std::shared_ptr<Linger> l) {
    auto ex = l->ex;
    asio::post(ex, [l = std::move(l)] { l->end(); });
}

}  // namespace

std::size_t untaken(int fd) {
    int n = 0;
    if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &n) != 0 || n < 0) return 0;
    return static_cast<std::size_t>(n);
}

// Our side has ended; the peer's end of the connection, or a second,
// whichever comes first, closes the descriptor. Nobody waits for it.
void linger_close(tcp::socket socket) {
    if (!socket.is_open()) return;
    auto linger = std::make_shared<Linger>(std::move(socket));
    auto& all = Lingering::get();
    {
        std::lock_guard lock(all.mutex);
        linger->place = all.oldest_first.insert(all.oldest_first.end(), linger);
        linger->listed = true;
        all.count.store(all.oldest_first.size(), std::memory_order_relaxed);
    }
    linger->wait_for_the_peer(kLinger);
    linger->drop_what_comes();
}

std::size_t lingering() { return Lingering::get().count.load(std::memory_order_relaxed); }

bool end_a_linger(bool even_untaken, std::vector<std::shared_ptr<void>>& holds, bool only_new) {
    auto oldest = Lingering::get().take(!even_untaken, only_new, holds);
    if (!oldest) return false;
    holds.push_back(oldest);
    end_on_its_executor(std::move(oldest));
    return true;
}

asio::awaitable<void> end_and_linger(TlsStream& stream) {
    using namespace asio::experimental::awaitable_operators;
    boost::system::error_code ec;
    if (stream.tls()) {
        asio::steady_timer bound(stream.get_executor(), kGoodbyeBound);
        co_await (stream.async_close_notify(asio::redirect_error(asio::use_awaitable, ec)) ||
                  bound.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
    }
    stream.next_layer().shutdown(tcp::socket::shutdown_send, ec);
    linger_close(std::move(stream.next_layer()));
}

}  // namespace vesk::server
