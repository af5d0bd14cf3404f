/*
 * Maps the agent's IoT error codes to fixed texts for logging, each starting with an upper-case
 * name followed by a short explanation.
 */
#include "iot/errors.h"

namespace plovex::iot {

// Returns a string literal, so the caller never frees it and it stays valid for the whole run.
const char* ErrorDebugString(int code) {
    switch (code) {
        case kErrorSuccess:
            return "AWS_ERROR_SUCCESS: Success.";
        case kErrorMqttTimeout:
            return "AWS_ERROR_MQTT_TIMEOUT: Time limit between request and response has been "
                   "exceeded.";
        case kErrorMqttUnexpectedHangup:
            return "AWS_ERROR_MQTT_UNEXPECTED_HANGUP: The connection was closed unexpectedly.";
        case kErrorInvalidState:
            return "INVALID_STATE: The connection is already connecting or connected.";
        case kErrorConnectionRefused:
            return "CONNECTION_REFUSED: The peer refused the connection.";
        case kErrorSocketTimeout:
            return "SOCKET_TIMEOUT: The connection could not be set up in time.";
        case kErrorHostLookup:
            return "HOST_LOOKUP_FAILED: The endpoint's host name could not be resolved.";
        case kErrorSocket:
            return "SOCKET_ERROR: A socket operation failed.";
        case kErrorTlsNegotiation:
            return "TLS_NEGOTIATION_FAILED: The TLS handshake failed or the peer's certificate "
                   "was not trusted.";
        case kErrorTlsContext:
            return "TLS_CONTEXT_FAILED: The TLS context could not be set up.";
        case kErrorFileRead:
            return "FILE_READ_FAILED: A certificate or key file could not be read.";
        case kErrorPkcs11:
            return "PKCS11_FAILED: The PKCS#11 module or its key could not be used.";
        case kErrorMqttRefused:
            return "MQTT_CONNECTION_REFUSED: The broker refused the MQTT connection.";
        case kErrorSubscribeRejected:
            return "MQTT_SUBSCRIBE_REJECTED: The broker rejected the subscription.";
        case kErrorMqttLibrary:
            return "MQTT_LIBRARY_ERROR: The MQTT library failed.";
        case kErrorInvalidArgument:
            return "INVALID_ARGUMENT: An argument was not valid.";
        // Any code not listed above, negative or otherwise, gets this text, so the result is never
        // null and the function never fails.
        default:
            return "UNKNOWN_ERROR: Unknown error.";
    }
}

}  // namespace plovex::iot
