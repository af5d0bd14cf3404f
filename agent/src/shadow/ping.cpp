/*
 * Measures the round-trip time to a host in microseconds. Ping resolves the name for IPv6 first
 * and then for IPv4, and EchoExchange sends one ICMP echo request over a raw socket and waits up
 * to 10 seconds for the matching reply. When no raw socket can be opened, PingWithCommand runs the
 * system ping instead and reads the average from its summary line, after IsValidPingHost has
 * checked the host. Failures come back as the kPing codes.
 */
#include "shadow/ping.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "command_runner.h"
#include "logger.h"
#include "util.h"

namespace plovex::shadow {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPingTimeLimit = std::chrono::seconds(10);
constexpr size_t kRequestSize = 64;

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

void RandomIdentifier(uint8_t id[2]) {
    // If getrandom fails, the low 16 bits of the steady clock become the identifier.
    if (getrandom(id, 2, 0) != 2) {
        auto ticks = Clock::now().time_since_epoch().count();
        id[0] = static_cast<uint8_t>(ticks);
        id[1] = static_cast<uint8_t>(ticks >> 8);
    }
}

// One DNS label: 1 to 63 letters, digits or hyphens, neither starting nor ending with a hyphen.
bool IsHostNameLabel(const std::string& label) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
        return false;
    for (char c : label) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    return true;
}

int EchoExchange(int family, const sockaddr_storage& address) {
    const bool v6 = family == AF_INET6;
    Fd sock{socket(family, SOCK_RAW | SOCK_CLOEXEC, v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP})};
    if (sock.fd < 0) return kPingNoSocket;

    uint8_t request[kRequestSize] = {};
    // Type 8 is an IPv4 echo request and 128 an ICMPv6 one; code and sequence stay zero, and bytes
    // 4-5 hold the identifier.
    request[0] = v6 ? 128 : 8;
    RandomIdentifier(request + 4);
    // The checksum is computed over the whole message while its own field is still zero; for
    // ICMPv6 raw sockets the kernel fills it in.
    if (!v6) {
        uint16_t sum = InternetChecksum(request, sizeof request);
        std::memcpy(request + 2, &sum, 2);
    }

    const auto t0 = Clock::now();
    const socklen_t length = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (sendto(sock.fd, request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&address),
               length) < 0) {
        return errno == ENETUNREACH ? kPingUnreachable : kPingNoAnswer;
    }

    const auto deadline = t0 + kPingTimeLimit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Round up, so the wait does not end just short of the deadline and spin.
        int waitMs = left.count() > 0 ? static_cast<int>(left.count()) + 1 : 0;
        pollfd p{sock.fd, POLLIN, 0};
        int ready = poll(&p, 1, waitMs);
        if (ready < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            Logger::Log(LOG_WARN, "ping check: select failed: %d", errno);
            return kPingNoAnswer;
        }
        if (ready == 0) {
            if (Clock::now() < deadline) continue;
            return kPingNoAnswer;
        }
        uint8_t reply[128];
        ssize_t n = recv(sock.fd, reply, sizeof reply, 0);
        if (n < 0) {
            Logger::Log(LOG_WARN, "ping check: Error receiving reply: %d", errno);
            return kPingNoAnswer;
        }
        size_t got = static_cast<size_t>(n);
        if (got <= 7) continue;
        // A raw IPv4 socket hands over the IP header too; ICMPv6 data start at the message.
        size_t start = v6 ? 0 : static_cast<size_t>(reply[0] & 0x0f) * 4;
        if (got < start + 8) continue;
        const uint8_t* icmp = reply + start;
        // Destination unreachable (IPv4 type 3, ICMPv6 type 1) ends the wait at once; other ICMP
        // traffic the socket sees is skipped until the deadline.
        if (icmp[0] == (v6 ? 1 : 3)) return kPingUnreachable;
        // An echo reply counts only when its identifier bytes match those of the request.
        if (icmp[0] == (v6 ? 129 : 0) && icmp[4] == request[4] && icmp[5] == request[5]) {
            return static_cast<int>(
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
        }
    }
}

}  // namespace

// Sums the data as big-endian 16-bit words, folds the carries and complements the result: bytes 08
// 00 12 34 sum to 0x1A34, giving 0xE5CB, which is returned in network order so memcpy can place it
// in the packet.
uint16_t InternetChecksum(const uint8_t* data, size_t length) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if (length % 2) sum += static_cast<uint32_t>(data[length - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return htons(static_cast<uint16_t>(~sum));
}

bool ResolveHost(int family, const std::string& host, sockaddr_storage& address) {
    addrinfo hints{};
    hints.ai_family = family;
    // The socket type only narrows getaddrinfo to one entry per address; only the first entry is
    // used.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &result);
    if (rc != 0) {
        if (rc != EAI_NODATA)
            Logger::Log(LOG_WARN, "ping check: getaddrinfo: %s", gai_strerror(rc));
        return false;
    }
    bool ok = result->ai_family == family && result->ai_addrlen <= sizeof address;
    if (ok) {
        std::memcpy(&address, result->ai_addr, result->ai_addrlen);
    } else {
        Logger::Log(LOG_WARN, "ping check: failed to resolve hostname: ai_family = %d",
                    result->ai_family);
    }
    freeaddrinfo(result);
    return ok;
}

int PingIpv4(const sockaddr_storage& address) { return EchoExchange(AF_INET, address); }

int PingIpv6(const sockaddr_storage& address) { return EchoExchange(AF_INET6, address); }

bool IsValidPingHost(const std::string& host) {
    in6_addr v6;
    in_addr v4;
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1 || inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return host.find('\0') == std::string::npos;
    std::string name = host;
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty() || name.size() > 253) return false;
    size_t begin = 0;
    for (;;) {
        size_t dot = name.find('.', begin);
        // When no dot is left, npos makes substr take the rest; an empty label, as in "a..b",
        // fails.
        if (!IsHostNameLabel(name.substr(begin, dot - begin))) return false;
        if (dot == std::string::npos) return true;
        begin = dot + 1;
    }
}

std::string PingCommandLine(const std::string& host) {
    if (!IsValidPingHost(host)) return {};
    // Checked above to hold no quote; quoted all the same so the shell sees one word.
    return "ping -c 1 '" + host +
           "' | awk -F '/' '/^round-trip / { print $4 * 1000}/^rtt / { print $5 * 1000 }'";
}

int PingWithCommand(const std::string& host) {
    std::string command = PingCommandLine(host);
    if (command.empty()) {
        Logger::Log(LOG_WARN, "ping check: refusing to ping host '%s'", LogEscape(host).c_str());
        return kPingNoAnswer;
    }
    std::string out, err;
    RunCommand(command, out, err, 0, nullptr, "");
    if (out.empty()) {
        Logger::Log(LOG_WARN, "ping check: Failed to exec ping: %s", LogEscape(err).c_str());
        return kPingNoAnswer;
    }
    // awk's output is already in microseconds, like the results of EchoExchange.
    return stoi_safe(out);
}

int Ping(const std::string& host) {
    sockaddr_storage address{};
    int result = kPingNoAnswer;
    if (ResolveHost(AF_INET6, host, address)) {
        result = PingIpv6(address);
        // An IPv6 failure other than a missing socket falls through to IPv4.
        if (result > 0) return result;
        if (result == kPingNoSocket) return PingWithCommand(host);
    }
    address = {};
    if (ResolveHost(AF_INET, host, address)) {
        result = PingIpv4(address);
        if (result == kPingNoSocket) result = PingWithCommand(host);
    }
    return result;
}

}  // namespace plovex::shadow
