#include "server/tls_openssl.h"

#include <openssl/err.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "error/error.h"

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

}  // namespace

TlsContext::TlsContext(const TlsContext& other) : ctx_(other.ctx_) {
    if (ctx_) SSL_CTX_up_ref(ctx_);
}

TlsContext::~TlsContext() {
    if (ctx_) SSL_CTX_free(ctx_);
}

TlsContext setup_tls(const std::string& cert_path, const std::string& key_path) {
    ERR_clear_error();
    if (OPENSSL_init_ssl(0, nullptr) != 1) fail("could not initialise OpenSSL");
    SSL_CTX* raw = SSL_CTX_new(TLS_method());
    if (!raw) fail("could not create the TLS context");
    TlsContext ctx(raw);  // frees the context on every failure below
    SSL_CTX_set_options(raw, kOptions);
    SSL_CTX_set_mode(raw, kMode);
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

asio::awaitable<TlsStream> accept_tls(const TlsContext& ctx, asio::ip::tcp::socket socket) {
    // The asio wrapper adopts one more reference; the SSL object it creates
    // keeps its own, so the wrapper may go when the handshake is done.
    SSL_CTX_up_ref(ctx.native());
    asio::ssl::context wrapper(ctx.native());
    TlsStream stream(std::move(socket), wrapper);
    boost::system::error_code ec;
    co_await stream.async_handshake(asio::ssl::stream_base::server,
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        try {
            throw Error(ec.message());
        } catch (...) {
            std::throw_with_nested(Error("TLS handshake failed"));
        }
    }
    co_return stream;
}

}  // namespace vesk::server
