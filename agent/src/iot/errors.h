// Error codes of the IoT layer. 5129 and 5134 are the two the agent acts on;
// the others only reach logs.
#pragma once

namespace plovex::iot {

inline constexpr int kErrorSuccess = 0;
// The peer stopped answering (keep-alive or request time-out).
inline constexpr int kErrorMqttTimeout = 5129;
// The peer closed the connection without a DISCONNECT.
inline constexpr int kErrorMqttUnexpectedHangup = 5134;

// Our own codes, outside the ranges above.
inline constexpr int kErrorInvalidState = 9001;
inline constexpr int kErrorConnectionRefused = 9002;
inline constexpr int kErrorSocketTimeout = 9003;
inline constexpr int kErrorHostLookup = 9004;
inline constexpr int kErrorSocket = 9005;
inline constexpr int kErrorTlsNegotiation = 9006;
inline constexpr int kErrorTlsContext = 9007;
inline constexpr int kErrorFileRead = 9008;
inline constexpr int kErrorPkcs11 = 9009;
inline constexpr int kErrorMqttRefused = 9010;
inline constexpr int kErrorSubscribeRejected = 9011;
inline constexpr int kErrorMqttLibrary = 9012;
inline constexpr int kErrorInvalidArgument = 9013;

// "NAME: text" for a code, as error messages show it.
const char* ErrorDebugString(int code);

}  // namespace plovex::iot
