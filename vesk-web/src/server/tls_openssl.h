// The TLS server context and the server side of each handshake.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <string>

namespace vesk::server {

namespace asio = boost::asio;

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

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
// OpenSSL's error queue.
TlsContext setup_tls(const std::string& cert_path, const std::string& key_path);

// Runs the server handshake over the accepted socket. Throws vesk::Error.
asio::awaitable<TlsStream> accept_tls(const TlsContext& ctx, asio::ip::tcp::socket socket);

}  // namespace vesk::server
