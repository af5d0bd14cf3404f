// The client TLS context of the MQTT connection: our own SSL_CTX, so the key
// may live in a PKCS#11 token and ALPN, SNI and host name checks are ours.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

namespace plovex::iot {

// A PKCS#11 module loaded through OpenSSL's pkcs11 engine.
class Pkcs11Lib {
public:
    // Null when the module cannot be loaded; error tells why.
    static std::shared_ptr<Pkcs11Lib> Create(const std::string& modulePath, int& error);
    ~Pkcs11Lib();
    ENGINE* Engine() const { return engine_; }

private:
    explicit Pkcs11Lib(ENGINE* engine) : engine_(engine) {}
    ENGINE* engine_;
};

struct TlsContextOptions {
    std::string certPath;
    std::string keyPath;  // file form
    std::shared_ptr<Pkcs11Lib> pkcs11;
    std::string pin;       // never logged
    std::string keyLabel;  // optional
    std::string caFile;    // empty: the system trust store
    std::string host;      // checked against the server certificate
    bool alpn = true;      // the cloud's MQTT protocol name on port 443
};

struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const;
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// Null on failure, with an error code from errors.h.
SslCtxPtr BuildTlsContext(const TlsContextOptions& options, int& error);

// Whether the last handshake on a context failed on the peer's certificate.
bool PeerVerificationFailed(SSL_CTX* ctx);
void ClearPeerVerificationFailed(SSL_CTX* ctx);

}  // namespace plovex::iot
