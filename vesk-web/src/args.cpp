/*
 * Turns vesk-web's command-line words into Args, and holds IpNetwork's prefix matching plus the
 * usage and debug texts. Long options take their value after '=' or from the next word; short
 * flags may be bundled; subnet lists and the listen address are checked with Boost.Asio's address
 * parsing. Every error is thrown as ArgsError with the message shown to the user. Each
 * --allowed-subnets occurrence adds its own list, so lists are kept separate.
 */
#include "args.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>

namespace vesk {

namespace ip = boost::asio::ip;

namespace {

// Digits only, no sign or spaces; the digit cap keeps the sum from overflowing unsigned before the
// range check, and leading zeros pass, so "032" within three digits is 32.
std::optional<unsigned> parse_decimal(std::string_view s, std::size_t max_digits,
                                      unsigned max_value) {
    if (s.empty() || s.size() > max_digits) return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > max_value) return std::nullopt;
    return v;
}

std::optional<ip::address_v4> parse_v4(std::string_view s) {
    boost::system::error_code ec;
    auto a = ip::make_address_v4(std::string(s), ec);
    if (ec) return std::nullopt;
    return a;
}

std::optional<ip::address_v6> parse_v6(std::string_view s) {
    // No zone: a network or a listen address never names an interface here.
    if (s.find('%') != std::string_view::npos) return std::nullopt;
    boost::system::error_code ec;
    auto a = ip::make_address_v6(std::string(s), ec);
    if (ec) return std::nullopt;
    return a;
}

// The prefix length must follow a slash. Text that parses as IPv4 is held to a two-digit prefix up
// to 32 and is never retried as IPv6; otherwise IPv6 allows up to 128.
std::optional<IpNetwork> parse_network(std::string_view piece) {
    auto slash = piece.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto addr = piece.substr(0, slash);
    auto len = piece.substr(slash + 1);
    if (auto v4 = parse_v4(addr)) {
        if (auto p = parse_decimal(len, 2, 32)) return IpNetwork{ip::address(*v4), *p};
        return std::nullopt;
    }
    if (auto v6 = parse_v6(addr)) {
        if (auto p = parse_decimal(len, 3, 128)) return IpNetwork{ip::address(*v6), *p};
    }
    return std::nullopt;
}

// IPv6 needs the bracketed form "[::1]:8080". Without brackets the split is at the last colon and
// the host must be IPv4, so "::1:80" is refused. The port has one to five digits up to 65535, and
// 0 is accepted.
std::optional<ip::tcp::endpoint> parse_socket_address(std::string_view s) {
    std::string_view host, port;
    bool v6 = false;
    if (!s.empty() && s.front() == '[') {
        auto close = s.find(']');
        if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':')
            return std::nullopt;
        host = s.substr(1, close - 1);
        port = s.substr(close + 2);
        v6 = true;
    } else {
        auto colon = s.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = s.substr(0, colon);
        port = s.substr(colon + 1);
    }
    auto p = parse_decimal(port, 5, 65535);
    if (!p) return std::nullopt;
    if (v6) {
        auto a = parse_v6(host);
        if (!a) return std::nullopt;
        return ip::tcp::endpoint(*a, static_cast<unsigned short>(*p));
    }
    auto a = parse_v4(host);
    if (!a) return std::nullopt;
    return ip::tcp::endpoint(*a, static_cast<unsigned short>(*p));
}

// IPv6 gets brackets so the text matches the form parse_socket_address accepts.
std::string format_endpoint(const ip::tcp::endpoint& ep) {
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

void count_verbose(Args& a) {
    // Stops counting at 255 rather than wrapping.
    if (a.verbose < 255) ++a.verbose;
}

}  // namespace

// Compares byte by byte under the prefix mask; for prefix 20 the first two bytes use 0xff, the
// third 0xf0 (4 bits) and the rest 0. Addresses of different families never match.
bool IpNetwork::contains(const ip::address& addr) const {
    auto masked_equal = [this](const auto& a, const auto& b) {
        for (std::size_t i = 0; i < a.size(); ++i) {
            unsigned bits =
                prefix > i * 8 ? std::min(8u, prefix - static_cast<unsigned>(i * 8)) : 0;
            unsigned mask = bits == 0 ? 0 : (0xffu << (8 - bits)) & 0xffu;
            if ((a[i] & mask) != (b[i] & mask)) return false;
        }
        return true;
    };
    if (address.is_v4() && addr.is_v4())
        return masked_equal(address.to_v4().to_bytes(), addr.to_v4().to_bytes());
    if (address.is_v6() && addr.is_v6())
        return masked_equal(address.to_v6().to_bytes(), addr.to_v6().to_bytes());
    return false;
}

std::string IpNetwork::to_string() const {
    return fmt::format("{}/{}", address.to_string(), prefix);
}

