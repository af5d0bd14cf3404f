// A server on 127.0.0.1 with a test handler, run by two threads, and a
// self-signed certificate for the TLS cases.
#pragma once

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "server/server.h"

namespace vesk::server::test {

// The constructor binds before it starts the threads, so port() is valid once construction returns
// and a client may connect at once. The accept loop shares one handler among all connections
// through a shared pointer to const.
class LoopbackServer {
public:
    explicit LoopbackServer(web::Handler handler, std::optional<TlsContext> tls = std::nullopt,
                            const char* listen = "127.0.0.1")
        : acceptor_(io_) {
        asio::ip::tcp::endpoint any(asio::ip::make_address(listen), 0);
        // Adopts the descriptor from bind_listener, so the listener keeps the close-on-exec and
        // non-blocking flags that function sets.
        acceptor_.assign(any.protocol(), bind_listener(any));
        // Port 0 asked the system for any free port; the one it chose is read back here.
        port_ = acceptor_.local_endpoint().port();
        asio::co_spawn(io_,
                       accept_loop(acceptor_, std::move(tls),
                                   std::make_shared<const web::Handler>(std::move(handler))),
                       asio::detached);
        // Two threads run the same context, so handlers and connections proceed concurrently.
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    // Stopping the context ends run() in both threads without waiting for open connections.
    // Joining them here, before the members are destroyed, keeps the threads off a destroyed
    // context.
    ~LoopbackServer() {
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    unsigned short port() const { return port_; }
    // Always the IPv4 loopback address, even when the server listens on '::'; the dual-stack
    // listener accepts it too.
    asio::ip::tcp::endpoint endpoint() const {
        return {asio::ip::make_address("127.0.0.1"), port_};
    }

private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::vector<std::thread> threads_;
};

// Key and self-signed certificate as PEM files in a fresh directory.
struct TestCertificate {
    std::filesystem::path dir;
    std::string cert;
    std::string key;

    TestCertificate() {
        // mkdtemp rewrites the X's in place, so the template must be a writable array.
        char tmpl[] = "/tmp/vesk-server-test-XXXXXX";
        dir = ::mkdtemp(tmpl);
        cert = (dir / "cert.pem").string();
        key = (dir / "key.pem").string();
        EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        X509* x = X509_new();
        // The value 2 selects an X.509 version 3 certificate.
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        // Valid from now for one hour.
        X509_gmtime_adj(X509_getm_notAfter(x), 3600);
        X509_set_pubkey(x, pkey);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        // Issuer set equal to subject: the certificate is self-signed.
        X509_set_issuer_name(x, name);
        X509_sign(x, pkey, EVP_sha256());
        FILE* f = std::fopen(cert.c_str(), "w");
        PEM_write_X509(f, x);
        std::fclose(f);
        f = std::fopen(key.c_str(), "w");
        PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
        X509_free(x);
        EVP_PKEY_free(pkey);
    }
    // Removes the directory together with the key and certificate in it.
    ~TestCertificate() { std::filesystem::remove_all(dir); }
};

}  // namespace vesk::server::test
