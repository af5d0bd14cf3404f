// Round trip to the cloud endpoint: one ICMP echo over a raw socket, IPv6 then
// IPv4, or the system's ping tool when raw sockets are not allowed.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace plovex::shadow {

// Round-trip microseconds (0 or more), or one of these.
constexpr int kPingNoAnswer = -1;
constexpr int kPingNoSocket = -2;
constexpr int kPingUnreachable = -3;

bool ResolveHost(int family, const std::string& host, sockaddr_storage& address);
int PingIpv4(const sockaddr_storage& address);
int PingIpv6(const sockaddr_storage& address);
int PingWithCommand(const std::string& host);
// The whole probe; a negative result means no value.
int Ping(const std::string& host);

// A host name or an address literal that the shell and ping take as one plain
// operand (no option, no shell syntax).
bool IsValidPingHost(const std::string& host);
// The fallback's shell command, empty for a host that is refused.
std::string PingCommandLine(const std::string& host);
// RFC 1071 checksum, in network byte order as stored in the header.
uint16_t InternetChecksum(const uint8_t* data, size_t length);

}  // namespace plovex::shadow
