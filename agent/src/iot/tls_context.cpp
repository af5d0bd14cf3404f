// The pkcs11 engine API is deprecated in OpenSSL 3 but is what the packaged
// module loader offers.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "iot/tls_context.h"

#include <dlfcn.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>

#include "iot/errors.h"
#include "iot/iot_log.h"

namespace plovex::iot {

namespace {

// ALPN wire form: a length byte followed by the protocol name; sizeof kAlpn - 1 below drops the
// literal's trailing NUL.
constexpr unsigned char kAlpn[] = "\x0ex-amzn-mqtt-ca";

// Called by OpenSSL when an SSL_CTX is freed, deleting the flag that BuildTlsContext attached.
void FreeFlag(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<std::atomic<bool>*>(ptr);
}

// The slot is allocated once per process; the function-local static makes that first call
// thread-safe, and every context shares the index.
int VerifyFailedIndex() {
    static int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeFlag);
    return index;
}

std::atomic<bool>* VerifyFlag(SSL_CTX* ctx) {
    return static_cast<std::atomic<bool>*>(SSL_CTX_get_ex_data(ctx, VerifyFailedIndex()));
}

// Passes OpenSSL's verdict through unchanged. On failure it marks the owning context's flag so
// PeerVerificationFailed can tell a rejected certificate from other handshake failures; the flag
// stays set until cleared.
int VerifyCallback(int ok, X509_STORE_CTX* store) {
    if (!ok) {
        SSL* ssl = static_cast<SSL*>(
            X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        if (ssl != nullptr) {
            if (auto* flag = VerifyFlag(SSL_get_SSL_CTX(ssl))) *flag = true;
        }
        IotLog(IOT_LOG_ERROR, "server certificate rejected: %s",
               X509_verify_cert_error_string(X509_STORE_CTX_get_error(store)));
    }
    return ok;
}

// Drains the thread's whole error queue so stale entries are not reported with a later failure;
// each message is cut to 255 characters.
void LogOpenSslErrors() {
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        IotLog(IOT_LOG_ERROR, "openssl: %s", buf);
    }
}

}  // namespace

std::shared_ptr<Pkcs11Lib> Pkcs11Lib::Create(const std::string& modulePath, int& error) {
    // The engine opens the module only when the key is first used; find out
    // now whether it is a PKCS#11 module at all. It stays loaded for the
    // engine.
    void* module = ::dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr || ::dlsym(module, "C_GetFunctionList") == nullptr) {
        IotLog(IOT_LOG_ERROR, "cannot load PKCS#11 module %s: %s", modulePath.c_str(),
               module == nullptr ? ::dlerror() : "no C_GetFunctionList");
        if (module != nullptr) ::dlclose(module);
        error = kErrorPkcs11;
        return nullptr;
    }
    // Registers the built-in engines so the lookup by id can find pkcs11.
    ENGINE_load_builtin_engines();
    ENGINE* engine = ENGINE_by_id("pkcs11");
    if (engine == nullptr) {
        IotLog(IOT_LOG_ERROR, "the pkcs11 engine is not available");
        LogOpenSslErrors();
        error = kErrorPkcs11;
        return nullptr;
    }
    // The module path has to be set before ENGINE_init. On failure only the reference from
    // ENGINE_by_id is dropped.
    if (!ENGINE_ctrl_cmd_string(engine, "MODULE_PATH", modulePath.c_str(), 0) ||
        !ENGINE_init(engine)) {
        IotLog(IOT_LOG_ERROR, "cannot load PKCS#11 module %s", modulePath.c_str());
        LogOpenSslErrors();
        ENGINE_free(engine);
        error = kErrorPkcs11;
        return nullptr;
    }
    // ENGINE_init took its own reference.
    ENGINE_free(engine);
    return std::shared_ptr<Pkcs11Lib>(new Pkcs11Lib(engine));
}

// Releases the functional reference from ENGINE_init, so the engine lives as long as the last
// shared_ptr to this object.
Pkcs11Lib::~Pkcs11Lib() { ENGINE_finish(engine_); }

void SslCtxFree::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }

// Every failure sets error and returns null; the partly built context is freed by SslCtxPtr along
// with its flag.
SslCtxPtr BuildTlsContext(const TlsContextOptions& options, int& error) {
    error = kErrorSuccess;
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) {
        LogOpenSslErrors();
        error = kErrorTlsContext;
        return nullptr;
    }
    // Freed with the context.
    SSL_CTX_set_ex_data(ctx.get(), VerifyFailedIndex(), new std::atomic<bool>(false));
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);

    if (SSL_CTX_use_certificate_chain_file(ctx.get(), options.certPath.c_str()) != 1) {
        IotLog(IOT_LOG_ERROR, "cannot read certificate %s", options.certPath.c_str());
        LogOpenSslErrors();
        error = kErrorFileRead;
        return nullptr;
    }
    if (options.pkcs11) {
        ENGINE* engine = options.pkcs11->Engine();
        // An empty PIN sends nothing to the engine.
        if (!options.pin.empty() &&
            !ENGINE_ctrl_cmd_string(engine, "PIN", options.pin.c_str(), 0)) {
            IotLog(IOT_LOG_ERROR, "the PKCS#11 PIN was not accepted by the engine");
            LogOpenSslErrors();
            error = kErrorPkcs11;
            return nullptr;
        }
        // With keyLabel "dev" the URI is "pkcs11:object=dev;type=private"; with no label it is
        // "pkcs11:type=private" and the engine picks the key.
        std::string uri = "pkcs11:";
        if (!options.keyLabel.empty()) uri += "object=" + options.keyLabel + ";";
        uri += "type=private";
        EVP_PKEY* key = ENGINE_load_private_key(engine, uri.c_str(), nullptr, nullptr);
        if (key == nullptr) {
            IotLog(IOT_LOG_ERROR, "cannot load the private key from the PKCS#11 token");
            LogOpenSslErrors();
            error = kErrorPkcs11;
            return nullptr;
        }
        int used = SSL_CTX_use_PrivateKey(ctx.get(), key);
        // The context holds its own reference, so ours is dropped whether or not the key was
        // taken.
        EVP_PKEY_free(key);
        if (used != 1) {
            LogOpenSslErrors();
            error = kErrorPkcs11;
            return nullptr;
        }
    } else if (SSL_CTX_use_PrivateKey_file(ctx.get(), options.keyPath.c_str(), SSL_FILETYPE_PEM) !=
               1) {
        IotLog(IOT_LOG_ERROR, "cannot read private key %s", options.keyPath.c_str());
        LogOpenSslErrors();
        error = kErrorFileRead;
        return nullptr;
    }
    // Needs both certificate and key loaded, which is why it follows them.
    if (SSL_CTX_check_private_key(ctx.get()) != 1) {
        IotLog(IOT_LOG_ERROR, "the private key does not match the certificate");
        LogOpenSslErrors();
        error = kErrorTlsContext;
        return nullptr;
    }

    // An empty caFile falls back to the system's default trust paths.
    int trusted = options.caFile.empty()
                      ? SSL_CTX_set_default_verify_paths(ctx.get())
                      : SSL_CTX_load_verify_locations(ctx.get(), options.caFile.c_str(), nullptr);
    if (trusted != 1) {
        IotLog(IOT_LOG_ERROR, "cannot read CA file %s", options.caFile.c_str());
        LogOpenSslErrors();
        error = kErrorFileRead;
        return nullptr;
    }
    // With SSL_VERIFY_PEER a client handshake fails when the server chain does not verify; the
    // callback only records and logs that.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, VerifyCallback);
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx.get());
    // A wildcard must be a whole leftmost label: "*.example.com" may match, "a*.example.com" never
    // does.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Length 0 makes OpenSSL take the host as a NUL-terminated string.
    if (X509_VERIFY_PARAM_set1_host(param, options.host.c_str(), 0) != 1) {
        error = kErrorTlsContext;
        return nullptr;
    }
    // Unlike most calls here, SSL_CTX_set_alpn_protos returns 0 on success.
    if (options.alpn && SSL_CTX_set_alpn_protos(ctx.get(), kAlpn, sizeof kAlpn - 1) != 0) {
        error = kErrorTlsContext;
        return nullptr;
    }
    return ctx;
}

// A context not built by BuildTlsContext has no flag and reads as not failed.
bool PeerVerificationFailed(SSL_CTX* ctx) {
    auto* flag = VerifyFlag(ctx);
    return flag != nullptr && flag->load();
}

void ClearPeerVerificationFailed(SSL_CTX* ctx) {
    if (auto* flag = VerifyFlag(ctx)) *flag = false;
}

}  // namespace plovex::iot
