/*
 * Checks host and authority text against the RFC 3986 host grammar and reads an optional port.
 * uri_host chooses between a bracketed literal (IPv6 or future) and a plain name. split_host cuts
 * the host from its port text, split_authority reads that port, and same_authority compares two
 * authorities read that way. Every result views into the caller's string, so that string must
 * outlive it.
 */
#include "web/authority.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <cctype>
#include <charconv>

namespace vesk::web {

namespace {

// The cast to unsigned char matters because isxdigit on a negative char is undefined.
bool hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// RFC 3986's unreserved characters and sub-delims, ASCII only.
bool plain_host_char(char c) {
    constexpr std::string_view kMarks = "-._~!$&'()*+,;=";
    auto u = static_cast<unsigned char>(c);
    return u < 0x80 && (std::isalnum(u) || kMarks.find(c) != std::string_view::npos);
}

// A name or an IPv4 address: plain characters and whole %XX escapes.
bool reg_name(std::string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '%') {
            if (!plain_host_char(name[i])) return false;
            continue;
        }
        // Fewer than three characters from the '%' on means a cut escape: "a%4" has 2 left at i=1
        // and fails.
        if (name.size() - i < 3 || !hex_digit(name[i + 1]) || !hex_digit(name[i + 2])) return false;
        i += 2;
    }
    return true;
}

// 0 to 255 without leading zeros.
bool dec_octet(std::string_view d) {
    if (d.empty() || d.size() > 3 || !std::all_of(d.begin(), d.end(), digit)) return false;
    // "0" passes but "01" fails; at most three digits keep from_chars within int, and "256" gets
    // this far, then fails the bound.
    if (d.size() > 1 && d.front() == '0') return false;
    int value = 0;
    std::from_chars(d.data(), d.data() + d.size(), value);
    return value <= 255;
}

bool ipv4_address(std::string_view s) {
    for (int i = 0; i < 3; ++i) {
        auto dot = s.find('.');
        if (dot == std::string_view::npos || !dec_octet(s.substr(0, dot))) return false;
        s.remove_prefix(dot + 1);
    }
    // After three dots the rest is the fourth octet: "1.2.3.4.5" leaves "4.5", which dec_octet
    // refuses.
    return dec_octet(s);
}

// The groups of one side of an IPv6 address's "::" (or of the whole), counted
// into `groups`; an IPv4 address may be the last two when `v4_last`.
bool ipv6_groups(std::string_view s, bool v4_last, int& groups) {
    // An empty side is the bare edge of "::", as left of "::1", and adds no group.
    if (s.empty()) return true;
    while (true) {
        auto colon = s.find(':');
        auto piece = s.substr(0, colon);
        if (colon == std::string_view::npos && v4_last &&
            piece.find('.') != std::string_view::npos) {
            groups += 2;
            return ipv4_address(piece);
        }
        if (piece.empty() || piece.size() > 4 ||
            !std::all_of(piece.begin(), piece.end(), hex_digit))
            return false;
        ++groups;
        if (colon == std::string_view::npos) return true;
        s.remove_prefix(colon + 1);
    }
}

bool ipv6_address(std::string_view s) {
    int groups = 0;
    auto gap = s.find("::");
    if (gap == std::string_view::npos) return ipv6_groups(s, true, groups) && groups == 8;
    // A second "::", even overlapping as in ":::", is refused. "1::2:3" counts 3 groups and
    // passes; "1:2:3:4:5:6:7::8" counts 8 and fails.
    if (s.find("::", gap + 1) != std::string_view::npos) return false;
    // "::" stands for one group at least.
    return ipv6_groups(s.substr(0, gap), false, groups) &&
           ipv6_groups(s.substr(gap + 2), true, groups) && groups <= 7;
}

// "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool ip_future(std::string_view s) {
    if (s.empty() || (s.front() != 'v' && s.front() != 'V')) return false;
    s.remove_prefix(1);
    auto dot = s.find('.');
    if (dot == 0 || dot == std::string_view::npos ||
        !std::all_of(s.begin(), s.begin() + dot, hex_digit))
        return false;
    auto rest = s.substr(dot + 1);
    return !rest.empty() && std::all_of(rest.begin(), rest.end(),
                                        [](char c) { return c == ':' || plain_host_char(c); });
}

}  // namespace

bool uri_host(std::string_view host) {
    if (host.starts_with('[')) {
        if (host.size() < 2 || !host.ends_with(']')) return false;
        auto inner = host.substr(1, host.size() - 2);
        return ipv6_address(inner) || ip_future(inner);
    }
    return !host.empty() && reg_name(host);
}

std::optional<HostAndPort> split_host(std::string_view value) {
    auto end = value.starts_with('[') ? value.find(']') : value.find(':');
    // A bracketed host is cut after ']': "[::1]:443" gives "[::1]" and "443". Otherwise the first
    // ':' cuts, so "a:b:c" leaves port "b:c" for split_authority to refuse.
    if (value.starts_with('[') && end != std::string_view::npos) ++end;
    auto host = value.substr(0, end);
    auto rest = end == std::string_view::npos ? std::string_view() : value.substr(end);
    if (!uri_host(host) || (!rest.empty() && rest.front() != ':')) return std::nullopt;
    return HostAndPort{host, rest.empty() ? rest : rest.substr(1)};
}

bool names_no_host(std::string_view value) {
    if (value.empty()) return true;
    return value.front() == ':' && std::all_of(value.begin() + 1, value.end(), digit);
}

std::optional<Authority> split_authority(std::string_view value, unsigned default_port) {
    auto split = split_host(value);
    if (!split) return std::nullopt;
    auto [host, rest] = *split;
    if (rest.empty()) return Authority{host, default_port};
    unsigned port = 0;
    // from_chars takes no sign and stops at a non-digit, which the end check refuses; a number too
    // large for unsigned is an error. "0080" reads as 80.
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
    if (ec != std::errc() || end != rest.data() + rest.size() || port > 65535) return std::nullopt;
    return Authority{host, port};
}

bool same_authority(std::string_view a, std::string_view b, unsigned default_port) {
    auto x = split_authority(a, default_port);
    auto y = split_authority(b, default_port);
    // Hosts compare as written, escapes undecoded: "A" matches "a" but not "%41".
    return x && y && x->port == y->port && boost::beast::iequals(x->host, y->host);
}

}  // namespace vesk::web