// Pieces are split on single spaces, so a leading, trailing or doubled space, or an empty value,
// gives an empty piece that fails parsing and throws.
std::vector<IpNetwork> parse_allowed_subnets(std::string_view value) {
    std::vector<IpNetwork> out;
    std::size_t start = 0;
    while (true) {
        auto space = value.find(' ', start);
        auto piece =
            value.substr(start, space == std::string_view::npos ? value.npos : space - start);
        auto net = parse_network(piece);
        if (!net)
            throw ArgsError(
                "invalid argument to option `--allowed-subnets`: invalid IP address syntax");
        out.push_back(*net);
        if (space == std::string_view::npos) break;
        start = space + 1;
    }
    return out;
}

Args parse_args(std::span<const std::string> args) {
    Args a;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // "--" ends parsing, but any word after it is an error.
        if (arg == "--") {
            if (i + 1 < args.size())
                throw ArgsError(fmt::format("unexpected free argument `{}`", args[i + 1]));
            break;
        }
        if (arg.starts_with("--")) {
            auto eq = arg.find('=');
            // The name is the text between "--" and the first '=', or the rest of the word.
            std::string name = arg.substr(2, eq == std::string::npos ? arg.npos : eq - 2);
            std::string option = "--" + name;
            std::optional<std::string> attached;
            if (eq != std::string::npos) attached = arg.substr(eq + 1);
            if (name == "verbose" || name == "help") {
                // Even an empty value after '=' is refused for these flags.
                if (attached)
                    throw ArgsError(fmt::format("option `{}` does not accept an argument", option));
                if (name == "verbose")
                    count_verbose(a);
                else
                    a.help = true;
                continue;
            }
            if (name != "allowed-subnets" && name != "listen-addr" && name != "tls-key" &&
                name != "tls-cert")
                throw ArgsError(fmt::format("unrecognized option `{}`", option));
            std::string value;
            if (attached) {
                value = *attached;
            } else {
                if (i + 1 >= args.size())
                    throw ArgsError(fmt::format("missing argument to option `{}`", option));
                // The next word is taken as the value even when it starts with a dash.
                value = args[++i];
            }
            if (name == "allowed-subnets") {
                // Each occurrence adds a separate list; a repeated --listen-addr, --tls-key or
                // --tls-cert keeps the last value.
                a.allowed_subnets.push_back(parse_allowed_subnets(value));
            } else if (name == "listen-addr") {
                auto ep = parse_socket_address(value);
                if (!ep)
                    throw ArgsError(
                        "invalid argument to option `--listen-addr`: invalid socket address "
                        "syntax");
                a.listen_addr = *ep;
            } else if (name == "tls-key") {
                a.tls_key = value;
            } else {
                a.tls_cert = value;
            }
            continue;
        }
        // A lone "-" is not taken as flags and falls through to the free-argument error.
        if (arg.size() > 1 && arg[0] == '-') {
            for (std::size_t k = 1; k < arg.size(); ++k) {
                if (arg[k] == 'v') {
                    count_verbose(a);
                } else if (arg[k] == 'h') {
                    a.help = true;
                } else {
                    // The whole character, not one byte of it.
                    std::size_t len = 1;
                    auto c = static_cast<unsigned char>(arg[k]);
                    // Lead byte of a UTF-8 sequence: 0xc0 and above begins two bytes, 0xe0 three,
                    // 0xf0 four; "-é" (0xc3) reports both bytes, and substr stops at the word's
                    // end.
                    if (c >= 0xf0)
                        len = 4;
                    else if (c >= 0xe0)
                        len = 3;
                    else if (c >= 0xc0)
                        len = 2;
                    throw ArgsError(fmt::format("unrecognized option `-{}`", arg.substr(k, len)));
                }
            }
            continue;
        }
        throw ArgsError(fmt::format("unexpected free argument `{}`", arg));
    }
    return a;
}

std::string usage_text(std::string_view program) {
    return fmt::format(
        "Usage: {} [OPTIONS]\n"
        "\n"
        "Optional arguments:\n"
        "  --allowed-subnets ALLOWED-SUBNETS\n"
        "                             space-separated subnets to allow connection from "
        "(default: local segments)\n"
        "  --listen-addr LISTEN-ADDR  address/port to listen to (default: [::]:58080)\n"
        "  --tls-key TLS-KEY          path to TLS key (default: "
        "/etc/korvane/vesk_web/tls/key.pem)\n"
        "  --tls-cert TLS-CERT        path to TLS certificate (default: "
        "/etc/korvane/vesk_web/tls/cert.pem)\n"
        "  -v, --verbose              Increase verbosity (up to 7 times)\n"
        "  -h, --help                 print help message\n",
        program);
}

std::string debug_text(const Args& args) {
    std::string subnets = "[";
    for (std::size_t i = 0; i < args.allowed_subnets.size(); ++i) {
        if (i) subnets += ", ";
        subnets += "[";
        for (std::size_t k = 0; k < args.allowed_subnets[i].size(); ++k) {
            if (k) subnets += ", ";
            subnets += args.allowed_subnets[i][k].to_string();
        }
        subnets += "]";
    }
    subnets += "]";
    return fmt::format(
        "Args {{ allowed_subnets: {}, listen_addr: {}, tls_key: \"{}\", tls_cert: \"{}\", "
        "verbose: {}, help: {} }}",
        subnets, format_endpoint(args.listen_addr), args.tls_key, args.tls_cert, args.verbose,
        args.help);
}

}  // namespace vesk
