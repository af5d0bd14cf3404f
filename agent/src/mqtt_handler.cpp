/*
 * Builds the agent's MQTT connection from command-line options, using either certificate and key
 * files or a PKCS#11 token, and drives connection attempts on it. Both builders fill TLS options,
 * set the host to the registry's endpoint, build an SSL context and open a connection on port 443,
 * and they end the process on any failure. MqttHandler::Connect installs its callbacks, starts one
 * attempt and blocks on a promise that the completion callback fulfils. ConnectWithRetry repeats
 * Connect, sleeping between attempts for an interval that NextRetryInterval grows. An interruption
 * other than a time-out ends the process from inside its callback.
 */
#include "mqtt_handler.h"

#include <time.h>

#include <cerrno>

#include "fatal.h"
#include "iot/errors.h"
#include "logger.h"
#include "options.h"

namespace plovex {

namespace {

// The port is fixed at 443. A null connection is logged with the client's last error and ends the
// process, so callers never receive null.
std::shared_ptr<iot::MqttClientConnection> NewConnectionOrExit(iot::MqttClient& client,
                                                               const OptionRegistry& registry,
                                                               iot::SslCtxPtr ctx) {
    auto connection =
        client.NewConnection(iot::ConnectionSettings{registry.endpoint, 443, std::move(ctx)});
    if (!connection) {
        Logger::Log(LOG_ERROR, "MQTT Connection Creation failed with error %s",
                    iot::ErrorDebugString(client.LastError()));
        FatalExit();
    }
    return connection;
}

std::shared_ptr<iot::MqttClientConnection> CreateMqttConnection(iot::MqttClient& client,
                                                                const OptionRegistry& registry,
                                                                iot::TlsContextOptions tls) {
    // The host must be set before the context is built. The error is the builder's out-parameter
    // and is logged only when no context comes back.
    tls.host = registry.endpoint;
    int error = 0;
    iot::SslCtxPtr ctx = iot::BuildTlsContext(tls, error);
    if (!ctx) {
        Logger::Log(LOG_ERROR, "Client Configuration initialization failed with error %s",
                    iot::ErrorDebugString(error));
        FatalExit();
    }
    return NewConnectionOrExit(client, registry, std::move(ctx));
}

}  // namespace

std::shared_ptr<iot::MqttClientConnection> BuildFileConnectionConfig(const OptionRegistry& registry,
                                                                     iot::MqttClient& client) {
    iot::TlsContextOptions tls;
    // RequireOption exits with the usage text when an option is absent, so cert is demanded before
    // key. When ca_file is not given, tls.caFile is left unset.
    tls.certPath = registry.RequireOption(kOptionCert);
    tls.keyPath = registry.RequireOption(kOptionKey);
    if (registry.HasOption(kOptionCaFile)) tls.caFile = registry.OptionValue(kOptionCaFile);
    return CreateMqttConnection(client, registry, std::move(tls));
}

std::shared_ptr<iot::MqttClientConnection> BuildPkcs11ConnectionConfig(
    const OptionRegistry& registry, iot::MqttClient& client) {
    int error = 0;
    // The module is loaded as soon as its path is known, so a bad library path ends the process
    // before a missing cert or pin is reported.
    auto lib = iot::Pkcs11Lib::Create(registry.RequireOption(kOptionPkcs11Lib), error);
    if (!lib) {
        Logger::Log(LOG_ERROR, "Pkcs11Lib failed: %s", iot::ErrorDebugString(error));
        FatalExit();
    }
    iot::TlsContextOptions tls;
    tls.pkcs11 = lib;
    tls.certPath = registry.RequireOption(kOptionCert);
    tls.pin = registry.RequireOption(kOptionPin);
    if (registry.HasOption(kOptionKeyLabel)) tls.keyLabel = registry.OptionValue(kOptionKeyLabel);
    if (registry.HasOption(kOptionCaFile)) tls.caFile = registry.OptionValue(kOptionCaFile);
    // The token's key is read while the TLS context is built; a failure there
    // is the builder's.
    tls.host = registry.endpoint;
    // The same error variable serves both the library load and the context build; only the step
    // that failed logs it.
    iot::SslCtxPtr ctx = iot::BuildTlsContext(tls, error);
    if (!ctx) {
        Logger::Log(LOG_ERROR, "MqttClientConnectionConfigBuilder failed: %s",
                    iot::ErrorDebugString(error));
        FatalExit();
    }
    return NewConnectionOrExit(client, registry, std::move(ctx));
}

MqttHandler::MqttHandler(std::string clientId,
                         std::shared_ptr<iot::MqttClientConnection> connection)
    : clientId_(std::move(clientId)), connection_(std::move(connection)) {}

int MqttHandler::Connect() {
    // The promise is held by a shared_ptr that the callback captures by value, so the callback
    // keeps it alive on its own, not through this stack frame.
    auto result = std::make_shared<std::promise<int>>();
    std::future<int> future = result->get_future();
    connection_->SetOnConnectionCompleted(
        [result](iot::MqttClientConnection&, int errorCode, int returnCode, bool) {
            Logger::Log(LOG_DEBUG, "onConnectionCompleted: ");
            if (errorCode != 0) {
                Logger::Log(LOG_ERROR, "Connection failed with error %s",
                            iot::ErrorDebugString(errorCode));
            } else {
                Logger::Log(LOG_DEBUG, "Connection completed with return code %d", returnCode);
            }
            // The error code, 0 on success, becomes Connect's result. The broker's return code is
            // only logged.
            result->set_value(errorCode);
        });
    connection_->SetOnDisconnect([this](iot::MqttClientConnection&) {
        Logger::Log(LOG_DEBUG, "onDisconnect: Disconnect completed");
        // call_once lets repeated disconnect callbacks fulfil disconnected_ just once, because
        // setting a promise's value a second time throws.
        std::call_once(disconnectedOnce_, [this] { disconnected_.set_value(); });
    });
    connection_->SetOnConnectionInterrupted([](iot::MqttClientConnection&, int errorCode) {
        // A keep-alive time-out is let through. Any other interruption ends the process.
        if (errorCode == iot::kErrorMqttTimeout) return;
        Logger::Log(LOG_DEBUG, "Connection interrupted, error= %d", errorCode);
        Logger::Log(LOG_ERROR, "exit when connnection interrupted");
        FatalExit();
    });
    Logger::Log(LOG_DEBUG, "Connecting...");
    // If the attempt cannot be started, -1 is returned at once and the future is not waited on.
    if (!connection_->Connect(clientId_, false, kKeepAliveSeconds)) {
        Logger::Log(LOG_ERROR, "MQTT Connection failed with error %s",
                    iot::ErrorDebugString(connection_->LastError()));
        return -1;
    }
    // Blocks until the completion callback has set the error code.
    return future.get();
}

int MqttHandler::NextRetryInterval(int interval, int result) {
    // Only an unexpected hang-up grows the interval; any other error keeps it. Starting from 10,
    // the interval doubles up to 81920; since 81920 is more than 43200, the next step gives 86400,
    // and it stays there.
    if (interval <= kMaxRetrySeconds && result == iot::kErrorMqttUnexpectedHangup) {
        return interval > kMaxRetrySeconds / 2 ? kMaxRetrySeconds : interval * 2;
    }
    return interval;
}

void MqttHandler::ConnectWithRetry() {
    int interval = kFirstRetrySeconds;
    for (;;) {
        int result = Connect();
        if (result == 0) return;
        Logger::Log(LOG_WARN, "failed to connect to AWS. reconnect after %d seconds", interval);
        // After an interruption, nanosleep writes the remaining time back into left, so the loop
        // sleeps only the rest of the interval instead of starting it again.
        timespec left{interval, 0};
        while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
        // The logged interval is the one about to be slept; it changes only after the sleep.
        interval = NextRetryInterval(interval, result);
    }
}

}  // namespace plovex
