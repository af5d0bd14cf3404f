/*
 * Decides which network interface names fill the access-point, wireless-client and cellular roles
 * by checking which of them exist under /sys/class/net. It also reads addresses or cellular
 * details by running helper scripts. The scripts print semicolon-separated fields. The pure
 * parsers turn these into string maps prefilled with "--", so every key is present in the result.
 * The async getters replace any failure of the run with a fixed Error, while errors raised by the
 * parsers still pass through.
 */
#include "common/interfaces.h"

#include <sys/stat.h>

#include <array>
#include <charconv>

#include "common/process.h"
#include "common/text.h"
#include "error/error.h"

namespace vesk::common::interfaces {

namespace {

bool is_dir(const std::string& path) {
    struct stat st;
    // stat follows symbolic links, which is needed because entries under /sys/class/net are
    // normally links to device directories.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> first_dir(const char* a, const char* b) {
    // The first name that exists wins, so uap0 is preferred over wlan0 for the access point and
    // mlan0 over wlan0 for the client.
    for (const char* name : {a, b})
        if (is_dir(std::string("/sys/class/net/") + name)) return std::string(name);
    return std::nullopt;
}

// Decimal digits only, at most max_digits of them, value at most max.
std::optional<unsigned> small_number(std::string_view s, std::size_t max_digits, unsigned max) {
    // The digit cap keeps v far below unsigned overflow before the range check.
    if (s.empty() || s.size() > max_digits) return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v > max) return std::nullopt;
    return v;
}

std::string dotted(uint32_t a) {
    // Most significant byte first: 0xC0A80114 prints as 192.168.1.20.
    return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
}

// "a.b.c.d/len" into address and mask, or nullopt.
std::optional<std::pair<uint32_t, uint32_t>> parse_ipv4_net(std::string_view s) {
    auto slash = s.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto prefix = small_number(s.substr(slash + 1), 2, 32);
    if (!prefix) return std::nullopt;
    auto octets = text::split(s.substr(0, slash), '.');
    if (octets.size() != 4) return std::nullopt;
    uint32_t addr = 0;
    for (auto o : octets) {
        auto v = small_number(o, 3, 255);
        if (!v) return std::nullopt;
        addr = addr << 8 | *v;
    }
    // A zero prefix is special-cased because shifting a 32-bit value by 32 is undefined. /24 gives
    // 0xFFFFFF00, printed as 255.255.255.0.
    uint32_t mask = *prefix == 0 ? 0 : ~uint32_t{0} << (32 - *prefix);
    return std::pair{addr, mask};
}

}  // namespace

std::optional<std::string> ap_interface() { return first_dir("uap0", "wlan0"); }
std::optional<std::string> wlan_interface() { return first_dir("mlan0", "wlan0"); }
std::optional<std::string> wwan_interface() { return first_dir("usb0", "ppp0"); }

TextMap parse_address(std::string_view output, const std::string& interface) {
    TextMap m{{"current_ip_addr", "--"},  {"current_netmask", "--"}, {"current_gw_addr", "--"},
              {"current_dns_addr", "--"}, {"mac_addr", "--"},        {"interface", interface}};
    auto fields = text::split(output, ';');
    // Missing trailing fields read as empty, so short output leaves the remaining keys at "--".
    auto field = [&](std::size_t i) {
        return i < fields.size() ? text::trim(fields[i]) : std::string_view{};
    };
    if (auto net = field(0); !net.empty()) {
        auto parsed = parse_ipv4_net(net);
        // A present but malformed address throws rather than falling back to "--".
        if (!parsed) throw Error("Invalid IP Address.");
        m["current_ip_addr"] = dotted(parsed->first);
        m["current_netmask"] = dotted(parsed->second);
    }
    static constexpr std::array<const char*, 3> keys{"current_gw_addr", "current_dns_addr",
                                                     "mac_addr"};
    // Fields 1 to 3 are gateway, DNS server and MAC address. Anything after the fourth field is
    // ignored.
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (auto v = field(i + 1); !v.empty()) m[keys[i]] = std::string(v);
    return m;
}

TextMap parse_wwan_info(std::string_view output) {
    static constexpr std::array<const char*, 6> keys{"apn",  "user_name", "mccmnc",
                                                     "auth", "imsi",      "signalq"};
    TextMap m;
    for (auto k : keys) m[k] = "--";
    // The whole output is trimmed first so a trailing newline does not land in signalq. Fields
    // beyond the sixth are ignored.
    auto fields = text::split(text::trim(output), ';');
    for (std::size_t i = 0; i < fields.size() && i < keys.size(); ++i)
        if (auto v = text::trim(fields[i]); !v.empty()) m[keys[i]] = std::string(v);
    return m;
}

boost::asio::awaitable<TextMap> get_address(std::string name, std::string interface) {
    // The runner's own text is dropped: callers show this fixed message.
    std::vector<std::string> args{"get_address.sh", name, interface};
    std::string out;
    try {
        out = process::utf8_lossy(
            (co_await process::run_command_shared(std::move(args))).stdout_data);
    } catch (const std::exception&) {
        throw Error("Could not get current address.");
    }
    // parse_address runs outside the try, so its "Invalid IP Address." error still reaches callers
    // unchanged.
    co_return parse_address(out, interface);
}

boost::asio::awaitable<TextMap> get_wwan_info(std::string name) {
    std::vector<std::string> args{"wwan_info.sh", name};
    std::string out;
    try {
        out = process::utf8_lossy(
            (co_await process::run_command_shared(std::move(args))).stdout_data);
    } catch (const std::exception&) {
        throw Error("Could not get wwan info.");
    }
    co_return parse_wwan_info(out);
}

}  // namespace vesk::common::interfaces
